/*
 * Asks iot-api for the weather at the kiosk's place and returns that part of the answer as JSON.
 * It needs a session first and then a granted state with coordinates; lacking either, it ends with
 * an error before any request is sent.
 */
#include "hv/kiosk/iot/weather_fetch.hpp"

#include <optional>
#include <string>
#include <variant>

#include "hv/json/writer.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/operations.hpp"
#include "hv/kiosk/place_center.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk::iot {

boost::asio::awaitable<Result<hv::json::OwnedValue>> fetch_weather(Shared& shared) {
    HV_CO_TRY(session, require_iot_session(shared));
    std::optional<Coordinates> at;
    {
        // The state is only borrowed for the place; nothing of it is held across the request.
        const IotAuthState state = shared.iot_auth.subscribe().latest();
        // Any state other than Granted leaves `at` empty and ends in the same error as a place
        // without coordinates.
        if (const auto* granted = std::get_if<Granted>(&state)) at = place_coordinates(*granted);
    }
    if (!at) co_return fail("이 키오스크의 설치 장소에 좌표가 없어 날씨를 알 수 없습니다.");
    hv::json::Writer w;
    w.begin_object();
    w.key("latitude");
    w.f64(at->latitude);
    w.key("longitude");
    w.f64(at->longitude);
    w.end_object();
    const std::string variables = w.take();
    HV_CO_TRY(data, co_await iot_graphql_call(*session->login, weather_all_in_one_query, variables));
    if (!data->value().is_object()) co_return fail("iot-api 의 답에 날씨가 없다");
    auto weather = std::move(*data).take("/weatherAllInOne");
    // A missing field and an explicit null are the same failure, so a successful result is not
    // null.
    if (!weather || weather->is_null()) co_return fail("iot-api 의 답에 날씨가 없다");
    co_return std::move(*weather);
}

}  // namespace hv::kiosk::iot
