/*
 * Builds the list of manual routines a kiosk screen may offer for one place, and runs one of them
 * on request. A list read fetches the place's devices, then its routines, screens each routine,
 * follows its steps through nested routines and judges the resulting device states. A routine that
 * fails a check is held back with a reason, while the rest carry texts that say what they will
 * change. A run rebuilds the list under the login's routine lock and sends the mutation only if
 * the routine still matches what the screen showed. The last list read is kept on the login, where
 * it decides what gets logged.
 */
#include "hv/kiosk/iot/routines.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "hv/json/owned.hpp"
#include "hv/json/writer.hpp"
#include "hv/kiosk/command_table.hpp"
#include "hv/kiosk/iot/operations.hpp"
#include "hv/kiosk/records/routine_wire.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::iot {
namespace {

namespace asio = boost::asio;
namespace json = hv::json;

// List reads log under their own target, while run outcomes go to the application's general one.
constexpr hv::log::Target routines_log("hv_kiosk::iot::routines");
constexpr hv::log::Target run_log("hv_kiosk");

// The service follows a routine's nested routines this deep and no deeper, so a preview of a
// deeper chain would show steps that never run.
constexpr std::size_t nesting_limit = 5;
// A routine of this many steps or more is not checked at all.
constexpr std::size_t action_limit = 50;
// Steps followed for one offered routine, nested routines included: a list read stays quick
// whatever the service holds.
constexpr int action_budget = 200;

// The kinds a routine may change and the state items each accepts; every other kind (a door
// lock, a PC) is refused, although the screen may control it.
struct KindItems {
    std::string_view kind;
    // The array has room for four items, so a kind that needs a fifth means raising its size.
    std::array<std::string_view, 4> items;  // empty past the last
};
// Adding a kind here is what lets routines change it: touched_devices refuses a device whose kind
// has no row, and judge_item refuses an item its row doesn't name. A nested color member is listed
// by its flattened name, such as "color.hsv".
constexpr KindItems ROUTINE_ITEMS[] = {
    {"LIGHT", {"switch"}},
    {"SWITCH", {"switch"}},
    {"HEATING_BENCH", {"switch"}},
    {"VENTILATION_FAN", {"switch"}},
    {"MOOD_LIGHT", {"switch", "color.brightness", "color.temperature", "color.hsv"}},
    {"AIR_CONDITIONER", {"switch", "mode", "temperature", "fan"}},
    {"BLIND", {"position", "transitionStatus"}},
    {"LOUVER", {"position", "transitionStatus"}},
    {"AWNING", {"position", "transitionStatus"}},
    {"BEAM_PROJECTOR", {"switch", "transitionStatus"}},
};

const KindItems* routine_kind(std::string_view kind) {
    for (const KindItems& k : ROUTINE_ITEMS)
        if (k.kind == kind) return &k;
    return nullptr;
}

bool accepts(const KindItems& kind, std::string_view item) {
    // Rows with fewer than four items are padded with empty views, so an empty item name would
    // match the padding if it were not ruled out.
    return std::find(kind.items.begin(), kind.items.end(), item) != kind.items.end() && !item.empty();
}

bool blank(std::string_view text) { return hv::trim_unicode_space(text).empty(); }

// Takes the three JSON number kinds as a double, so 24 and 24.0 compare equal later on. Text that
// looks like a number is not converted.
std::optional<double> number(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::uint: return static_cast<double>(v.as_uint());
        case json::Kind::sint: return static_cast<double>(v.as_sint());
        case json::Kind::flt: return v.as_float();
        default: return std::nullopt;
    }
}

std::optional<double> number_within(const json::Value& v, double low, double high) {
    auto n = number(v);
    // The range test is written as a negated "inside" so that NaN, for which both comparisons are
    // false, is refused too. Both ends belong to the range.
    if (!n || !(*n >= low && *n <= high)) return std::nullopt;
    return n;
}

// ---- the steps of one routine ----

struct ScreenedRoutine {
    // Counts only for a favourite: build_routine_list ignores it when is_favorite is false.
    std::optional<std::int64_t> favorite_order;
    // Lookup tables, the call chain and collected steps hold views into these strings and into
    // actions, so a screened routine must stay put while its list is being built.
    std::string id;
    std::string name;
    std::vector<WireAction> actions;  // as received
    bool is_active = false;
    bool is_favorite = false;
};

