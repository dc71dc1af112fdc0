#pragma once
// The device link: one WebSocket to the fleet server's /v1/device, kept open for the whole
// run. A session says hello, proves the key, waits for an operator when the server says so,
// and once welcomed sends reports; `run_link` runs one session after another and waits
// between them as the way the last one ended asks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/crypto/tls.hpp"
#include "hv/error.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/launcher/link_opening.hpp"
#include "hv/net/client.hpp"
#include "hv/platform/sysinfo.hpp"
#include "hv/proto/app_pipe.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/report.hpp"

namespace hv::launcher {

struct CommandInputs;
struct StagerHandle;
struct ServerMoveState;
struct IotApiState;

// The link's state that outlives every session: the approval marker <data>/state/approved,
// the screen and whether any session of this run was welcomed.
struct LinkShared {
    std::string kiosk_id;
    std::filesystem::path approved_mark;
    async::WatchSender<proto::Screen> screen;  // what the kiosk application shows
    async::WatchReceiver<proto::Screen> screen_view;
    async::WatchSender<bool> welcomed;  // never set back to false
    async::WatchReceiver<bool> welcomed_view;
};

// A kiosk approved before shows its normal screen at once, before any connection.
std::unique_ptr<LinkShared> open_link_shared(const std::filesystem::path& data_dir, std::string kiosk_id);
// Both never fail: a marker that cannot be changed is logged, the screen changes all the same.
void clear_approved_mark(LinkShared& shared, const proto::Fingerprint& code);
void write_approved_mark(LinkShared& shared);

// The host as the hello and the reports show it: the system source, its name and OS read
// once, and the data folder whose disk is reported.
struct HostProbe {
    std::shared_ptr<platform::SystemSource> source;
    proto::HostInfo host;
    std::filesystem::path data_dir;  // absolute
    // The disk chosen from the mount table as it stood at `mount_table`; none when the table
    // listed none.
    struct DiskChoice {
        std::uint64_t mount_table = 0;
        std::optional<std::filesystem::path> mount;
    };
    std::optional<DiskChoice> disk;
    // When there is one, the disk is chosen again only once it counted a change, and the
    // system is not asked about the table at every report.
    std::shared_ptr<platform::MountTableWatch> mounts_watch;
};
HostProbe open_host_probe(std::shared_ptr<platform::SystemSource> source, const std::filesystem::path& data_dir);
// Processor use kept within 0 to 100, memory and disk in whole MiB, uptime in whole seconds;
// the disk is the one mounted deepest above the data folder, else the first one listed.
proto::HostMetrics measure_host(HostProbe& probe);

// The console text of the approval wait, and the one printed once it is approved.
std::string approval_banner(const proto::KioskId& kiosk_id, const proto::Fingerprint& code);
inline constexpr std::string_view approved_text = "\n  승인됐습니다. 서버에 상태를 보내기 시작합니다.\n\n";

struct SessionEnd {
    enum Kind { Moved, Failed, Dropped, Rejected };
    Kind kind = Failed;
    proto::RejectReason reason = proto::RejectReason::Unknown;  // of Rejected
};

// The wait after the n-th failed attempt in a row: 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds failure_backoff(std::uint32_t failures);

// The report period a benchmark asks for with HV_LAUNCHER_REPORT_PERIOD_MS (whole
// milliseconds, at least 1); none when it is unset or unreadable.
std::optional<std::chrono::milliseconds> report_period_override();

// What every session is handed unchanged.
struct LinkInputs {
    const Identity* identity = nullptr;
    LinkShared* shared = nullptr;
    proto::HostInfo host;
    std::string server;                       // the server address in force
    const CommandInputs* commands = nullptr;  // none: every command is unsupported
    StagerHandle* stager = nullptr;           // none: targets are dropped, the patch is empty
    // The agent's latest status exchange; none until the first one ended.
    std::optional<async::WatchReceiver<std::optional<proto::AgentReport>>> agent = std::nullopt;
    // The link's own state, or none: then `server` is the server and moves are unsupported.
    ServerMoveState* move = nullptr;
    IotApiState* iot = nullptr;
};

// The report as it stands: parts whose duty is not running yet carry their absent values.
proto::LauncherReport build_report(const LinkInputs& inputs, const LinkSettings& settings);

boost::asio::awaitable<SessionEnd> run_session(std::string url, const LinkInputs& inputs, const LinkSettings& settings);

// Never ends; the caller drops it when the program stops.
boost::asio::awaitable<void> run_link(const LinkInputs& inputs, const LinkSettings& settings);

}  // namespace hv::launcher
