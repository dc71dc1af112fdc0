/*
 * Builds the server's shared state at start-up from the configured endpoints and what the store
 * holds. A repeated endpoint name or a failed read returns an error before any state exists.
 */
#include "hv/server/server_state.hpp"

#include <utility>

#include <fmt/format.h>

#include "hv/log.hpp"

namespace hv::server {
namespace {
constexpr hv::log::Target log("hv_server");
}  // namespace

Result<std::shared_ptr<ServerState>> build_server_state(Store store, std::vector<proto::IotApi> endpoints,
                                                        PeerMode peers) {
    // Compares each name with those before it. Devices refer to an endpoint by name, so a name
    // must pick out one entry.
    for (std::size_t i = 1; i < endpoints.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (endpoints[j].name == endpoints[i].name)
                return hv::fail(fmt::format("iot-api 이름 {} 이 두 번 있다", endpoints[i].name.str()));

    // Start-up stops on these; the text names the file to look at.
    const std::string reading = "DB 를 읽지 못했다: " + store.path().string();
    // The reads come first because store is moved into the state further down.
    auto devices = HV_TRY(with_context(store.read_fleet_devices(), reading));
    auto targets = HV_TRY(with_context(store.read_channel_targets(), reading));
    auto keys = HV_TRY(with_context(store.read_approved_keys(), reading));

    for (const auto& d : devices) {
        // A device with no choice needs no check. An unknown choice is only logged, and start-up
        // goes on.
        if (!d.iot_api) continue;
        bool configured = false;
        for (const auto& api : endpoints) configured = configured || api.name == *d.iot_api;
        if (!configured)
            log.warn(
                "기기에 고른 iot-api 가 서버 설정에 없다. 그 기기에는 알리지 않는다. 기기는 마지막으로 들은 주소를 쓴다",
                {{"kiosk", d.kiosk_id.str()}, {"name", d.iot_api->str()}});
    }

    // Endpoints are moved away here, so the checks that read them must stay above.
    DeviceRegistry registry(std::move(endpoints), devices, std::move(targets), keys);
    // The checkpoint hook is set after this because it refers to the store at its final place
    // inside the state. It captures a plain reference, since a shared_ptr held within the state
    // would keep the state alive.
    auto state = std::make_shared<ServerState>(std::move(registry), std::move(store), peers);
    // A failed checkpoint leaves its pages for the next one, as SQLite's own does.
    state->store.hand_checkpoints_to([&s = *state] { s.checkpoint_thread.post([&s] { (void)s.store.checkpoint(); }); });
    return state;
}

}  // namespace hv::server
