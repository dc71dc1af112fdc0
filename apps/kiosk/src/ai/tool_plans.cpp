// The device list the model is shown and the device changes it asks for, checked against it.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "hv/kiosk/ai/tools.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::ai {
namespace {

namespace json = hv::json;
using json::OwnedValue;

// Appends in place so that a caller building a long text keeps one buffer. The separator goes
// before each item but the first, so nothing leads or trails, and an empty span adds nothing.
void append_joined(std::string& out, std::span<const std::string> items, std::string_view separator) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
}

std::string joined(std::span<const std::string> items, std::string_view separator) {
    std::string out;
    append_joined(out, items, separator);
    return out;
}

// Writes one control as key, optional label in square brackets, then what it accepts in round
// brackets. A range from 10 to 30 with unit C and no label reads key(10~30C). A ui other than
// "range" lists its values instead.
void append_control(std::string& out, const Control& c) {
    out += c.key;
    if (c.label.empty()) {
        out += '(';
    } else {
        out += '[';
        out += c.label;
        out += "](";
    }
    if (c.ui == "range") {
        // What the model is shown when a bound is missing; the check itself has no such default.
        const double lo = c.min.value_or(0);
        const double hi = c.max.value_or(100);
        hv::append_plain_number_saturated(out, lo);
        out += '~';
        hv::append_plain_number_saturated(out, hi);
        if (c.unit) out += *c.unit;
        // Named ends are spelled out with the words accepted for them, because checked_range takes
        // those words in place of a number. Each name is tied to the same bound that was just
        // printed.
        if (c.ends) {
            out += ". ";
            hv::append_plain_number_saturated(out, lo);
            out += '=';
            out += c.ends->min.name;
            out += '(';
            append_joined(out, c.ends->min.said, ", ");
            out += "), ";
            hv::append_plain_number_saturated(out, hi);
            out += '=';
            out += c.ends->max.name;
            out += '(';
            append_joined(out, c.ends->max.said, ", ");
            out += "). 숫자 대신 이름(";
            out += c.ends->min.name;
            out += ", ";
            out += c.ends->max.name;
            out += ")으로 써도 된다";
        }
    } else {
        append_joined(out, c.values, " 또는 ");
    }
    out += ')';
}

// The position of the device numbered `text` ("d1" is 0), exactly as the list numbers them:
// no leading zero, no other case, nothing around it.
std::optional<std::size_t> device_position(std::string_view text, std::size_t count) {
    // Asking for 1 to 9 as the first digit rules out "d0" and "d01", and it is also what keeps
    // number - 1 below from wrapping around.
    if (text.size() < 2 || text[0] != 'd' || text[1] < '1' || text[1] > '9') return std::nullopt;
    std::size_t number = 0;
    const auto r = std::from_chars(text.data() + 1, text.data() + text.size(), number);
    // Digits too many for size_t set an error code, and "d3x" stops before the end of the text.
    // With 3 devices "d3" gives position 2 and "d4" gives nothing.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || number > count) return std::nullopt;
    return number - 1;
}

