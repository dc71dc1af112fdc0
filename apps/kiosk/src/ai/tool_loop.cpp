#include <algorithm>
#include <utility>

#include "hv/async/deadline.hpp"
#include "hv/json/writer.hpp"
#include "hv/kiosk/ai/ask.hpp"
#include "hv/kiosk/feeds/places.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/routines.hpp"
#include "hv/kiosk/iot/weather.hpp"
#include "hv/kiosk/iot/weather_fetch.hpp"
#include "hv/kiosk/place_center.hpp"
#include "hv/log.hpp"

namespace hv::kiosk::ai {

namespace {

namespace asio = boost::asio;
namespace json = hv::json;

constexpr hv::log::Target claude_log("hv_kiosk::ai::claude");
constexpr hv::log::Target kiosk_log("hv_kiosk");

constexpr std::uint32_t largest_radius = 20000;

std::string compact(const json::Value& v) {
    json::Writer w;
    json::write_value(w, v);
    return w.take();
}

ToolOutcome failed(std::string text) { return ToolOutcome{std::move(text), true}; }

// What a call of a question whose conversation was reset meanwhile tells the model; the
// question ends after it, so the text only stands in.
constexpr std::string_view ended_text = "대화가 끝나서 보내지 않았다";

std::string_view text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = json::find_member(object, key);
    return v && v->is_string() ? v->as_string() : std::string_view();
}

// One planned change carried out; the error text when it did not go through.
asio::awaitable<std::optional<std::string>> control_one(Shared& shared, const Planned& plan) {
    auto session = iot::require_iot_session(shared);
    if (!session) co_return session.error().text();
    const std::string kind = iot::known_device_kind(*session->login, plan.device_id).value_or("");
    // The screen may open a door or switch a PC off; the assistant, talked to by anyone, never.
    if (kind == "PC" || kind == "DOOR_LOCK") co_return fmt::format("AI 로는 바꾸지 않는 기기다({})", kind);
    kiosk_log.info("AI 가 기기 제어를 요청했다", {{"device", plan.device_id}});
    const std::string_view device = plan.device_id;
    const json::Value& args = plan.args;
    auto sent = co_await iot::iot_device_control(*session->login, device, args);
    if (!sent) co_return sent.error().text();
    co_return std::nullopt;
}

asio::awaitable<ToolOutcome> control_devices(const json::Value& input, std::span<const Device> devices, Shared& shared,
                                             Gathered& gathered) {
    auto plan = plan_changes(input, devices);
    if (!plan) co_return failed("보내지 않았다: " + plan.error());
    // Counted over the question, so many small calls cannot change what one large call may
    // change only once the screen agreed.
    const bool ask =
        plan->size() >= confirmed_changes || gathered.unconfirmed_changes + plan->size() >= confirmed_changes;
    if (ask) {
        ConfirmSubject subject = *plan;
        if (!co_await ask_confirmation(std::move(subject), shared, gathered.generation))
            co_return ToolOutcome{"화면의 확인 창에서 사람이 취소했다. 아무것도 바꾸지 않았다.", false};
    } else {
        gathered.unconfirmed_changes += plan->size();
    }

    json::Writer w;
    w.begin_array();
    for (Planned& change : *plan) {
        // A confirmed plan of many devices stops at the first one after a reset.
        if (!conversation_current(shared, gathered.generation)) co_return failed(std::string(ended_text));
        std::optional<std::string> error = co_await control_one(shared, change);
        if (error)
            claude_log.warn("AI 가 시킨 기기 제어를 하지 못했다", {{"device", change.device_id}, {"reason", *error}});
        w.begin_object();
        w.key("device");
        w.string(change.name);
        w.key("set");
        w.string(change.summary);
        w.key("ok");
        w.boolean(!error);
        w.key("error");
        if (error)
            w.string(*error);
        else
            w.null();
        w.end_object();
        gathered.actions.push_back(
            Action{change.device_id, change.name, change.summary, std::move(change.args), !error, error});
    }
    w.end_array();
    co_return ToolOutcome{w.take(), false};
}

asio::awaitable<ToolOutcome> search_nearby(const json::Value& input, Shared& shared, Gathered& gathered) {
    std::string query(text_member(input, "query"));
    std::optional<std::uint32_t> radius;
    // Only a whole number that is not negative counts; held to the largest radius first, which
    // the search keeps anyway, so a huge number cannot wrap.
    if (const json::Value* r = json::find_member(input, "radius"); r && r->kind() == json::Kind::uint)
        radius = static_cast<std::uint32_t>(std::min<std::uint64_t>(r->as_uint(), largest_radius));
    std::optional<PlacePoint> center = place_center(shared);
    if (!center) co_return failed("주변을 찾지 못했다: 이 키오스크의 설치 장소에 좌표가 없어 주변을 찾을 수 없다");
    if (!shared.kakao) co_return failed("주변을 찾지 못했다: 카카오 검색을 부를 수 없다");
    auto found = co_await feeds::find_nearby_places(*shared.kakao, std::move(query), std::move(*center), radius);
    if (!found) co_return failed("주변을 찾지 못했다: " + found.error().text());
    std::string digest = feeds::places_for_tool(*found, 5);
    gathered.places = std::move(*found);
    co_return ToolOutcome{std::move(digest), false};
}

asio::awaitable<ToolOutcome> get_weather(Shared& shared) {
    auto weather = co_await iot::fetch_weather(shared);
    if (!weather) co_return failed("날씨를 받지 못했다: " + weather.error().text());
    co_return ToolOutcome{compact(iot::weather_tool_result(*weather)), false};
}

asio::awaitable<ToolOutcome> list_routines(Shared& shared) {
    auto routines = co_await routines_for_tools(shared);
    if (!routines) co_return failed("루틴을 읽지 못했다: " + routines.error().text());
    co_return ToolOutcome{compact(routine_tool_records(*routines)), false};
}

asio::awaitable<ToolOutcome> run_routine(const json::Value& input, Shared& shared, Gathered& gathered) {
    const std::string routine_id(text_member(input, "routine_id"));
    if (std::ranges::find(gathered.routines_sent, routine_id) != gathered.routines_sent.end())
        co_return failed("이 루틴은 이번 질문에서 이미 실행하라고 보냈다. 다시 보내지 않았다.");
    auto routines = co_await routines_for_tools(shared);
    if (!routines) co_return failed("루틴을 읽지 못했다: " + routines.error().text());
    auto it = std::ranges::find(*routines, routine_id, &Routine::id);
    if (it == routines->end())
        co_return failed(fmt::format("{} 라는 루틴은 없다. list_routines 로 받은 id 를 쓴다", routine_id));
    const Routine shown = *it;
    ConfirmSubject subject = shown;
    if (!co_await ask_confirmation(std::move(subject), shared, gathered.generation))
        co_return ToolOutcome{"화면의 확인 창에서 사람이 실행을 누르지 않았다. 루틴을 실행하지 않았다.", false};
    // A "yes" given just before the resident left runs nothing either.
    if (!conversation_current(shared, gathered.generation)) co_return failed(std::string(ended_text));
    // Marked before the run, so a run that fails is not sent again in this question either.
    gathered.routines_sent.push_back(routine_id);

    auto session = iot::require_iot_session(shared);
    if (!session) co_return failed("루틴을 실행하지 못했다: " + session.error().text());
    const std::string_view place_id = session->place_id;
    const std::string_view runner = "AI";
    auto ran = co_await iot::run_offered_routine(*session->login, place_id, shown, runner);
    if (!ran) co_return failed("루틴을 실행하지 못했다: " + ran.error().text());

    json::OwnedValue records = routine_tool_records(std::span(&shown, 1));
    json::Writer w;
    w.begin_object();
    w.key("accepted");
    w.boolean(true);
    w.key("routine");
    json::write_value(w, records.value().items()[0]);
    w.end_object();
    co_return ToolOutcome{w.take(), false};
}

}  // namespace

