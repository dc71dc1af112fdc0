/*
 * Keeps the record of which app slot is in force, in `state/app-slot.json` and in memory, and
 * moves the kiosk between releases. Loading reads and checks that record; resume_apply_watch then
 * hands in the switch that starts apps, which applying and rolling back both need. An apply saves
 * the slots as `checking`, asks for the switch and spawns a coroutine that waits for the verdict;
 * decide() then commits the release or goes back to the earlier one. The methods that work on the
 * shared state hold `mu_`, and readers follow published snapshots instead.
 */
#include "hv/launcher/applier.hpp"

#include "hv/launcher/blocking.hpp"

#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/never.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/atomic_file.hpp"
#include "hv/log.hpp"
#include "hv/release/folders.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::ApplyPhase;
using proto::ApplyReport;
using proto::AppSlot;
using proto::AppSlotBundled;
using proto::AppSlotRelease;
using proto::CommandReply;
using proto::CommandReplyDone;
using proto::CommandReplyFailed;

constexpr hv::log::Target log("hv_launcher::applier");

constexpr std::string_view supervisor_gone = "앱을 지켜보는 부분이 멈춰 있다. 런처를 다시 시작해야 한다";
constexpr std::string_view bundled_text = "내장 앱";

// Null for the bundled app and for an unknown kind alike, so callers that test the pointer treat
// both as having no release folder to check.
const AppSlotRelease* release_of(const AppSlot& slot) { return std::get_if<AppSlotRelease>(&slot); }
const AppSlotRelease* release_of(const std::optional<AppSlot>& slot) { return slot ? release_of(*slot) : nullptr; }
bool is_unknown(const AppSlot& slot) { return std::holds_alternative<hv::json::Unknown>(slot); }

// The gate of the apply cycle: apply and rollback refuse while it holds, while decide() and
// resume_apply_watch do nothing unless it does. Slots with no report count as not checking.
bool checking(const Slots& slots) { return slots.last && slots.last->phase == ApplyPhase::Checking; }

// Reads `slots.last` without a test, so call it after checking() has returned true.
std::string watching_text(const Slots& slots) {
    return slots.last->version.str() + " 을 적용하고 지켜보는 중이다. 판정이 난 뒤에 다시 시킨다";
}

ApplierSnapshot snapshot_of(const Slots& slots) { return {slots.current, slots.previous, slots.last}; }

using async::never;

}  // namespace

asio::awaitable<CommandReply> on_applier_pool(std::function<CommandReply()> work) {
    // The answer comes back through a channel: a task dropped meanwhile finds no one listening.
    auto reply = co_await run_blocking<CommandReply>(std::move(work));
    // No reply means the job ended without an answer; the operator gets a failure text instead of
    // silence.
    if (!reply) co_return CommandReplyFailed{"런처가 멈추는 중이라 명령을 끝내지 못했다"};
    co_return std::move(*reply);
}

Result<Slots> read_app_slots(std::string_view bytes) { return hv::json::decode<Slots>(bytes); }

// Slots that cannot be encoded are a programming error, so this throws logic_error and does not
// hand back a Status the caller might treat as a disk problem.
std::string write_app_slots(const Slots& slots) {
    try {
        return hv::json::encode_pretty(slots);
    } catch (const std::exception&) {
        throw std::logic_error("Slots 는 항상 JSON 으로 바뀐다");
    }
}

// Writes the new content beside the old file and then swaps it in. A failure before the swap
// leaves the last saved slots in place and readable.
Status save_app_slots(const fs::path& file, const Slots& slots) {
    const fs::path folder = file.parent_path();
    // A bare file name has an empty parent path; it is refused before anything is created or
    // written.
    if (folder.empty()) return fail("파일 경로에 폴더가 없다");
    std::error_code ec;
    ec = create_folders(folder, private_folder_mode);
    if (ec) return fail(os_error(ec).context(folder.string() + " 폴더를 만들지 못했다"));
    // For `app-slot.json` this is `app-slot.json.partial` in the same folder, so the replacement
    // stays within one file system. load_app_slot builds the same name to remove a leftover, so
    // change both together.
    const fs::path partial = folder / (file.filename().string() + ".partial");
    // Flushed before the rename, so a power cut after it finds the new content, not an empty file.
    if (auto written = write_file_synced(partial, write_app_slots(slots)); !written)
        return fail(std::move(written.error()).context(partial.string() + " 를 쓰지 못했다"));
    if (auto moved = replace_file(partial, file); !moved)
        return fail(std::move(moved.error()).context(file.string() + " 로 바꾸지 못했다"));
    return {};
}

