/*
 * Sends GraphQL requests to the iot-api and reads device lists and control results out of the
 * answers. graphql_post sorts each answer into data, a refused login or an error; iot_graphql_call
 * adds the wait for the device's grant and a single retry after a refusal. iot_device_list
 * replaces the shared map of known devices, and iot_device_control looks its device up there
 * before it sends anything, so a list has to come first.
 */
#include "hv/kiosk/iot/devices.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "hv/http/client.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"
#include "hv/kiosk/iot/auth.hpp"
#include "hv/kiosk/iot/operations.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/log.hpp"

namespace hv::kiosk::iot {
namespace {

namespace asio = boost::asio;
namespace json = hv::json;
using namespace std::chrono_literals;

constexpr hv::log::Target devices_log("hv_kiosk::iot::devices");

// A call made before the device is granted waits up to this long, looking again at every
// `grant_poll`, instead of failing at once.
constexpr auto grant_wait = 10s;
constexpr auto grant_poll = 200ms;

// A JSON integer that fits a signed 64-bit number; none for anything else, a fraction or an
// integer written with a point or an exponent included.
std::optional<std::int64_t> signed_integer(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::sint) return v->as_sint();
    // A larger unsigned number gives no value rather than wrapping to a negative one.
    if (v->kind() == json::Kind::uint && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_uint());
    return std::nullopt;
}

// A missing member, a null and a number all read as an empty text, so the caller cannot tell them
// from a member that is empty.
std::string text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = json::find_member(object, key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string graphql_body(std::string_view query, std::string_view variables) {
    json::Writer w;
    // The fixed text takes 25 characters; the rest of the 40 leaves room for a few escapes in the
    // query.
    w.reserve(query.size() + variables.size() + 40);
    w.begin_object();
    w.key("query");
    w.string(query);
    w.key("variables");
    // Goes in unescaped, so `variables` must already be one complete JSON value; the callers here
    // build it with a Writer.
    w.raw(variables);
    w.end_object();
    return w.take();
}

// The answer's text is kept, not copied: a device list runs to megabytes and goes on to the
// page as it came.
Result<GraphqlOutcome> read_graphql_answer(http::Response&& answer, int tree_depth) {
    auto doc = json::OwnedValue::adopt(
        std::move(answer.body),
        json::ParseOptions{.max_depth = 128, .tree_depth = tree_depth, .texts_as_read = tree_depth != INT_MAX});
    if (!doc)
        return fail(std::move(doc.error())
                        .context(fmt::format("iot-api 의 답을 해석하지 못했다({})", http::status_text(answer.status))));
    const json::Value& root = doc->value();
    // Errors are looked at before the status, so an answer of 400 with an errors array still
    // yields the service's own message. An empty array counts as no error.
    if (const json::Value* errors = json::find_member(root, "errors");
        errors && errors->is_array() && !errors->items().empty()) {
        // Searches all errors for a refused login before the first one's message is used, since
        // the refusal may stand further back.
        for (const json::Value& error : errors->items())
            if (graphql_error_code(error)) return GraphqlOutcome(LoginRefused{});
        const json::Value* message = json::find_member(errors->items().front(), "message");
        return fail(fmt::format("iot-api 가 요청을 처리하지 못했다: {}",
                                message && message->is_string() ? message->as_string() : "알 수 없는 오류."));
    }
    if (answer.status < 200 || answer.status > 299)
        return fail(fmt::format("iot-api 가 요청을 받지 않았다({})", http::status_text(answer.status)));
    const json::Value* data = json::find_member(root, "data");
    if (!data || data->is_null()) return fail("iot-api 의 답에 내용이 없다");
    // Dereferenced without a check because the member was found just above. The value is moved out
    // of the document.
    return GraphqlOutcome(*std::move(*doc).take("/data"));
}

// std::get throws on a LoginRefused, so the caller must have ruled that out with refused() first.
Result<json::OwnedValue> outcome_data(Result<GraphqlOutcome> outcome) {
    if (!outcome) return fail(std::move(outcome.error()));
    return std::get<json::OwnedValue>(std::move(*outcome));
}

// A failed request is not a refusal, so it does not lead to a new verification and a second post.
bool refused(const Result<GraphqlOutcome>& outcome) {
    return outcome && std::holds_alternative<LoginRefused>(*outcome);
}

constexpr std::array<std::string_view, 12> controllable_kinds = {
    "PC",        "LIGHT",      "BLIND",         "SWITCH",         "LOUVER",          "AWNING",
    "DOOR_LOCK", "MOOD_LIGHT", "HEATING_BENCH", "BEAM_PROJECTOR", "AIR_CONDITIONER", "VENTILATION_FAN",
};

}  // namespace

// Checks in order that an address is set, that the device is granted and that it has a place, each
// with its own message. The session shares ownership of the login, so it outlasts a later exchange
// of the shared one.
Result<IotSession> require_iot_session(Shared& shared) {
    std::shared_ptr<IotLogin> login = *shared.iot_login.lock();
    if (!login) return fail("iot-api 주소가 정해지지 않았습니다.");
    // A local copy: `granted` and `id` point into it, so it has to live until the id's text is
    // copied in the return.
    const IotAuthState state = shared.iot_auth.subscribe().latest();
    const auto* granted = std::get_if<Granted>(&state);
    if (!granted) return fail("기기 인증이 아직 끝나지 않았습니다.");
    const json::Value* id = granted->place ? json::find_member(granted->place->value(), "id") : nullptr;
    if (!id || !granted->place->value().is_object() || !id->is_string())
        return fail("이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.");
    return IotSession{std::move(login), std::string(id->as_string())};
}

// True when one GraphQL error means that the login was refused, either by its code or by a status
// of 401.
bool graphql_error_code(const json::Value& error) {
    const json::Value* code = json::pointer(error, "/extensions/code");
    if (code && code->is_string() && code->as_string() == "UNAUTHENTICATED") return true;
    // The first path that holds an integer decides: a 403 at "/extensions/status" gives false even
    // if a later path holds 401.
    for (std::string_view at :
         {"/extensions/status", "/extensions/originalError/statusCode", "/extensions/response/statusCode"})
        if (auto status = signed_integer(json::pointer(error, at))) return *status == 401;
    return false;
}

asio::awaitable<Result<GraphqlOutcome>> graphql_post(IotLogin& login, std::string_view query,
                                                     std::string_view variables, int tree_depth) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = login.base + "/api/graphql";
    request.headers = {{"Origin", "app://halvora-kiosk"}, {"Content-Type", "application/json"}};
    request.body = graphql_body(query, variables);
    request.timeout = iot_request_timeout;
    auto answer = co_await login.client->fetch(std::move(request));
    if (!answer) {
        // A body past the cap came with an answer: by its status a refused login, else an
        // answer that cannot be read.
        if (http::failure_of(answer.error()) == http::Failure::TooBig)
            if (const auto status = http::answer_status_of(answer.error())) {
                if (*status == 401) co_return GraphqlOutcome(LoginRefused{});
                co_return fail(
                    std::move(answer.error())
                        .context(fmt::format("iot-api 의 답을 해석하지 못했다({})", http::status_text(*status))));
            }
        co_return fail(std::move(answer.error()).context("iot-api 에 닿지 못했다"));
    }
    // A refused login is told by the status alone, whatever the body holds.
    if (answer->status == 401) co_return GraphqlOutcome(LoginRefused{});
    co_return read_graphql_answer(std::move(*answer), tree_depth);
}

