/*
 * Answers three commands of the screen with JSON text or an error. The handlers are coroutines
 * entered by name in the command table; the device handlers first obtain a session and hand the
 * work to the functions of devices.cpp. Control depends on an earlier list: iot_device_control
 * refuses a device that the last iot_device_list did not bring.
 */
#include "hv/kiosk/iot/device_commands.hpp"

#include <string>
#include <utility>

#include "hv/json/writer.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/weather_fetch.hpp"
#include "hv/log.hpp"

namespace hv::kiosk::iot {
namespace {

namespace asio = boost::asio;
namespace json = hv::json;

constexpr hv::log::Target app_log("hv_kiosk");

std::string json_text(const json::Value& v) {
    json::Writer w;
    json::write_value(w, v);
    return w.take();
}

// The screen gets the items as the service sent them and leaves out those it cannot show: an
// item that is no object or has no text id. The log says how many, and where the first stood.
void warn_unshowable(const json::Value& items) {
    std::size_t count = 0, first = 0, at = 0;
    for (const json::Value& item : items.items()) {
        const json::Value* id = item.is_object() ? json::find_member(item, "id") : nullptr;
        // The increment runs only for an unshowable item, and `first` is set only while the count
        // is still 0: bad items at 2 and 5 give a count of 2 and a first of 2.
        if ((!id || !id->is_string()) && count++ == 0) first = at;
        ++at;
    }
    if (count > 0)
        app_log.warn("기기 목록에서 읽을 수 없는 항목을 화면에서 뺀다", {{"count", count}, {"first", first}});
}

asio::awaitable<CommandReply> iot_devices(Shared& shared, const CommandArgs&) {
    HV_CO_TRY(session, require_iot_session(shared));
    // `session` stays in this coroutine's frame and shares ownership of the login, so the
    // reference passed on stays valid while the call is suspended.
    auto items = co_await iot_device_list(*session->login, session->place_id);
    // Success is reported as well as failure. The error is copied here because the next line moves
    // it out.
    shared.read_failures.report("기기 목록", items ? Status() : Status(std::unexpected(items.error())));
    if (!items) co_return fail(std::move(items.error()));
    warn_unshowable(items->value());
    co_return json_text(*items);
}

asio::awaitable<CommandReply> iot_control(Shared& shared, const CommandArgs& args) {
    HV_CO_TRY(device, args.required<std::string>("deviceId"));
    const json::Value* control = args.find("args");
    // Only presence is checked here; iot_device_control refuses a value that is no object.
    if (!control) co_return fail(missing_key_error(args.command(), "args"));
    HV_CO_TRY(session, require_iot_session(shared));
    app_log.info("화면이 기기 제어를 요청했다", {{"device", *device}});
    auto data = co_await iot_device_control(*session->login, *device, *control);
    if (!data) {
        app_log.warn("기기 제어를 하지 못했다", {{"device", *device}, {"reason", data.error()}});
        co_return fail(std::move(data.error()));
    }
    co_return json_text(*data);
}

asio::awaitable<CommandReply> iot_weather(Shared& shared, const CommandArgs&) {
    HV_CO_TRY(weather, co_await fetch_weather(shared));
    co_return json_text(*weather);
}

}  // namespace

void add_iot_device_commands(CommandTable& table) {
    table.add("iot_devices", iot_devices);
    table.add("iot_control", iot_control);
    table.add("iot_weather", iot_weather);
}

}  // namespace hv::kiosk::iot