// One device step met while following a routine and its nested routines; borrowed from them.
struct DeviceAction {
    std::string_view device_id;
    const json::Value* state;  // an object
};

using RoutinesById = std::unordered_map<std::string_view, const ScreenedRoutine*>;

// Walks the steps depth first in running order and appends device steps to collected. Returns the
// reason the routine can't be previewed, or nullopt when the walk finished. chain holds the ids
// from the offered routine down to this one, and budget is shared by the whole walk. After a
// failure collected may be partly filled, so callers must not use it then.
std::optional<std::string> collect_device_actions(const ScreenedRoutine& routine, const RoutinesById& by_id,
                                                  std::vector<std::string_view>& chain, int& budget,
                                                  std::vector<DeviceAction>& collected) {
    // 49 steps are followed and 50 are refused. The test applies to each nested routine by itself
    // as well, apart from the shared budget.
    if (routine.actions.size() >= action_limit)
        return fmt::format("동작이 {}개 이상이라 다 확인할 수 없다", action_limit);
    std::vector<const WireAction*> ordered;
    ordered.reserve(routine.actions.size());
    for (const WireAction& a : routine.actions) {
        // The sort below dereferences the id to break ties, so a step without one has to be
        // refused before sorting.
        if (!a.id) return "ID 가 없는 동작이 있다";
        ordered.push_back(&a);
    }
    // Steps without an order come first (an empty optional sorts lowest); ties by id, bytewise.
    std::stable_sort(ordered.begin(), ordered.end(), [](const WireAction* a, const WireAction* b) {
        if (a->order != b->order) return a->order < b->order;
        return *a->id < *b->id;
    });
    for (const WireAction* a : ordered) {
        // Tested before the decrement, so the 200th step is still followed and the 201st is
        // refused. Steps that change nothing, such as notifications, use up budget too.
        if (budget == 0) return fmt::format("안에서 부르는 루틴까지 따라가 본 동작이 {}개를 넘는다", action_budget);
        --budget;
        switch (a->type) {
            case ActionKind::device: {
                if (!a->device_id || a->device_id->empty()) return "기기가 정해지지 않은 동작이 있다";
                // judge_state walks the members of this value, so anything but an object is
                // stopped here, which keeps the promise made by DeviceAction::state.
                if (!a->config || !a->config->state || !a->config->state->value().is_object())
                    return "기기에 무엇을 보낼지 정해지지 않은 동작이 있다";
                collected.push_back(DeviceAction{*a->device_id, &a->config->state->value()});
                break;
            }
            case ActionKind::routine: {
                if (!a->config || !a->config->routine_id) return "실행할 루틴이 정해지지 않은 동작이 있다";
                const std::string& id = *a->config->routine_id;
                // Only the current chain is searched. Calling the same routine twice in a row is
                // therefore no loop, but if it changes a device, touched_devices later refuses the
                // repeated device.
                if (std::find(chain.begin(), chain.end(), id) != chain.end())
                    return "루틴이 돌고 돌아 자기를 다시 부른다";
                // The chain includes the offered routine itself. With A calling B, C, D, E and F
                // in turn, the chain has five entries when E calls F, which passes; it has six
                // inside F, so a further call from F is refused.
                if (chain.size() > nesting_limit)
                    return fmt::format("루틴 안의 루틴이 서버가 따라가는 깊이({})보다 깊다", nesting_limit);
                auto found = by_id.find(id);
                // by_id holds only routines that passed screening and have an unshared id, so a
                // call to one that was held back there ends here as well, and the calling routine
                // is held back with it.
                if (found == by_id.end())
                    return fmt::format("안에서 부르는 루틴({})이 이 장소의 수동 루틴이 아니다", id);
                // Followed whether it is switched on or not: the service runs it either way.
                chain.push_back(id);
                // The nested steps land in collected at the point of the call, between this
                // routine's own earlier and later steps. The chain entry is popped before the
                // result is looked at, so chain is restored on failure too.
                auto problem = collect_device_actions(*found->second, by_id, chain, budget, collected);
                chain.pop_back();
                if (problem) return problem;
                break;
            }
            case ActionKind::notify:
                // A plain notification adds nothing to collected, so a routine made only of those
                // ends up refused for changing no device.
                if (a->device_id) return "기기가 붙은 알림 동작이 있다. 서버는 그 기기를 제어한다";
                break;
            case ActionKind::delay:
                // Only an explicit null means no wait.
                if (!a->config || !a->config->delay || !a->config->delay->is_null())
                    return "기다림이 있다. 늦게 실행되는 동작은 서버가 그때 다시 읽어서, 보여 준 것과 같은지 확인할 수 "
                           "없다";
                break;
            case ActionKind::unknown: return "모르는 종류의 동작이 있다";
        }
    }
    return std::nullopt;
}