// Waits for the granted serial, posts, and after a refusal verifies the device and posts once
// more. There is no further round, so a login that stays refused ends as an error instead of a
// loop.
asio::awaitable<Result<json::OwnedValue>> iot_graphql_call(IotLogin& login, std::string_view query,
                                                           std::string_view variables, int tree_depth) {
    hv::async::SteadyClock& clock = *login.clock;
    const auto deadline = clock.now() + grant_wait;
    std::string serial;
    for (;;) {
        // The serial is moved out of a copy, and the lock ends with this statement, so it is not
        // held during the sleep below.
        if (auto held = *login.granted_serial.lock()) {
            serial = std::move(*held);
            break;
        }
        // Checked after the look, so there is at least one look, and a serial that appears during
        // the last sleep is still used.
        if (clock.now() >= deadline) co_return fail("기기 인증이 아직 끝나지 않았다");
        co_await clock.sleep_until(clock.now() + grant_poll);
    }

    auto first = co_await graphql_post(login, query, variables, tree_depth);
    if (!refused(first)) {
        // Raised whether the call brought data or an error; after the retry it is raised even for
        // a second refusal.
        login.save_signal.raise();
        co_return outcome_data(std::move(first));
    }
    devices_log.info("iot-api 가 로그인을 받지 않았다. 인증을 다시 확인하고 한 번 더 보낸다");
    HV_CO_TRY(verified, co_await verify_device(login, serial));
    if (!std::holds_alternative<Granted>(*verified)) co_return fail("iot-api 가 기기 인증을 다시 요구한다");

    auto second = co_await graphql_post(login, query, variables, tree_depth);
    login.save_signal.raise();
    if (refused(second)) co_return fail("iot-api 가 이 키오스크의 로그인을 받지 않는다");
    co_return outcome_data(std::move(second));
}

// Maps the id of each device to its kind. A device without a text kind is entered with an empty
// one, so control refuses it for its kind and not as unknown. For a repeated id the last item
// counts.
std::unordered_map<std::string, std::string> collect_device_kinds(const json::Value& items) {
    std::unordered_map<std::string, std::string> kinds;
    kinds.reserve(items.items().size());
    for (const json::Value& item : items.items()) {
        if (!item.is_object()) continue;
        // Both members in one pass over the item's, the last of a name counting.
        const json::Value* id = nullptr;
        const json::Value* kind = nullptr;
        for (const json::Value& m : item.items()) {
            const std::string_view key = m.key();
            if (key.size() == 2 && key == "id")
                id = &m;
            else if (key.size() == 4 && key == "kind")
                kind = &m;
        }
        if (!id || !id->is_string()) continue;
        kinds.insert_or_assign(std::string(id->as_string()),
                               kind && kind->is_string() ? std::string(kind->as_string()) : std::string());
    }
    return kinds;
}