// Builds the path without looking at the disk: a version whose text is 1.2.0 gives
// `app/1.2.0/files/hv-kiosk.exe` under the releases folder.
fs::path release_app_exe(const fs::path& releases, const proto::ReleaseVersion& version) {
    return releases / "app" / version.str() / "files" / "hv-kiosk.exe";
}

// The gate before a release is run: a key must be present, the folder must verify as this version
// of `app`, and the program must be there. A missing key fails at once, since nothing could be
// verified without it.
Status check_release_dir(const fs::path& releases, const std::optional<release::ReleaseKey>& key,
                         const proto::ReleaseVersion& version) {
    if (!key) return fail("이 런처에는 믿는 서명 열쇠가 없다");
    HV_TRY(release::verify_release_dir(releases / "app" / version.str(), *key, "app", version));
    const fs::path exe = release_app_exe(releases, version);
    std::error_code ec;
    // The overload with an error code returns false when the path cannot be examined, so that case
    // is reported as missing too and does not throw.
    if (!fs::is_regular_file(exe, ec)) return fail("릴리스에 " + exe.string() + " 가 없다");
    return {};
}

// Returns once a new snapshot has been published. With no watch, or one that ended with an error
// or without a value, it waits forever: returning at once would make a caller that loops on it
// spin.
asio::awaitable<void> wait_apply_verdict(ApplierWatch* watch) {
    if (watch) {
        auto [ec, value] = co_await watch->async_changed();
        if (!ec && value) co_return;
    }
    co_await never();
}

// The watch starts from an empty snapshot; load_app_slot publishes the real one before it hands
// the applier out.
Applier::Applier(ApplierSettings settings) : settings_(std::move(settings)) {
    auto [tx, rx] = async::watch(ApplierSnapshot{});
    snapshot_ = std::move(tx);
    snapshot_view_ = std::move(rx);
}

// An unusable slot file does not stop the launcher. A missing file leaves the default slots, an
// unreadable one leaves them too and sets `unreadable`, and a good one is taken over. A release in
// force that fails its check stays in the slots but sets `unverified`, which turns the start to
// the bundled app.
std::shared_ptr<Applier> Applier::load_app_slot(ApplierSettings settings) {
    auto applier = std::make_shared<Applier>(std::move(settings));
    State& state = applier->state_;
    const fs::path file = applier->slot_file();
    // A write cut short by the last stop; the file it was for is whole.
    std::error_code leftover;
    // The error code is dropped on purpose: having no leftover to remove is the ordinary case.
    fs::remove(fs::path(file.string() + ".partial"), leftover);
    auto loaded = [&]() -> Result<std::optional<Slots>> {
        auto bytes = read_file_if_present(file, hv::state_file_limit);
        if (!bytes) return fail(std::move(bytes.error()).context(file.string() + " 를 읽지 못했다"));
        // No file is not an error: the empty optional keeps the default slots without setting
        // `unreadable`.
        if (!*bytes) return std::nullopt;
        auto slots = read_app_slots(**bytes);
        if (!slots) return fail(std::move(slots.error()).context(file.string() + " 를 해석하지 못했다"));
        return std::move(*slots);
    }();
    if (!loaded) {
        log.warn("어느 앱을 쓰는지 적힌 것을 읽지 못했다. 내장 앱을 쓴다", {{"error", loaded.error()}});
        // Remembered for prune_releases: with the record unread, it is not known which release
        // folders are still needed, so none are removed.
        state.unreadable = true;
    } else if (*loaded) {
        state.slots = std::move(**loaded);
    }
    if (auto* in_force = release_of(state.slots.current)) {
        const auto& s = applier->settings_;
        if (auto checked = check_release_dir(s.releases, s.trusted_key, in_force->version); !checked) {
            log.error("쓰던 버전이 확인을 통과하지 못했다. 이번에는 내장 앱을 띄우고 다음에 켜질 때 다시 확인한다",
                      {{"error", checked.error()}});
            state.unverified = true;
        }
    }
    applier->snapshot_.set(snapshot_of(state.slots));
    return applier;
}