// One state item judged against the device's kind; a change it makes is appended.
std::optional<std::string> judge_item(std::string_view item, const json::Value& value, const KindItems& kind,
                                      std::vector<Change>& changes) {
    // This check comes first, so the branches below need not ask whether the kind supports the
    // item. A LIGHT that is sent a mode stops here, however well formed the value is.
    if (!accepts(kind, item)) return fmt::format("키오스크가 모르는 값({})을 보낸다", item);
    // Each branch fills change only for a value it could read in full. Leaving both change and
    // dropped unset is how a wrong type, an unknown word or a number out of range reaches the
    // refusal at the end.
    std::optional<Change> change;
    bool dropped = false;
    if (item == "switch") {
        if (value.is_string() && value.as_string() == "ON") change = change::Switch{true};
        if (value.is_string() && value.as_string() == "OFF") change = change::Switch{false};
    } else if (item == "mode") {
        if (value.is_string())
            if (auto m = read_mode(value.as_string())) change = change::Mode{*m};
    } else if (item == "temperature") {
        if (auto t = number_within(value, 18, 30)) change = change::Temperature{*t};
    } else if (item == "fan") {
        if (value.is_string())
            if (auto f = read_fan(value.as_string())) change = change::Fan{*f};
    } else if (item == "position") {
        if (auto p = number_within(value, 0, 100)) change = change::Position{*p};
    } else if (item == "color.brightness") {
        if (auto b = number_within(value, 0, 100)) change = change::Brightness{*b};
    } else if (item == "color.temperature") {
        if (auto c = number_within(value, 2700, 6500)) change = change::ColorTemperature{*c};
    } else if (item == "color.hsv") {
        if (value.is_array() && value.items().size() == 3) {
            auto h = number_within(value.items()[0], 0, 360);
            auto s = number_within(value.items()[1], 0, 100);
            auto v = number_within(value.items()[2], 0, 100);
            // The three parts stand or fall together: [120, 50, 80] becomes one change, while
            // [400, 50, 80] yields none because the hue is above 360.
            if (h && s && v) change = change::Hsv{*h, *s, *v};
        }
    } else if (item == "transitionStatus") {
        // Accepted and dropped: it tells the device's own motion, not a setting.
        dropped = value.is_string() && (value.as_string() == "PENDING" || value.as_string() == "DONE");
    }
    if (!change && !dropped) return fmt::format("읽지 못하는 값({})을 보낸다", item);
    if (change) changes.push_back(std::move(*change));
    return std::nullopt;
}

// Judges each member of the state and stops at the first problem. An object under "color" is
// flattened, so {"color":{"hsv":[...]}} is judged as "color.hsv". An empty color object, or a
// color that is no object, falls through to judge_item and is refused, as no kind accepts plain
// "color".
std::optional<std::string> judge_state(const json::Value& state, const KindItems& kind, std::vector<Change>& changes) {
    for (const json::Value& member : state.items()) {
        const std::string_view name = member.key();
        if (name == "color" && member.is_object() && !member.items().empty()) {
            std::string item = "color.";
            for (const json::Value& inner : member.items()) {
                // Cuts the text back to the six characters of "color." so that the previous inner
                // key doesn't stay in front of the next one.
                item.resize(6);
                item += inner.key();
                if (auto problem = judge_item(item, inner, kind, changes)) return problem;
            }
            continue;
        }
        // A top-level member literally named "color.hsv" would otherwise pass for the nested form,
        // although the device is being sent something else.
        if (name.find('.') != std::string_view::npos) return fmt::format("키오스크가 모르는 값({})을 보낸다", name);
        if (auto problem = judge_item(name, member, kind, changes)) return problem;
    }
    return std::nullopt;
}

