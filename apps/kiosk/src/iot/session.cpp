/*
 * Keeps the iot-api login, its cookies and its grant, in a protected file across restarts, and
 * builds the HTTP client that uses it. At start the address is cut down to a base, the login kept
 * under that base is read back, and its cookies fill a jar that the client and the login share.
 * Later saves read the same jar and write only when cookies or grant differ from the last ones.
 * One file holds the logins of several bases, so a save loads the old file first and carries the
 * others over.
 */
#include "hv/kiosk/iot/session.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/crash_point.hpp"
#include "hv/log.hpp"
#include "hv/protect.hpp"

namespace hv::kiosk::iot {
namespace {

namespace fs = std::filesystem;

constexpr hv::log::Target restore_log("hv_kiosk::iot::session");
constexpr hv::log::Target save_log("hv_kiosk::iot");

// Power-cut points of tests, one before each step of a save that a cut could interrupt.
const WriteSeam& save_points() {
    static const WriteSeam points{.now_ms = nullptr, .before = [](FileOp op, const fs::path&) {
                                      switch (op) {
                                          case FileOp::create: crash_point("iot-session-partial-create"); break;
                                          case FileOp::close: crash_point("iot-session-partial-flushed"); break;
                                          case FileOp::replace: crash_point("iot-session-replace"); break;
                                          case FileOp::flush_folder: crash_point("iot-session-replaced"); break;
                                          default: break;
                                      }
                                      return 0;
                                  }};
    return points;
}

}  // namespace

WakeSignal::WakeSignal() {
    auto [sender, receiver] = hv::async::watch<int>(0);
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    receiver_.latest();  // the first value is no signal
}

// Taking marks the value as seen, so signals that came between two calls collapse into a single
// true.
bool WakeSignal::take() {
    if (!receiver_.has_changed()) return false;
    receiver_.latest();
    return true;
}

// The base is the key under which a login is kept, so "api", "api/" and "api//" must all come out
// as "api" to find the same entry.
std::string iot_base(std::string_view api) {
    while (api.ends_with('/')) api.remove_suffix(1);
    return std::string(api);
}

Result<IotStart> iot_http_client(std::string_view api, const std::optional<fs::path>& path,
                                 const IotClientSettings& settings) {
    std::string base = iot_base(api);
    // Needs `base` before it is moved into the login below. Without a path nothing is restored and
    // the jar starts from an empty Saved.
    Saved restored = path ? restore_login(*path, base) : Saved{};
    auto jar = load_cookie_jar(restored.cookies, *settings.wall);
    http::ClientSettings client_settings;
    client_settings.clock = settings.clock;
    client_settings.policy = settings.policy;
    // Copied, not moved: the login keeps the same jar, which is how save_login_if_changed sees the
    // cookies the client collects.
    client_settings.cookies = jar;
    auto client = http::Client::build(std::move(client_settings));
    if (!client) return fail(std::move(client.error()).context("HTTP 클라이언트를 만들지 못했다"));
    auto login = std::make_shared<IotLogin>();
    login->base = std::move(base);
    login->client = std::move(*client);
    login->jar = std::move(jar);
    login->clock = settings.clock;
    return IotStart{std::move(login), std::move(restored)};
}

// Never fails for its caller: an unreadable file, no file and an unknown base all give an empty
// Saved, which means a new approval. Only the middle case stays silent, as it is the normal first
// start.
Saved restore_login(const fs::path& path, std::string_view base) {
    auto loaded = load_session(path);
    if (!loaded) {
        restore_log.warn("보관해 둔 iot-api 로그인을 읽지 못했다. 다시 인증받는다", {{"error", loaded.error()}});
        return {};
    }
    if (!*loaded) return {};
    OnDisk& on_disk = **loaded;
    if (on_disk.api == base) return on_disk.current();
    if (auto it = on_disk.others.find(std::string(base)); it != on_disk.others.end()) return std::move(it->second);
    restore_log.info("이 iot-api 로 보관해 둔 로그인이 없다. 인증을 받는다", {{"api", base}});
    return {};
}

Result<std::optional<OnDisk>> load_session(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A path whose status cannot be read counts as absent, the same as a file that does not exist;
    // errors are kept for a file that is there but cannot be read, unprotected or parsed.
    if (ec || !fs::exists(status)) return std::nullopt;
    auto bytes = hv::read_file(path, hv::state_file_limit);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("{} 를 읽지 못했다", path.string())));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    auto plain = HV_TRY(hv::protect::unprotect_bytes({data, bytes->size()}));
    auto on_disk = read_on_disk(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!on_disk) return fail(std::move(on_disk.error()).context("내용을 해석하지 못했다"));
    return std::optional<OnDisk>(std::move(*on_disk));
}

// Makes `base` the current login and moves the former current one among the others. With A current
// and B among the others, saving B first adds A, then erases the old B, and writes B with A as its
// only other. An old file that cannot be loaded contributes no others.
Status save_session(const fs::path& path, std::string_view base, const Saved& saved) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return fail("파일 경로에 폴더가 없다");
    // The data folder holds the keys and the login: its own account's only, whatever the umask.
    if (const auto ec = create_folders(folder, private_folder_mode))
        return fail(os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", folder.string())));
    std::map<std::string, Saved> others;
    if (auto loaded = load_session(path); loaded && *loaded) {
        others = std::move((*loaded)->others);
        others.insert_or_assign((*loaded)->api, (*loaded)->current());
    }
    others.erase(std::string(base));
    const OnDisk on_disk{std::string(base), saved.cookies, saved.granted, std::move(others)};
    const std::string text = write_on_disk(on_disk);
    // Sealed before any write, so the cookies reach the disk only in protected form.
    auto sealed = HV_TRY(hv::protect::protect_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    auto written =
        write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()),
                          {.keep_backup = false, .mode = 0600, .seam = &save_points()});
    if (written) return {};
    WriteFailure& f = written.error();
    // The step decides which path the message names: the file being written when writing failed,
    // the final path when a later step did.
    if (f.step == WriteStep::write)
        return fail(std::move(f.cause).context(fmt::format("{} 를 쓰지 못했다", f.file.string())));
    return fail(std::move(f.cause).context(fmt::format("{} 로 바꾸지 못했다", path.string())));
}

void save_login_if_changed(const std::optional<fs::path>& path, std::string_view base, IotLogin& login,
                           const std::optional<Granted>& grant, std::optional<Saved>& last) {
    if (!path) return;
    Saved now{save_cookie_jar(*login.jar), grant};
    if (last && *last == now) return;
    if (auto saved = save_session(*path, base, now); !saved)
        save_log.warn("iot-api 로그인 쿠키를 보관하지 못했다. 다시 켜면 승인을 다시 받아야 할 수 있다",
                      {{"error", saved.error()}});
    // Remembered even after a failed save, so an unchanged login is not written and warned about
    // again on each call; the next change tries again.
    last = std::move(now);
}

}  // namespace hv::kiosk::iot
