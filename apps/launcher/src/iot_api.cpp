/*
 * Decides which iot-api address the app is started with. The operator's choice, kept as JSON under
 * the state folder, wins over the address in HV_IOT_API, and with neither there is no address.
 * load_iot_api fills the state, iot_api_address applies that precedence, and choose_iot_api
 * records a new choice and tells its caller whether the address in effect changed.
 */
#include "hv/launcher/iot_api.hpp"

#include <cstdlib>
#include <system_error>

#include "hv/atomic_file.hpp"
#include "hv/json/codec.hpp"
#include "hv/log.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;

constexpr hv::log::Target log("hv_launcher::iot_api");

Result<proto::IotApi> read_chosen(const fs::path& path) {
    auto bytes = read_file(path, hv::state_file_limit);
    if (!bytes) return fail(std::move(bytes.error()).context(path.string() + " 를 읽지 못했다"));
    auto api = hv::json::decode<proto::IotApi>(*bytes);
    if (!api) return fail(std::move(api.error()).context(path.string() + " 를 해석하지 못했다"));
    return std::move(*api);
}

// Through iot-api.json.partial, flushed before the rename, so a power cut leaves the old
// choice or the new one whole.
Status write_chosen(const IotApiState& state, const proto::IotApi& api) {
    const fs::path folder = state.path.parent_path();
    if (folder.empty()) return fail("파일 경로에 폴더가 없다");
    std::error_code ec;
    ec = hv::create_folders(folder, hv::private_folder_mode);
    if (ec) return fail(os_error(ec).context(folder.string() + " 폴더를 만들지 못했다"));
    auto written = write_file_atomic(state.path, hv::json::encode_pretty(api), {.seam = state.write_seam});
    if (written) return {};
    // A failure while writing names the file that was being written; a failure at a later step
    // names the final path.
    WriteFailure& f = written.error();
    if (f.step == WriteStep::write) return fail(std::move(f.cause).context(f.file.string() + " 를 쓰지 못했다"));
    return fail(std::move(f.cause).context(state.path.string() + " 로 바꾸지 못했다"));
}

}  // namespace

IotApiState load_iot_api(const fs::path& data_dir) {
    IotApiState state;
    state.path = data_dir / "state" / "iot-api.json";
    // An empty variable counts as unset.
    if (const char* env = std::getenv("HV_IOT_API"); env && *env) state.installed = env;
    // The status is that of the name itself, so a dangling link still goes to read_chosen and is
    // not taken for an absent choice.
    std::error_code ec;
    (void)fs::symlink_status(state.path, ec);
    if (!ec) {
        auto chosen = read_chosen(state.path);
        if (chosen)
            state.chosen = std::move(*chosen);
        else
            log.warn("적어 둔 iot-api 를 읽지 못했다. 설치할 때 받은 주소를 쓴다", {{"error", chosen.error()}});
    }
    if (state.chosen)
        log.info("운영자가 고른 iot-api 로 앱을 띄운다",
                 {{"name", state.chosen->name.str()}, {"url", state.chosen->url.str()}});
    else if (state.installed)
        log.info("설치할 때 받은 iot-api 로 앱을 띄운다", {{"url", *state.installed}});
    else
        log.info("iot-api 주소가 없다. 앱은 기기 인증을 하지 않는다");
    return state;
}

std::optional<std::string> iot_api_address(const IotApiState& state) {
    if (state.chosen) return state.chosen->url.str();
    return state.installed;
}

// Returns the new address only when the app has to change over. A choice that differs in name
// alone is still saved and held, but gives none.
std::optional<std::string> choose_iot_api(IotApiState& state, const proto::IotApi& chosen) {
    if (state.chosen && *state.chosen == chosen) return std::nullopt;
    // Taken before state.chosen is overwritten, or the comparison at the end would always find
    // them equal.
    const auto before = iot_api_address(state);
    // A failed write is only logged: the choice still takes effect for this run.
    if (auto written = write_chosen(state, chosen); !written)
        log.warn("고른 iot-api 를 적어 두지 못했다. 서버 없이 다시 켜지면 설치할 때 받은 주소로 뜬다",
                 {{"error", written.error()}});
    log.info("운영자가 고른 iot-api 를 들었다", {{"name", chosen.name.str()}, {"url", chosen.url.str()}});
    state.chosen = chosen;
    if (before == chosen.url.str()) return std::nullopt;
    return chosen.url.str();
}

}  // namespace hv::launcher