bool listed_text(const json::Value* list, std::string_view text) {
    if (!list || !list->is_array()) return true;  // no list allows every value
    for (const json::Value& v : list->items())
        if (v.is_string() && v.as_string() == text) return true;
    return false;
}

// Holds the changes against what this particular unit reports about itself. A state without a
// switch value is refused outright, since its effect would depend on whether the unit was running.
std::optional<std::string> check_air_conditioner(const std::vector<Change>& changes, const json::Value& attributes) {
    const bool has_switch = std::any_of(changes.begin(), changes.end(),
                                        [](const Change& c) { return std::holds_alternative<change::Switch>(c); });
    if (!has_switch) return "켤지 끌지를 정하지 않은 값을 보낸다. 켜져 있었는지에 따라 하는 일이 달라진다";
    // The unit's own limits can only narrow the 18 to 30 range. A minTemperature of 20 raises the
    // lower end to 20, while 16 leaves it at 18; a missing or non-numeric limit changes nothing.
    double lowest = 18;
    double highest = 30;
    if (const json::Value* v = json::find_member(attributes, "minTemperature"))
        if (auto n = number(*v); n && *n > lowest) lowest = *n;
    if (const json::Value* v = json::find_member(attributes, "maxTemperature"))
        if (auto n = number(*v); n && *n < highest) highest = *n;
    const json::Value* modes = json::find_member(attributes, "modes");
    const json::Value* fan_modes = json::find_member(attributes, "fanModes");
    for (const Change& c : changes) {
        bool fits = true;
        if (const auto* m = std::get_if<change::Mode>(&c)) fits = listed_text(modes, write_mode(m->value));
        if (const auto* t = std::get_if<change::Temperature>(&c))
            fits = std::floor(t->value) == t->value && t->value >= lowest && t->value <= highest;
        if (const auto* f = std::get_if<change::Fan>(&c)) fits = listed_text(fan_modes, write_fan(f->value));
        if (!fits) return fmt::format("이 에어컨의 리모컨에 없는 값({})을 보낸다", change_text(c, "AIR_CONDITIONER"));
    }
    return std::nullopt;
}

// Turns the changes into the lines shown on the screen, normally one for each change. Only the
// front change is checked for switching off, so the caller must have sorted first, and Switch has
// to stay the lowest alternative of Change.
std::vector<std::string> says_texts(const std::vector<Change>& changes, std::string_view kind) {
    std::vector<std::string> says;
    const bool off = !changes.empty() && std::holds_alternative<change::Switch>(changes.front()) &&
                     !std::get<change::Switch>(changes.front()).on;
    // Switching off with a temperature of 24 gives a single line, "끄기 (다음에 켜면 24°C)". Separate
    // lines would read as if the temperature changed now.
    if (kind == "AIR_CONDITIONER" && off && changes.size() > 1) {
        // What the other values do takes effect at the next switch-on, not now.
        std::string rest;
        for (std::size_t i = 1; i < changes.size(); ++i) {
            if (i > 1) rest += ", ";
            rest += change_text(changes[i], kind);
        }
        says.push_back(fmt::format("{} (다음에 켜면 {})", change_text(changes.front(), kind), rest));
        return says;
    }
    says.reserve(changes.size());
    for (const Change& c : changes) says.push_back(change_text(c, kind));
    return says;
}

using PlaceTable = std::unordered_map<std::string, PlaceDevice>;