asio::awaitable<Result<std::vector<Routine>>> routines_for_tools(Shared& shared) {
    HV_CO_TRY(session, iot::require_iot_session(shared));
    const std::string place_id = session->place_id;
    co_return co_await iot::iot_routine_list(*session->login, place_id);
}

asio::awaitable<ToolOutcome> run_tool_call(const json::Value& call, std::span<const Device> devices, Shared& shared,
                                           Gathered& gathered) {
    const std::string name(text_member(call, "name"));
    claude_log.info("Claude 가 도구를 불렀다", {{"tool", name}});
    const json::Value none{};
    const json::Value* found = json::find_member(call, "input");
    const json::Value& input = found ? *found : none;
    if (name == "control_devices") co_return co_await control_devices(input, devices, shared, gathered);
    if (name == "search_nearby") co_return co_await search_nearby(input, shared, gathered);
    if (name == "get_weather") co_return co_await get_weather(shared);
    if (name == "list_routines") co_return co_await list_routines(shared);
    if (name == "run_routine") co_return co_await run_routine(input, shared, gathered);
    co_return run_media_tool(name, input, shared.media.music, shared.media.video, gathered.media);
}

asio::awaitable<bool> ask_confirmation(ConfirmSubject subject, Shared& shared, std::uint64_t generation) {
    const auto* changes = std::get_if<std::vector<Planned>>(&subject);
    std::uint64_t id = 0;
    auto [sender, receiver] = hv::async::one_shot<bool>();
    Status sent;
    {
        // The generation is checked, the slot taken and the event sent under one lock, which
        // ai_reset takes after raising the generation: a dialog either goes before the reset
        // (and the reset answers it "no"), or never. The page gets it before the reset's
        // answer, so it can tell a dialog of the conversation it left. A question of a reset
        // conversation takes no id.
        auto pending = shared.pending_confirm.lock();
        if (!conversation_current(shared, generation)) co_return false;
        id = shared.next_confirm_id.fetch_add(1);
        // An older confirmation still waiting loses its sender here and ends with "no".
        *pending = PendingConfirm{id, std::move(sender), generation};
        const json::OwnedValue payload =
            changes ? confirm_payload(*changes, id) : confirm_payload(std::get<Routine>(subject), id);
        sent = send_window_event(shared, main_window, "ai-confirm", compact(payload));
    }
    if (!sent) {
        kiosk_log.warn("확인 창을 띄우라고 화면에 알리지 못했다", {{"error", sent.error()}});
        co_return false;
    }
    const auto limit = confirm_limit;
    auto wait = receiver.ready();
    const bool in_time = co_await hv::async::with_deadline(shared.clock, limit, std::move(wait));
    const auto answer = in_time ? receiver.try_receive() : std::nullopt;
    const bool ok = answer && *answer;
    const std::size_t touched = changes ? changes->size() : std::get<Routine>(subject).devices.size();
    kiosk_log.info("기기를 바꾸는 확인에 답을 받았다",
                   {{"id", id}, {"ok", ok}, {"routine", changes == nullptr}, {"devices", touched}});
    co_return ok;
}

void answer_confirmation(Shared& shared, std::uint64_t id, bool ok) {
    std::optional<PendingConfirm> taken;
    {
        auto pending = shared.pending_confirm.lock();
        if (!*pending || (*pending)->id != id || !conversation_current(shared, (*pending)->generation)) return;
        taken = std::move(*pending);
        pending->reset();
    }
    // A confirmation that stopped waiting drops the answer.
    (void)std::move(taken->answer).send(ok);
}

}  // namespace hv::kiosk::ai