// Folds only A to Z, whatever the locale. Other bytes, such as those of Korean text in UTF-8, must
// match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// A decimal number as people and programs write it: an optional sign, digits with an optional
// point and exponent, or the words inf, infinity and nan in any case.
std::optional<double> read_number(std::string_view text) {
    // The sign is taken off by hand because from_chars does not accept a leading plus. The rest is
    // read as a magnitude and the sign is put back at the end.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A second sign has to stop here: from_chars would read the rest of "--5" as -5, and the final
    // negation would turn it into 5.
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    if (ascii_iequal(text, "inf") || ascii_iequal(text, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (ascii_iequal(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // from_chars also knows forms such as "nan(1)". Letting through only the characters of a
    // decimal number keeps the accepted words to the three handled above.
    if (!std::ranges::all_of(text, [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        }))
        return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // The whole text must be used up. "1.5.2" stops at the second point and "1e" stops before the
    // e, so both are refused, as is text with no number at its start.
    if (r.ptr != text.data() + text.size()) return std::nullopt;
    // On this error from_chars leaves v unchanged, and the code does not say whether the number
    // was too large or too small, so the text itself has to tell.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero: where the first digit that is not
        // zero stands, moved by the exponent.
        const std::size_t e = text.find_first_of("eE");
        const std::string_view mantissa = text.substr(0, e);
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = text.substr(e + 1);
            const bool down = !digits.empty() && digits[0] == '-';
            if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
            // The cap keeps a very long exponent from overflowing: the running value is at most
            // 1,000,000 before each step, and that is far past the range of a double in either
            // direction.
            for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000);
            if (down) exponent = -exponent;
        }
        const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t first = mantissa.find_first_not_of("0.");
        // For "1e400" the point counts as position 1 and the first digit is at 0, so place is 1
        // and the sum 401 gives infinity. For "0.001e-400" they are at 1 and 4, so place is -2 and
        // the sum -402 gives zero.
        const long long place =
            first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
        v = place + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// Casting a double outside the int64 range is undefined, so both ends are clamped first. The limit
// is 2 to the 63rd because a double holds that exactly, which it cannot do for the largest int64.
// A NaN would slip past both tests, so the caller must have refused it.
std::int64_t saturated(double v) {
    constexpr double two63 = 9223372036854775808.0;
    if (v >= two63) return std::numeric_limits<std::int64_t>::max();
    if (v <= -two63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// An integer as the reader would hold it: unsigned from 0 up.
OwnedValue integer(std::int64_t v) {
    return v >= 0 ? OwnedValue::uint(static_cast<std::uint64_t>(v)) : OwnedValue::sint(v);
}

// Returns the spelling from the control's list, not the model's: "on" is stored as "ON" if that is
// what the list holds. A value that is not a string is compared as empty text. Unlike
// checked_range, this does not trim spaces.
std::expected<OwnedValue, std::string> checked_choice(const Control& c, const json::Value& v) {
    const std::string_view given = v.is_string() ? v.as_string() : std::string_view{};
    for (const std::string& allowed : c.values)
        if (ascii_iequal(given, allowed)) return OwnedValue::string(allowed);
    return std::unexpected(fmt::format("{} 는 {} 가운데 하나여야 한다", c.key, joined(c.values, ", ")));
}

// Brings a JSON number, a number in a string or the name of an end to one double, then puts them
// all through the same bounds and rounding. A caller therefore gets a whole number or an error
// text, however the model wrote the value.
std::expected<OwnedValue, std::string> checked_range(const Control& c, const json::Value& v) {
    const auto not_a_number = [&] {
        if (!c.ends) return fmt::format("{} 는 숫자여야 한다", c.key);
        return fmt::format("{} 는 숫자이거나 {}, {} 가운데 하나여야 한다", c.key, c.ends->min.name, c.ends->max.name);
    };
    double x = 0;
    switch (v.kind()) {
        case json::Kind::uint: x = static_cast<double>(v.as_uint()); break;
        case json::Kind::sint: x = static_cast<double>(v.as_sint()); break;
        case json::Kind::flt: x = v.as_float(); break;
        case json::Kind::string: {
            // Reading as a number comes first, so a word that is also a number, such as "1", is
            // not looked up among the names of the ends.
            const std::string_view text = hv::trim_unicode_space(v.as_string());
            if (auto number = read_number(text)) {
                x = *number;
                break;
            }
            if (!c.ends) return std::unexpected(not_a_number());
            const auto names = [&](const End& end) { return text == end.name || std::ranges::count(end.said, text); };
            // The pointer is null when the text names neither end, and it points to an empty
            // optional when the named end has no bound set. Both are refused below. A word listed
            // for both ends means the minimum.
            const std::optional<double>* bound = names(c.ends->min) ? &c.min : names(c.ends->max) ? &c.max : nullptr;
            if (!bound || !*bound) return std::unexpected(not_a_number());
            x = **bound;
            break;
        }
        default: return std::unexpected(not_a_number());
    }
    // A missing bound becomes the furthest finite double, not infinity, so "inf" or "1e400" is
    // refused even for a control without bounds.
    const double lo = c.min.value_or(std::numeric_limits<double>::lowest());
    const double hi = c.max.value_or(std::numeric_limits<double>::max());
    const auto out_of_range = [&] {
        return fmt::format("{} 는 {}~{} 사이여야 한다", c.key, hv::plain_number_saturated(lo),
                           hv::plain_number_saturated(hi));
    };
    if (!(lo <= x && x <= hi)) return std::unexpected(out_of_range());  // a NaN never passes
    // Stored whole, halves away from zero. A range narrower than a step (0.2 to 0.4) can round
    // its value out of itself: that is refused too, never sent.
    const double whole = std::round(x);
    // With 0.2 to 0.4, the value 0.3 passes the first test, rounds to 0 and is refused here. With
    // 0 to 10, 2.5 becomes 3 and passes.
    if (!(lo <= whole && whole <= hi)) return std::unexpected(out_of_range());
    // Clamping matters when a bound is missing or huge: 1e300 with no maximum passes both tests
    // and is stored as the largest int64.
    return integer(saturated(whole));
}

// A control is changed only if its ui is one of these three. Any other kind still appears in the
// device list with its values, but asking to change it gives an error.
std::expected<OwnedValue, std::string> checked_value(const Control& c, const json::Value& v) {
    if (c.ui == "enum" || c.ui == "toggle") return checked_choice(c, v);
    if (c.ui == "range") return checked_range(c, v);
    return std::unexpected(fmt::format("{} 는 AI 로 바꿀 수 없는 항목이다({})", c.key, c.ui));
}

// The member named `name`; the planner's own objects hold each name once.
const json::Value* member(const json::Value& object, std::string_view name) {
    // A step into something that is not an object counts as not found, so planned_item_text can
    // walk a path without checking each level itself.
    if (!object.is_object()) return nullptr;
    for (const json::Value& m : object.items())
        if (m.key() == name) return &m;
    return nullptr;
}

}  // namespace

// Goes through append_control like the device list does, so a single control reads the same in
// both places.
std::string describe_control(const Control& control) {
    std::string out;
    append_control(out, control);
    return out;
}

// Numbers devices by their position in the span, starting at d1. plan_changes turns the number
// back into a position, so it must be given the same devices in the same order.
std::string device_list_prompt(std::span<const Device> devices) {
    if (devices.empty()) return "[이 공간의 기기] 없음";
    std::string out = "[이 공간의 기기]";
    out.reserve(devices.size() * 160);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        fmt::format_to(std::back_inserter(out), "\nd{} ", i + 1);
        out += d.name;
        if (!d.category.empty()) {
            out += " (";
            out += d.category;
            out += ')';
        }
        if (!d.state.empty()) {
            out += " 상태: ";
            out += d.state;
        }
        if (!d.readings.empty()) {
            out += " 측정: ";
            out += d.readings;
        }
        // A device with nothing to change still takes up a number; skipping it would shift the
        // numbers of the devices after it.
        if (d.controls.empty()) {
            out += " | AI 로 바꿀 수 없음";
            continue;
        }
        out += " | 바꿀 수 있는 것: ";
        for (std::size_t k = 0; k < d.controls.size(); ++k) {
            if (k) out += ", ";
            append_control(out, d.controls[k]);
        }
    }
    return out;
}

// Splits the key at its dots and stores the value under that path: "color.brightness" becomes the
// parts "color" and "brightness". A key without a dot is one part. The parts are views into the
// key, so it must stay alive during the call.
void set_by_path(OwnedValue& object, std::string_view key, OwnedValue value) {
    std::array<std::string_view, 8> few;
    std::vector<std::string_view> many;
    std::size_t n = 0;
    for (std::size_t from = 0;;) {
        const std::size_t dot = key.find('.', from);
        const std::string_view part = key.substr(from, dot == std::string_view::npos ? dot : dot - from);
        if (n < few.size()) {
            few[n] = part;
        } else {
            // Up to eight parts stay in the array without a heap allocation. The ninth copies
            // those eight over, and from then on the vector alone holds the full path.
            if (many.empty()) many.assign(few.begin(), few.end());
            many.push_back(part);
        }
        ++n;
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (many.empty())
        object.set_path(std::span<const std::string_view>(few.data(), n), std::move(value));
    else
        object.set_path(many, std::move(value));
}

// All or nothing: the first bad device, control or value returns an error text and no plan at all.
// Nothing is sent from here; the result only describes the changes, one plan for each device
// named.
std::expected<std::vector<Planned>, std::string> plan_changes(const json::Value& input,
                                                              std::span<const Device> devices) {
    const json::Value* changes = json::find_member(input, "changes");
    if (!changes || !changes->is_array() || changes->items().empty()) return std::unexpected("changes 가 비어 있다");
    struct Slot {
        std::size_t position;
        OwnedValue args;
    };
    std::vector<Slot> slots;  // in the order the model first named each device
    constexpr auto unused = std::numeric_limits<std::size_t>::max();
    // Maps a device position to its index in slots, so a device named twice gets one plan. An
    // index stays good when slots grows, where a pointer would not.
    std::vector<std::size_t> slot_of(devices.size(), unused);
    for (const json::Value& element : changes->items()) {
        const json::Value* named = json::find_member(element, "device");
        const std::string_view device =
            hv::trim_unicode_space(named && named->is_string() ? named->as_string() : std::string_view{});
        const auto position = device_position(device, devices.size());
        if (!position) return std::unexpected(fmt::format("{} 는 목록에 없는 기기다", device));
        const Device& d = devices[*position];
        if (d.controls.empty())
            return std::unexpected(fmt::format("{}({}) 는 AI 로 바꿀 수 없는 기기다", device, d.name));
        const json::Value* set = json::find_member(element, "set");
        if (!set || !set->is_object() || set->items().empty())
            return std::unexpected(fmt::format("{} 의 set 이 비어 있다", device));
        // If the model names d3, d1 and d3 again, slots holds d3 then d1, and the third element
        // adds to the arguments of the first.
        if (slot_of[*position] == unused) {
            slot_of[*position] = slots.size();
            slots.push_back({*position, OwnedValue::object()});
        }
        // Taken after the push above, which may move the slots. It holds for the loop below
        // because nothing is added to slots there.
        OwnedValue& args = slots[slot_of[*position]].args;
        for (const json::Value& item : set->items()) {
            // The dotted key is compared whole and exactly. Nesting such as {"color":
            // {"brightness": 60}} looks for a control named "color", not for "color.brightness".
            const auto control = std::ranges::find(d.controls, item.key(), &Control::key);
            if (control == d.controls.end())
                return std::unexpected(fmt::format("{}({}) 에는 {} 항목이 없다", device, d.name, item.key()));
            auto value = checked_value(*control, item);
            if (!value) return std::unexpected(fmt::format("{}({}) {}", device, d.name, value.error()));
            set_by_path(args, item.key(), std::move(*value));
        }
    }
    // Puts plans in device list order, whatever order the model used. The indexes in slot_of no
    // longer match after this, so it must not be used below.
    std::ranges::sort(slots, {}, &Slot::position);
    std::vector<Planned> plans;
    plans.reserve(slots.size());
    for (Slot& slot : slots) {
        const Device& d = devices[slot.position];
        // The summary reads the arguments, so it has to be made before they are moved into the
        // plan.
        std::string summary = change_summary(d, slot.args);
        plans.push_back(Planned{d.id, d.name, std::move(summary), std::move(slot.args)});
    }
    return plans;
}

// Gives "key=value" for one control, or nothing when the arguments do not hold it. It splits the
// key at the same dots as set_by_path, so it finds what that stored.
std::optional<std::string> planned_item_text(const json::Value& args, const Control& control) {
    const json::Value* at = &args;
    for (std::size_t from = 0;;) {
        const std::size_t dot = control.key.find('.', from);
        at = member(*at, std::string_view(control.key).substr(from, dot == std::string::npos ? dot : dot - from));
        if (!at) return std::nullopt;
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    std::string value;
    if (at->is_string()) {
        value = at->as_string();
    } else {
        json::Writer w;
        json::write_value(w, *at);
        value = w.take();
    }
    std::string text = control.key;
    text += '=';
    text += value;
    const json::Kind kind = at->kind();
    // For a control with named ends the number is also put into words. With 0 to 100 and unit %, 0
    // is followed by the name of the minimum in brackets, and 40 by "40%" and the name of the
    // maximum.
    if (control.ends && (kind == json::Kind::uint || kind == json::Kind::sint || kind == json::Kind::flt)) {
        const double number = kind == json::Kind::uint   ? static_cast<double>(at->as_uint())
                              : kind == json::Kind::sint ? static_cast<double>(at->as_sint())
                                                         : at->as_float();
        text += '(';
        // Exact comparison is enough for planned values, since checked_range stores whole numbers.
        // If both bounds are equal, the name of the minimum is used.
        if (control.min && *control.min == number) {
            text += control.ends->min.name;
        } else if (control.max && *control.max == number) {
            text += control.ends->max.name;
        } else {
            text += value;
            if (control.unit) text += *control.unit;
            text += ' ';
            text += control.ends->max.name;
        }
        text += ')';
    }
    return text;
}

// Follows the order of the device's controls, not that of the arguments, so equal changes read the
// same. An argument that matches no control is left out of the text.
std::string change_summary(const Device& device, const json::Value& args) {
    std::string summary;
    for (const Control& c : device.controls) {
        auto text = planned_item_text(args, c);
        if (!text) continue;
        if (!summary.empty()) summary += ", ";
        summary += *text;
    }
    return summary;
}

OwnedValue planned_list_json(std::span<const Planned> plans) {
    OwnedValue list = OwnedValue::array();
    list.reserve(plans.size());
    for (const Planned& p : plans) list.push(write_planned(p));
    return list;
}

OwnedValue confirm_payload(std::span<const Planned> changes, std::uint64_t id) {
    OwnedValue payload = OwnedValue::object();
    payload.reserve(2);
    payload.set("id", OwnedValue::uint(id));
    payload.set("changes", planned_list_json(changes));
    return payload;
}

// Keeps "changes" as an empty array, so both kinds of payload have that member and "routine" is
// what sets this one apart.
OwnedValue confirm_payload(const Routine& routine, std::uint64_t id) {
    OwnedValue payload = OwnedValue::object();
    payload.reserve(3);
    payload.set("id", OwnedValue::uint(id));
    payload.set("routine", write_routine(routine));
    payload.set("changes", OwnedValue::array());
    return payload;
}

}  // namespace hv::kiosk::ai
