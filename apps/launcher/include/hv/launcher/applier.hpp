#pragma once
// The application slot: which build of the kiosk application is in force, which one a rollback
// returns to and how the latest apply went, kept in <data>/state/app-slot.json. The applier
// switches the supervisor to a staged release, watches the verdict and commits or rolls back;
// one lock guards its state, and every change is published as an ApplierSnapshot.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hv/async/watch.hpp"
#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/applier_snapshot.hpp"
#include "hv/launcher/supervisor.hpp"
#include "hv/proto/app_slot.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/report.hpp"
#include "hv/release/verify.hpp"

namespace hv::launcher {

// The content of app-slot.json (the agent's slot store has a record of the same name).
struct Slots {
    proto::AppSlot current = proto::AppSlot(proto::AppSlotBundled{});  // absent: bundled; null: unreadable
    std::optional<proto::AppSlot> previous;
    std::optional<proto::ApplyReport> last;
    friend bool operator==(const Slots&, const Slots&) = default;
};
HV_RECORD(Slots, "Slots", HV_FIELD(current, hv::json::defaulted), HV_FIELD(previous), HV_FIELD(last));

// One JSON value, only white space after it.
Result<Slots> read_app_slots(std::string_view bytes);
// The pretty form, every key present, no line end after the last brace.
std::string write_app_slots(const Slots& slots);
// Through app-slot.json.partial in the same folder, flushed, then renamed over the file.
Status save_app_slots(const std::filesystem::path& file, const Slots& slots);

// `work` (a release check, a slot file write) run on the applier's own workers, never on a
// network loop; its reply, or a failure when the worker could not answer.
boost::asio::awaitable<proto::CommandReply> on_applier_pool(std::function<proto::CommandReply()> work);

// <releases>/app/<version>/files/hv-kiosk.exe
std::filesystem::path release_app_exe(const std::filesystem::path& releases, const proto::ReleaseVersion& version);

// A staged release is whole and launchable: the key, the signed manifest and every file, and
// its hv-kiosk.exe.
Status check_release_dir(const std::filesystem::path& releases, const std::optional<release::ReleaseKey>& key,
                         const proto::ReleaseVersion& version);

struct ApplierSettings {
    std::filesystem::path data_dir;
    std::filesystem::path releases;  // <data>/releases
    std::filesystem::path bundled;   // the application installed with the launcher
    std::optional<release::ReleaseKey> trusted_key;
    boost::asio::any_io_executor executor;  // where the apply watches run
};

class Applier : public std::enable_shared_from_this<Applier> {
public:
    // Reads app-slot.json and checks the release in force; never fails: an unreadable file is
    // logged and the defaults used, a release that no longer verifies is logged and the bundled
    // application runs this time, the file left for the next start to check again.
    static std::shared_ptr<Applier> load_app_slot(ApplierSettings settings);

    // The program of the slot in force, not checked for existence.
    std::filesystem::path current_app_exe();
    // Keeps the switch; an apply still `checking` is switched to again and watched anew.
    void resume_apply_watch(AppSwitch app_switch);

    proto::CommandReply apply_release(const proto::ReleaseVersion& version);
    proto::CommandReply rollback_release();

    // Blocking, for a worker thread: removes every app release folder that is neither kept nor
    // current or previous. True only when nothing is left to retry.
    bool prune_releases(const std::set<std::string>& keep);

    ApplierSnapshot read_apply_report();
    // A reader of its own of the published snapshot.
    ApplierWatch watch() const { return snapshot_view_; }

    // The watch of one apply; run by apply_release and resume_apply_watch.
    static boost::asio::awaitable<void> run_apply_watch(proto::ReleaseVersion version, std::shared_ptr<Applier> applier,
                                                        VerdictReceiver verdict);

    explicit Applier(ApplierSettings settings);

private:
    struct State {
        Slots slots;
        bool unreadable = false;  // the file could not be read at start-up: prune nothing
        bool unverified = false;  // the release in force failed its check: run the bundled app
        std::optional<AppSwitch> app_switch;
    };

    std::filesystem::path slot_file() const;
    std::filesystem::path slot_exe(const proto::AppSlot& slot) const;
    // Writes the file, then publishes; on an error nothing is published.
    Status save(const Slots& slots);
    void publish(const Slots& slots);
    // Under the lock: the state switched to `target`, the supervisor told.
    Status roll_back_to(State& state, proto::AppSlot target, const proto::AppSlot& from, std::string detail);
    // Under the lock, when the watched version's verdict came.
    void decide(const proto::ReleaseVersion& version, const SwitchVerdict& verdict);
    void start_watch(const proto::ReleaseVersion& version, VerdictReceiver verdict);

    ApplierSettings settings_;
    std::mutex mu_;
    State state_;
    async::WatchSender<ApplierSnapshot> snapshot_;
    ApplierWatch snapshot_view_;
};

}  // namespace hv::launcher