fs::path Applier::slot_file() const { return settings_.data_dir / "state" / "app-slot.json"; }

fs::path Applier::slot_exe(const AppSlot& slot) const {
    if (auto* r = release_of(slot)) return release_app_exe(settings_.releases, r->version);
    return settings_.bundled;  // an unknown kind runs as the bundled one
}

// `unverified` comes before the slot: the record may still name a release while the bundled app is
// what gets started.
fs::path Applier::current_app_exe() {
    std::lock_guard lock(mu_);
    if (state_.unverified) return settings_.bundled;
    return slot_exe(state_.slots.current);
}

void Applier::publish(const Slots& slots) { snapshot_.set(snapshot_of(slots)); }

// Publishes after the write has succeeded, so readers are not told of slots that the disk does not
// hold. It leaves `state_.slots` alone; the caller updates that.
Status Applier::save(const Slots& slots) {
    HV_TRY(save_app_slots(slot_file(), slots));
    publish(slots);
    return {};
}

// Reads through its own watch without taking `mu_`, so a report does not wait for an apply that is
// checking a release under the lock.
ApplierSnapshot Applier::read_apply_report() { return ApplierWatch(snapshot_view_).latest(); }

// shared_from_this needs the applier to be owned by a shared_ptr, as load_app_slot makes it. The
// coroutine holds that pointer, so the applier lives until the verdict has been dealt with.
void Applier::start_watch(const proto::ReleaseVersion& version, VerdictReceiver verdict) {
    asio::co_spawn(settings_.executor, run_apply_watch(version, shared_from_this(), std::move(verdict)),
                   asio::detached);
}

// Has to run before the first command: until the switch is stored here, applying and rolling back
// answer that the supervisor is gone. It also takes up an apply that was still being watched when
// the launcher last stopped.
void Applier::resume_apply_watch(AppSwitch app_switch) {
    std::lock_guard lock(mu_);
    state_.app_switch = std::move(app_switch);
    const Slots& slots = state_.slots;
    // A release that failed its check at start-up is not started; the bundled app runs instead
    // and the file, still `checking`, makes the next start check and watch it again.
    if (!checking(slots) || state_.unverified) return;
    const proto::ReleaseVersion version = slots.last->version;
    log.warn("지켜보는 도중에 런처가 꺼졌었다. 새 버전을 다시 띄워 처음부터 지켜본다", {{"version", version.str()}});
    // The two ends of one verdict: the sender goes along with the switch request, the receiver to
    // the coroutine that waits for the outcome.
    auto [tx, rx] = async::one_shot<SwitchVerdict>();
    state_.app_switch->switch_app(slot_exe(slots.current), std::move(tx));
    start_watch(version, std::move(rx));
}

// Returns as soon as the switch is requested and the watch is set up; whether the release holds is
// settled later in decide(). The release is checked before anything is written, so a bad one
// leaves the record untouched.
CommandReply Applier::apply_release(const proto::ReleaseVersion& version) {
    std::lock_guard lock(mu_);
    State& state = state_;
    if (checking(state.slots)) return CommandReplyFailed{watching_text(state.slots)};
    if (!state.app_switch) return CommandReplyFailed{std::string(supervisor_gone)};
    if (auto checked = check_release_dir(settings_.releases, settings_.trusted_key, version); !checked)
        return CommandReplyFailed{checked.error().text()};
    const Slots before = state.slots;
    // With 1.1 current and 1.0 previous, applying 1.2 gives current 1.2, previous 1.1 and a
    // `checking` report for 1.2. The older 1.0 drops out of the record, so pruning no longer keeps
    // it on this account.
    Slots next{AppSlot(AppSlotRelease{version}), before.current, ApplyReport{version, ApplyPhase::Checking, {}}};
    // Saved before the app is switched: if the launcher stops in between, the next start finds
    // `checking` and watches the release again.
    if (auto saved = save(next); !saved)
        return CommandReplyFailed{"어느 앱을 쓰는지 적지 못했다: " + saved.error().text()};
    state.slots = std::move(next);
    // The release now in force has just passed its check, so a failure noted at start-up no longer
    // applies.
    state.unverified = false;
    const fs::path exe = release_app_exe(settings_.releases, version);
    auto [tx, rx] = async::one_shot<SwitchVerdict>();
    if (!state.app_switch->switch_app(exe, std::move(tx))) return CommandReplyFailed{std::string(supervisor_gone)};
    log.info("새 버전을 띄운다. 제대로 뜨는지 지켜본다", {{"version", version.str()}, {"app", exe.string()}});
    start_watch(version, std::move(rx));
    return CommandReplyDone{version.str() + " 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다"};
}