// The device passes over one routine's collected steps: every device known and fit for routines
// first, then one preview per step.
std::variant<std::vector<Touched>, std::string> touched_devices(const std::vector<DeviceAction>& actions,
                                                                const PlaceTable& devices) {
    // Filled in step with actions, so found[i] is the device of actions[i]. The pointers refer to
    // entries of devices, which is not modified here.
    std::vector<const PlaceDevice*> found;
    found.reserve(actions.size());
    for (const DeviceAction& a : actions) {
        auto it = devices.find(std::string(a.device_id));
        if (it == devices.end()) return fmt::format("이 장소의 기기 목록에 없는 기기({})를 바꾼다", a.device_id);
        const PlaceDevice& d = it->second;
        if (!routine_kind(d.kind)) return fmt::format("루틴으로 바꾸지 않는 기기({} {})를 바꾼다", d.name, d.kind);
        if (blank(d.name)) return fmt::format("이름을 알 수 없는 기기({})를 바꾼다", a.device_id);
        found.push_back(&d);
    }
    std::vector<Touched> touched;
    touched.reserve(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const PlaceDevice& d = *found[i];
        const std::string_view id = actions[i].device_id;
        // Steps are matched by device id, so a device reached once directly and once through a
        // nested routine counts as repeated. Two devices that share a name do not.
        if (std::any_of(touched.begin(), touched.end(), [&](const Touched& t) { return t.id == id; }))
            return fmt::format("같은 기기({})를 여러 번 바꾼다. 끝에 어느 값이 남을지 알 수 없다", d.name);
        const KindItems& kind = *routine_kind(d.kind);
        std::vector<Change> changes;
        auto problem = judge_state(*actions[i].state, kind, changes);
        // Reached by an empty state object, and by one that holds only transitionStatus, which
        // judge_item accepts without recording a change.
        if (!problem && changes.empty()) problem = "무엇을 보낼지 정해지지 않았다";
        if (!problem) {
            bool level = false;
            bool colour = false;
            for (const Change& c : changes) {
                level = level || std::holds_alternative<change::Brightness>(c) ||
                        std::holds_alternative<change::ColorTemperature>(c);
                colour = colour || std::holds_alternative<change::Hsv>(c);
            }
            if (level && colour) problem = "밝기나 색온도와 색상을 함께 보낸다. 어느 쪽이 남는지 기기마다 다르다";
        }
        // Sorting by alternative gives the changes a fixed order whatever order the JSON members
        // came in. says_texts depends on it, and run_checked's comparison of shown and fresh
        // devices then doesn't fail over member order alone.
        if (!problem)
            std::stable_sort(changes.begin(), changes.end(),
                             [](const Change& a, const Change& b) { return a.index() < b.index(); });
        if (!problem && d.kind == "AIR_CONDITIONER") problem = check_air_conditioner(changes, d.attributes.value());
        if (problem) return fmt::format("{}({})에 {}", d.name, d.kind, *problem);
        // Has to be built before changes is moved into the Touched entry on the next line.
        std::vector<std::string> says = says_texts(changes, d.kind);
        touched.push_back(Touched{std::string(id), d.name, d.kind, std::move(changes), std::move(says)});
    }
    return touched;
}

// Favourites by their order, those without one after; then the rest as received.
struct Offered {
    int group;  // 0: favourite with an order, 1: favourite without, 2: plain
    std::int64_t order;
    Routine routine;
};

// ---- the list read and the run ----

std::string routine_list_variables(std::string_view place_id) {
    json::Writer w;
    w.begin_object();
    w.key("search");
    w.begin_object();
    w.key("placeId");
    w.begin_object();
    w.key("eq");
    w.string(place_id);
    w.end_object();
    w.key("isManual");
    w.begin_object();
    w.key("eq");
    w.boolean(true);
    w.end_object();
    w.end_object();
    w.end_object();
    return w.take();
}

std::string run_variables(std::string_view routine_id) {
    json::Writer w;
    w.begin_object();
    w.key("routineId");
    w.string(routine_id);
    w.end_object();
    return w.take();
}

// Stores `fresh` and logs what it offers and holds back, when it differs from the kept list.
void keep_routine_list(IotLogin& login, const RoutineList& fresh) {
    // The lock is held from the comparison to the store, so the list compared is the one replaced.
    // A repeated read with the same result returns early and writes no log lines.
    auto kept = login.last_routines.lock();
    if (*kept && **kept == fresh) return;
    const std::size_t offered = fresh.routines.size();
    const std::size_t hidden = fresh.problems.size();
    routines_log.info("수동 루틴을 읽었다", {{"read", offered + hidden + fresh.inactive},
                                             {"offered", offered},
                                             {"hidden", hidden},
                                             {"inactive", fresh.inactive}});
    for (const std::string& problem : fresh.problems) routines_log.info("내놓지 않는 루틴이 있다", {{"why", problem}});
    *kept = fresh;
}