asio::awaitable<Result<json::OwnedValue>> iot_device_list(IotLogin& login, std::string_view place_id) {
    json::Writer w;
    w.begin_object();
    w.key("search");
    w.begin_object();
    w.key("placeId");
    w.begin_object();
    w.key("eq");
    w.string(place_id);
    w.end_object();
    w.end_object();
    w.end_object();
    // For a place "p1" this is {"search":{"placeId":{"eq":"p1"}}}.
    const std::string variables = w.take();
    // The answer, data, deviceList, items and each item: a tree down to the items' members.
    constexpr int item_members = 5;
    HV_CO_TRY(data, co_await iot_graphql_call(login, device_list_query, variables, item_members));
    auto items = std::move(*data).take("/deviceList/items");
    if (!items || items->kind() != json::Kind::array) co_return fail("iot-api 의 답에 기기 목록이 없다");
    // Built before the lock is taken and before the items are moved out. An error above returns
    // early and leaves the previous map in use.
    auto kinds = collect_device_kinds(*items);
    {
        auto known = login.known_devices.lock();
        // `kinds` now holds the old map, which is freed after the lock has been released.
        known->swap(kinds);
    }
    co_return std::move(*items);
}

// Returns a copy of the kind, because another list may replace the map as soon as the lock is
// gone.
std::optional<std::string> known_device_kind(IotLogin& login, std::string_view device_id) {
    auto known = login.known_devices.lock();
    auto it = known->find(std::string(device_id));
    if (it == known->end()) return std::nullopt;
    return it->second;
}

// Keeps the devices of one place, keyed by id. The attributes are copied, so the result does not
// depend on `items` staying alive; the last item of a repeated id counts.
std::unordered_map<std::string, PlaceDevice> place_devices(const json::Value& items, std::string_view place_id) {
    std::unordered_map<std::string, PlaceDevice> devices;
    for (const json::Value& item : items.items()) {
        const json::Value* place = json::find_member(item, "placeId");
        const json::Value* id = json::find_member(item, "id");
        if (!place || !place->is_string() || place->as_string() != place_id || !id || !id->is_string()) continue;
        const json::Value* attributes = json::find_member(item, "attributes");
        devices.insert_or_assign(std::string(id->as_string()),
                                 PlaceDevice{text_member(item, "name"), text_member(item, "kind"),
                                             attributes ? json::OwnedValue(*attributes) : json::OwnedValue()});
    }
    return devices;
}

// Compares exactly, so "light" is not accepted for "LIGHT", and neither is the empty kind of a
// device that came without one.
bool controllable_kind(std::string_view kind) {
    for (std::string_view k : controllable_kinds)
        if (k == kind) return true;
    return false;
}

asio::awaitable<Result<json::OwnedValue>> iot_device_control(IotLogin& login, std::string_view device_id,
                                                             const json::Value& args) {
    // These three checks need no network, so a refused command does not reach the service.
    const auto kind = known_device_kind(login, device_id);
    if (!kind) co_return fail("목록에 없는 기기다");
    if (!controllable_kind(*kind)) co_return fail(fmt::format("제어할 수 없는 종류의 기기다({})", *kind));
    if (!args.is_object()) co_return fail("제어 인자가 올바르지 않다");

    json::Writer w;
    w.begin_object();
    w.key("deviceId");
    w.string(device_id);
    w.key("args");
    json::write_value(w, args);
    w.end_object();
    const std::string variables = w.take();
    HV_CO_TRY(data, co_await iot_graphql_call(login, device_control_mutation, variables));
    const json::Value* result = json::find_member(*data, "cmdDeviceControl");
    if (!result) co_return fail("iot-api 의 답에 제어 결과가 없다");
    // A missing status, or one that is no integer, becomes 0 and fails the range check, so a
    // result without a status does not pass for success.
    const std::int64_t status = signed_integer(json::find_member(*result, "status")).value_or(0);
    // Redirect codes count as accepted: 302 passes, 404 does not. This is the device's own status
    // inside the answer, separate from the HTTP status checked earlier.
    if (status < 200 || status > 399)
        co_return fail(fmt::format("기기가 명령을 받지 않았다({} {})", status, text_member(*result, "code")));
    const json::Value* answer = json::find_member(*result, "data");
    // Copied because `answer` points into `data`, which ends with this coroutine. A command
    // without a result gives a default value, not an error.
    co_return answer ? json::OwnedValue(*answer) : json::OwnedValue();
}

}  // namespace hv::kiosk::iot