// Goes one step back, and one step is all there is: roll_back_to empties `previous`, so a second
// rollback is refused until another apply has filled it.
CommandReply Applier::rollback_release() {
    std::lock_guard lock(mu_);
    State& state = state_;
    if (checking(state.slots)) return CommandReplyFailed{watching_text(state.slots)};
    if (!state.slots.previous) return CommandReplyFailed{"되돌릴 이전 버전이 없다"};
    if (!state.app_switch) return CommandReplyFailed{std::string(supervisor_gone)};
    AppSlot target = *state.slots.previous;
    // Releases are checked again here, since their folder may have changed since they last ran. A
    // damaged one is replaced by the bundled app, which has no release folder to verify.
    if (auto* earlier = release_of(target)) {
        if (auto checked = check_release_dir(settings_.releases, settings_.trusted_key, earlier->version); !checked) {
            log.error("이전 버전도 온전하지 않다. 내장 앱으로 돌아간다",
                      {{"earlier", earlier->version.str()}, {"error", checked.error()}});
            target = AppSlot(AppSlotBundled{});
        }
    }
    const std::string to = release_of(target) ? release_of(target)->version.str() : std::string(bundled_text);
    const AppSlot from = state.slots.current;
    if (auto done = roll_back_to(state, target, from, "운영자가 되돌렸다"); !done)
        return CommandReplyFailed{done.error().text()};
    return CommandReplyDone{to + " 로 되돌립니다."};
}

// Call with `mu_` held. The report names the version given up, not the target: going from 1.2 to
// 1.1 leaves current 1.1, no previous, and `RolledBack` for 1.2. Leaving the bundled app or an
// unknown kind gives no report at all.
Status Applier::roll_back_to(State& state, AppSlot target, const AppSlot& from, std::string detail) {
    std::optional<ApplyReport> last;
    if (auto* given_up = release_of(from)) last = ApplyReport{given_up->version, ApplyPhase::RolledBack, detail};
    Slots next{target, std::nullopt, std::move(last)};
    const fs::path exe = slot_exe(target);
    auto saved = save_app_slots(slot_file(), next);
    log.info("이전 버전으로 돌아간다", {{"to", proto::app_slot_text(target)}, {"app", exe.string()}});
    // No verdict sender goes along: the app returned to is not watched, so a rollback cannot set
    // off another one.
    const bool told = state.app_switch && state.app_switch->switch_app(exe, std::nullopt);
    // Published once the switch back is queued, so no reader sees the verdict before the
    // supervisor has the switch. Even unsaved, the target runs and is reported: the kiosk must
    // not stay on the failed build. The file and the state keep `checking`, so the next start
    // watches again.
    publish(next);
    if (saved) {
        state.slots = std::move(next);
        state.unverified = false;
    }
    // When both the save and the switch fail, the save error is the one returned.
    if (!saved) return fail(std::move(saved.error()).context("어느 앱을 쓰는지 적지 못했다"));
    if (!told) return fail(std::string(supervisor_gone));
    return {};
}