// Reads the list again instead of relying on the screen's copy, which may be old or altered. A
// routine that was removed, switched off or now fails a check is missing from the fresh list, and
// one with another name or other device changes is refused before anything is sent.
asio::awaitable<Status> run_checked(IotLogin& login, std::string_view place_id, const Routine& shown) {
    HV_CO_TRY(fresh, co_await iot_routine_list(login, place_id));
    auto it = std::find_if(fresh->begin(), fresh->end(), [&](const Routine& r) { return r.id == shown.id; });
    if (it == fresh->end()) co_return fail("실행할 수 있는 루틴 목록에 없다");
    // The favourite mark is no part of what the routine does.
    if (it->name != shown.name || it->devices != shown.devices)
        co_return fail("보여 준 뒤에 루틴이 바뀌어 실행하지 않았다");
    const std::string variables = run_variables(it->id);
    HV_CO_TRY(data, co_await iot_graphql_call(login, run_manual_routine_mutation, variables));
    const json::Value* ran = json::find_member(data->value(), "runManualRoutine");
    // A reply that arrived is not enough: only a boolean true counts as accepted. False, null or a
    // missing field is a failure.
    if (!ran || ran->kind() != json::Kind::boolean || !ran->as_bool()) co_return fail("iot-api 가 루틴을 받지 않았다");
    co_return Status{};
}

// ---- the screen's commands ----

asio::awaitable<CommandReply> iot_routines(Shared& shared, const CommandArgs&) {
    HV_CO_TRY(session, require_iot_session(shared));
    // The shared pointer and the copied place id belong to the coroutine, so both stay valid
    // across the waits below even if the session is replaced meanwhile.
    const std::shared_ptr<IotLogin> login = session->login;
    const std::string place_id = session->place_id;
    auto routines = co_await iot_routine_list(*login, place_id);
    // Success is reported as well as failure, with an empty Status, before the error is moved out
    // below.
    shared.read_failures.report("루틴 목록", routines ? Status() : Status(std::unexpected(routines.error())));
    if (!routines) co_return fail(std::move(routines.error()));
    co_return write_routines_json(*routines);
}

asio::awaitable<CommandReply> iot_run_routine(Shared& shared, const CommandArgs& args) {
    const json::Value* given = args.find("routine");
    if (!given) co_return fail(missing_key_error(args.command(), "routine"));
    // The screen sends back the whole routine it displayed, not just an id, because run_checked
    // compares name and device changes with a fresh read.
    auto shown = read_routine(*given);
    if (!shown) co_return fail(invalid_args_error(args.command(), "routine", shown.error()));
    HV_CO_TRY(session, require_iot_session(shared));
    const std::shared_ptr<IotLogin> login = session->login;
    const std::string place_id = session->place_id;
    const Routine routine = std::move(*shown);
    const std::string_view requester = "화면";
    HV_CO_TRY(ran, co_await run_offered_routine(*login, place_id, routine, requester));
    co_return std::string("null");
}

}  // namespace

// The kind matters only for positions, where the same number means opposite things: 0 is open for
// a BLIND but closed for a LOUVER, so 30 reads "30% 닫힘" on the first and "30% 열림" on the second.
std::string change_text(const Change& change, std::string_view kind) {
    const auto n = [](double v) { return hv::plain_number(v); };
    return std::visit(
        hv::Overloaded{
            [](const change::Switch& c) -> std::string { return c.on ? "켜기" : "끄기"; },
            [](const change::Mode& c) -> std::string {
                // Indexed by the enum's value, so the texts must stay in the order of its
                // enumerators; the fan texts below follow the same rule.
                constexpr std::string_view texts[] = {"냉방", "난방", "제습", "송풍"};
                return std::string(texts[static_cast<std::size_t>(c.value)]);
            },
            [&](const change::Temperature& c) { return n(c.value) + "°C"; },
            [](const change::Fan& c) -> std::string {
                constexpr std::string_view texts[] = {"약", "중", "강", "터보"};
                return "바람 " + std::string(texts[static_cast<std::size_t>(c.value)]);
            },
            [&](const change::Position& c) -> std::string {
                const double p = c.value;
                if (kind == "BLIND") return p <= 0 ? "열림" : p >= 100 ? "닫힘" : n(p) + "% 닫힘";
                if (kind == "LOUVER") return p <= 0 ? "닫힘" : p >= 100 ? "열림" : n(p) + "% 열림";
                if (kind == "AWNING") return p <= 0 ? "접힘" : p >= 100 ? "펼쳐짐" : n(p) + "% 펼쳐짐";
                return "위치 " + n(p) + "%";
            },
            [&](const change::Brightness& c) { return "밝기 " + n(c.value) + "%"; },
            [&](const change::ColorTemperature& c) { return "색온도 " + n(c.value) + "K"; },
            [&](const change::Hsv& c) { return "색상 H" + n(c.hue) + " S" + n(c.saturation) + " V" + n(c.value); },
        },
        static_cast<const Change::variant&>(change));
}

