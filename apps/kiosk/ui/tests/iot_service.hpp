#pragma once
// The IoT service of the device tab's window tests: the HTTP stub grants the kiosk's device
// check for place P1 and answers every GraphQL request with one data object that holds an
// answer for each operation the tab uses (device list, control, routine list, run), so the
// order in which the page asks does not matter. hv-kiosk's probe plays the launcher's ready
// state, which starts the device check; the login is granted once the log says so.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "hv/testing/http_stub.hpp"
#include "hv/testing/temp_dir.hpp"
#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {

inline constexpr std::string_view iot_graphql_path = "/api/graphql";

inline const std::string iot_devices_json =
    R"([{"id":"ac1","name":"에어컨","serial":"S1","type":"IR","kind":"AIR_CONDITIONER","placeId":"P1",)"
    R"("attributes":null,"state":{"switch":"OFF"}},)"
    R"({"id":"L1","name":"거실 조명","serial":"S2","type":"ZIGBEE","kind":"LIGHT","placeId":"P1",)"
    R"("attributes":null,"state":{"switch":"ON"}},)"
    R"({"id":"H1","name":"<img src=x onerror=\"window.__pwned = 1\">","kind":"SWITCH","placeId":"P1"}])";

inline const std::string iot_routines_json =
    R"([{"id":"r1","name":"외출","placeId":"P1","isManual":true,"isActive":true,"isFavorite":false,)"
    R"("favoriteOrder":null,"actions":[{"id":"a1","type":"DEVICE","deviceId":"ac1","order":1,)"
    R"("config":{"state":{"switch":"OFF","mode":"COOL","temperature":24},"delay":null,"routineId":null}}]}])";

// The one answer to every GraphQL request, with the control's and the run's results and the
// lists' items as given.
inline hv::testing::HttpStub::Answer iot_answer(std::string_view control = R"({"status":200,"code":"OK","data":null})",
                                                std::string_view run = "true",
                                                std::string_view devices = iot_devices_json,
                                                std::string_view routines = iot_routines_json) {
    hv::testing::HttpStub::Answer a;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = fmt::format(R"({{"data":{{"deviceList":{{"items":{}}},"routineList":{{"items":{}}},"cmdDeviceControl":{},)"
                         R"("runManualRoutine":{}}}}})",
                         devices, routines, control, run);
    return a;
}

class IotKiosk {
public:
    // `keys` (service key variables such as KAKAO_JS_API_KEY) are saved in the kiosk's data
    // folder before it starts.
    explicit IotKiosk(const std::filesystem::path& log, hv::testing::Env keys = {}) {
        hv::testing::HttpStub::Answer granted;
        granted.headers = {{"Content-Type", "application/json"}};
        granted.body =
            R"({"deviceAuth":{"ok":true},"device":{"name":"로비 키오스크"},)"
            R"("place":{"id":"P1","name":"101동","latitude":37.5,"longitude":127.25},"account":{"id":"a1"}})";
        stub.script("/api/device-auth/verify", granted);
        stub.script(std::string(iot_graphql_path), iot_answer());
        if (!keys.empty()) {
            keys.emplace_back("HV_APP_DATA_DIR", (data / "app").string());
            keys.emplace_back("XDG_DATA_HOME", (data / "xdg").string());
            if (auto saved = save_ai_keys(HV_KIOSK_BIN, std::move(keys)); !saved)
                throw std::runtime_error(saved.error().text());
        }
        kiosk = std::make_unique<RunningKiosk>(HV_KIOSK_PROBE_BIN, std::vector<std::string>{"--windowed"}, log,
                                               hv::testing::Env{{"HV_IOT_API", stub.url()},
                                                                {"HV_APP_DATA_DIR", (data / "app").string()},
                                                                {"XDG_DATA_HOME", (data / "xdg").string()}});
    }

    // The main page once the kiosk's login is granted; the failure says what the log shows.
    Result<DevTools*> granted_page() {
        auto page = HV_TRY(kiosk->page("main.html"));
        if (!page->wait_until("window.hvKiosk !== undefined && window.hvDevices !== undefined", start_limit))
            return fail("페이지가 뜨지 않았다:\n" + kiosk->log());
        // The launcher's ready state gives the registration code the device check sends.
        auto ready = page->evaluate(
            "hvKiosk.invoke('probe_set_screen', {screen: {screen: 'ready', kiosk_id: 'KSK-00000000'}}).then(() => 0)");
        if (!ready) return fail(std::move(ready.error()));
        if (!kiosk->wait_log("iot-api 기기 인증이 확인됐다"))
            return fail("기기 인증이 끝나지 않았다:\n" + kiosk->log());
        return page;
    }

    hv::testing::HttpStub stub;
    hv::testing::TempDir data;
    std::unique_ptr<RunningKiosk> kiosk;
};

}  // namespace hv::kiosk::window_testing