// Arrives from a worker some time after the apply, so it first makes sure that the same version is
// still current and still being checked. Success turns the report into `Applied`; failure goes
// back to the previous slot, or to the bundled app when there is none or its release no longer
// passes the check.
void Applier::decide(const proto::ReleaseVersion& version, const SwitchVerdict& verdict) {
    std::lock_guard lock(mu_);
    State& state = state_;
    auto* current = release_of(state.slots.current);
    if (!current || current->version != version || !checking(state.slots)) return;  // no longer this apply
    if (verdict.ok()) {
        log.info("새 버전이 제대로 떴다. 적용을 마쳤다", {{"version", version.str()}});
        state.slots.last = ApplyReport{version, ApplyPhase::Applied, std::nullopt};
        if (auto saved = save(state.slots); !saved) {
            log.error("적용을 마쳤다고 적지 못했다", {{"error", saved.error()}});
            // Published all the same: what runs is committed; the file's `checking` makes the
            // next start watch it again.
            publish(state.slots);
        }
        return;
    }
    const std::string& why = *verdict.failure;
    log.error("새 버전이 제대로 뜨지 않았다. 이전 버전으로 되돌린다", {{"version", version.str()}, {"why", why}});
    if (!state.app_switch) return;
    AppSlot target = AppSlot(AppSlotBundled{});
    std::string detail = why;
    if (state.slots.previous) {
        target = *state.slots.previous;  // an unknown kind goes on as it is
        if (auto* earlier = release_of(target)) {
            if (auto checked = check_release_dir(settings_.releases, settings_.trusted_key, earlier->version);
                !checked) {
                log.error("이전 버전도 온전하지 않다. 내장 앱으로 돌아간다",
                          {{"earlier", earlier->version.str()}, {"error", checked.error()}});
                target = AppSlot(AppSlotBundled{});
                // Joins both reasons, why the new version failed and why the earlier one was
                // passed over, as the report has a single detail text.
                detail = why + ". 이전 버전 " + earlier->version.str() +
                         " 이 온전하지 않아 내장 앱으로 돌아갔다: " + checked.error().text();
            }
        }
    }
    const AppSlot from = state.slots.current;
    if (auto done = roll_back_to(state, std::move(target), from, std::move(detail)); !done)
        log.error("되돌리지 못했다", {{"error", done.error()}});
}

// Takes its arguments by value because it outlives the call that spawned it; references would
// dangle after the first suspension.
asio::awaitable<void> Applier::run_apply_watch(proto::ReleaseVersion version, std::shared_ptr<Applier> applier,
                                               VerdictReceiver verdict) {
    auto [ec, value] = co_await verdict.async_receive();
    if (ec) co_return;  // the launcher stops: no decision, the file's `checking` resumes it
    // An empty value means the sender was dropped without an answer. It is passed on as a failure,
    // and decide() drops it if the slots have moved on by then.
    SwitchVerdict got = value ? std::move(*value) : SwitchVerdict{"지켜보던 중에 앱이 다른 것으로 바뀌었다"};
    // The decision checks releases and writes the file under the lock: off the run time's loop.
    post_blocking([applier, version, got] { applier->decide(version, got); });
}

// True means there is nothing left to try again, false that some folder or the whole sweep failed.
// The lock is held throughout, so no apply can take up a release while its folder is being
// removed.
bool Applier::prune_releases(const std::set<std::string>& keep) {
    std::lock_guard lock(mu_);
    const Slots& slots = state_.slots;
    // With a record that could not be read, or a slot of unknown kind, a needed folder cannot be
    // told from a spare one. Nothing is removed, and true is returned as another try would meet
    // the same state.
    if (state_.unreadable || is_unknown(slots.current) || (slots.previous && is_unknown(*slots.previous))) return true;
    // The caller's set plus the slots: keep {1.3} with current 1.2 and previous 1.1 spares all
    // three. Leaving out `previous` would take away the release a rollback needs.
    std::set<std::string> kept = keep;
    if (auto* r = release_of(slots.current)) kept.insert(r->version.str());
    if (auto* r = release_of(slots.previous)) kept.insert(r->version.str());
    auto pruned = release::prune_releases(settings_.releases, "app", kept);
    if (!pruned) {
        log.warn("받아 둔 릴리스를 정리하지 못했다. 잠시 뒤에 다시 한다", {{"error", pruned.error()}});
        return false;
    }
    for (const auto& [folder, error] : pruned->failed)
        log.warn("릴리스 폴더를 지우지 못했다. 잠시 뒤에 다시 지운다",
                 {{"folder", (settings_.releases / "app" / folder).string()}, {"error", error}});
    if (!pruned->removed.empty())
        log.info("쓸 일이 없어진 릴리스를 지웠다", {{"removed", fmt::format("{}", fmt::join(pruned->removed, ","))},
                                                    {"kept", fmt::format("{}", fmt::join(kept, ","))}});
    return pruned->failed.empty();
}

}  // namespace hv::launcher