// Only an items value that is no array fails the whole call. Trouble with a single routine becomes
// a line in problems and the others go on. Switched-off routines are counted, not listed, and
// those of another place or not manual are left out without a trace.
Result<RoutineList> build_routine_list(const json::Value& items, std::string_view place_id,
                                       const std::unordered_map<std::string, PlaceDevice>& devices) {
    if (!items.is_array())
        return fail(Error(fmt::format("invalid type: {}, expected a sequence", json::unexpected_text(items)))
                        .context("루틴 목록을 해석하지 못했다"));
    RoutineList out;

    // Screening: only this place's manual routines with every field the checks need.
    std::vector<ScreenedRoutine> screened;
    screened.reserve(items.items().size());
    for (const json::Value& element : items.items()) {
        const json::Value* given_name = json::find_member(element, "name");
        // The label comes from the raw element, so a routine that can't be parsed can still be
        // named in its problem line.
        const std::string_view label = given_name && given_name->is_string() && !blank(given_name->as_string())
                                           ? given_name->as_string()
                                           : std::string_view("(이름 없는 루틴)");
        auto wire = read_wire(element);
        if (!wire) {
            out.problems.push_back(fmt::format("{}: 해석하지 못했다({})", label, wire.error().text()));
            continue;
        }
        const char* problem = nullptr;
        // The order matters: place and manual flag are settled first, so a routine that belongs
        // elsewhere is skipped before its other gaps could be reported. Each later branch
        // guarantees a field that is dereferenced when the ScreenedRoutine is made.
        if (!wire->place_id || !wire->is_manual)
            problem = "어느 장소의 루틴인지, 수동 루틴인지 알 수 없다";
        else if (*wire->place_id != place_id || !*wire->is_manual)
            continue;
        else if (!wire->id || blank(*wire->id))
            problem = "ID 가 없다";
        else if (!wire->name || blank(*wire->name))
            problem = "이름이 없다";
        else if (!wire->is_active)
            problem = "켜 둔 루틴인지 알 수 없다";
        else if (!wire->actions)
            problem = "동작 목록이 오지 않았다";
        if (problem) {
            out.problems.push_back(fmt::format("{}: {}", label, problem));
            continue;
        }
        screened.push_back(ScreenedRoutine{wire->favorite_order, std::move(*wire->id), std::move(*wire->name),
                                           std::move(*wire->actions), *wire->is_active,
                                           wire->is_favorite.value_or(false)});
    }

    // Two routines with one id: the service would run either, so neither is offered or followed.
    std::unordered_map<std::string_view, std::size_t> id_counts;
    // From here on screened must not grow or be reordered, because the maps hold views of its ids
    // and unique holds pointers to its elements.
    for (const ScreenedRoutine& r : screened) ++id_counts[r.id];
    std::vector<const ScreenedRoutine*> unique;
    unique.reserve(screened.size());
    for (const ScreenedRoutine& r : screened) {
        if (id_counts[r.id] == 1)
            unique.push_back(&r);
        else
            out.problems.push_back(fmt::format("{}: ID 가 같은 루틴이 또 있다", r.name));
    }
    RoutinesById by_id;
    // Switched-off routines go in too, since an active one may call them.
    for (const ScreenedRoutine* r : unique) by_id.emplace(r->id, r);

    std::vector<Offered> offered;
    std::vector<std::string_view> chain;
    std::vector<DeviceAction> collected;
    for (const ScreenedRoutine* r : unique) {
        if (!r->is_active) {
            ++out.inactive;
            continue;
        }
        // Starting the chain with the routine's own id lets a direct call to itself be caught as a
        // loop.
        chain.assign(1, r->id);
        collected.clear();
        // The budget starts afresh for each offered routine, so one long routine can't use up
        // another's share.
        int budget = action_budget;
        auto problem = collect_device_actions(*r, by_id, chain, budget, collected);
        if (!problem && collected.empty()) problem = "바꾸는 기기가 없다";
        if (problem) {
            out.problems.push_back(fmt::format("{}: {}", r->name, *problem));
            continue;
        }
        auto touched = touched_devices(collected, devices);
        if (auto* p = std::get_if<std::string>(&touched)) {
            out.problems.push_back(fmt::format("{}: {}", r->name, *p));
            continue;
        }
        // The order value is read only in group 0, the one group where it is known to be present;
        // the other groups get 0 and so keep the order in which they were received.
        const int group = r->is_favorite ? (r->favorite_order ? 0 : 1) : 2;
        offered.push_back(
            Offered{group, group == 0 ? *r->favorite_order : 0,
                    Routine{r->id, r->name, r->is_favorite, std::move(std::get<std::vector<Touched>>(touched))}});
    }
    std::stable_sort(offered.begin(), offered.end(), [](const Offered& a, const Offered& b) {
        return a.group != b.group ? a.group < b.group : a.order < b.order;
    });
    out.routines.reserve(offered.size());
    for (Offered& o : offered) out.routines.push_back(std::move(o.routine));
    return out;
}

asio::awaitable<Result<std::vector<Routine>>> iot_routine_list(IotLogin& login, std::string_view place_id) {
    PlaceTable devices;
    {
        // Only the device table outlives this block; the raw reply is not held during the second
        // request.
        HV_CO_TRY(items, co_await iot_device_list(login, place_id));
        devices = place_devices(items->value(), place_id);
    }
    const std::string variables = routine_list_variables(place_id);
    HV_CO_TRY(data, co_await iot_graphql_call(login, routine_list_query, variables));
    const json::Value* items = json::pointer(data->value(), "/routineList/items");
    if (!items || !items->is_array()) co_return fail("iot-api 의 답에 루틴 목록이 없다");
    HV_CO_TRY(built, build_routine_list(*items, place_id, devices));
    keep_routine_list(login, *built);
    co_return std::move(built->routines);
}

asio::awaitable<Status> run_offered_routine(IotLogin& login, std::string_view place_id, const Routine& shown,
                                            std::string_view requester) {
    // Refuses at once when another run holds the lock, instead of queueing behind it. Each outcome
    // is logged, including that refusal, and requester only tells the log who asked.
    Status outcome;
    if (auto permit = login.routine_lock.try_take()) {
        // Held across both network waits, so two runs' reads and mutations never interleave.
        outcome = co_await run_checked(login, place_id, shown);
        permit->release();
    } else {
        outcome = fail("다른 루틴을 실행하는 중이라 실행하지 않았다");
    }
    // A successful run has just been matched against the service's own list, so its name can be
    // logged. After a failure the id may be whatever the caller passed in, so it goes through
    // routine_id_for_log.
    if (outcome)
        run_log.info("루틴을 실행하라고 보냈다",
                     {{"routine", shown.name}, {"devices", shown.devices.size()}, {"by", requester}});
    else
        run_log.warn(
            "루틴을 실행하지 못했다",
            {{"routine", routine_id_for_log(login, shown.id)}, {"reason", outcome.error()}, {"by", requester}});
    co_return outcome;
}

// Returns the id itself only if the last kept list offers it; otherwise the text gives just its
// length, so unchecked input is not copied into the log.
std::string routine_id_for_log(IotLogin& login, std::string_view id) {
    {
        auto kept = login.last_routines.lock();
        if (*kept)
            for (const Routine& r : (*kept)->routines)
                if (r.id == id) return std::string(id);
    }
    std::size_t chars = 0;
    // Counts characters, not bytes: three Hangul syllables take nine bytes and count as 3. A byte
    // that doesn't decode counts as one character, which also keeps the loop moving.
    for (std::size_t pos = 0; pos < id.size(); ++chars) {
        auto c = hv::decode_utf8(id, pos);
        pos += c ? c->len : 1;
    }
    return fmt::format("(내놓지 않은 ID, {}자)", chars);
}

void add_routine_commands(CommandTable& table) {
    table.add("iot_routines", iot_routines);
    table.add("iot_run_routine", iot_run_routine);
}

}  // namespace hv::kiosk::iot
