/*
 * Turns weather readings into text for a greeting and into a small JSON answer for a tool. For the
 * greeting, the advice picks one topic, whose label then goes into the brief and into a key that
 * stays the same while the weather is roughly the same. Readings may be missing, and each function
 * then leaves them out or treats them as not matching. The JSON side is separate: it copies chosen
 * members of a full answer and drops the rest.
 */
#include "hv/kiosk/iot/weather.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

namespace hv::kiosk::iot {
namespace {

namespace json = hv::json;

// Halves away from zero, written in plain digits: 23.0 as "23", a value that rounds to zero
// from below as "-0".
std::string rounded(double v) { return fmt::format("{:.0f}", std::round(v)); }

// A missing reading satisfies neither this nor at_most, so it cannot choose a topic.
bool at_least(const std::optional<double>& v, double limit) { return v && *v >= limit; }
bool at_most(const std::optional<double>& v, double limit) { return v && *v <= limit; }

bool has_word(std::string_view text, std::initializer_list<std::string_view> words) {
    return contains_any(text, std::span<const std::string_view>(words.begin(), words.size()));
}

// The members of `source` named in `names`, in that order, each when present and not null; an
// empty object for a source that is no object.
json::Value picked(const json::Value* source, std::initializer_list<std::string_view> names) {
    std::vector<json::Value> members;
    if (source && source->is_object())
        for (std::string_view name : names)
            if (const json::Value* v = json::find_member(*source, name); v && !v->is_null()) {
                // with_key changes the value it is called on, so it works on a copy and leaves the
                // source as it was.
                json::Value copy = *v;
                members.push_back(std::move(copy.with_key(name)));
            }
    return json::Value::object(std::move(members));
}

// Takes the first `at_most_n` elements in their order. An element that is no object becomes an
// empty object instead of being skipped, so positions still match the source.
json::Value picked_list(const json::Value* source, std::size_t at_most_n,
                        std::initializer_list<std::string_view> names) {
    std::vector<json::Value> elements;
    if (source && source->is_array()) {
        const auto items = source->items();
        for (std::size_t i = 0; i < std::min(items.size(), at_most_n); ++i)
            elements.push_back(picked(&items[i], names));
    }
    return json::Value::array(std::move(elements));
}

}  // namespace

// The first match wins, so the order of the checks is their priority. Rain at 33 degrees gives the
// rain topic, not heat, and fog at 1 degree gives cold, since fog is looked at last. Text naming
// both snow and rain counts as snow.
Topic weather_advice(const Weather& w) {
    if (has_word(w.cond, {"눈", "진눈깨비"})) return {"눈", "길이 미끄러우니 조심하라고 안내한다"};
    if (has_word(w.cond, {"뇌우"})) return {"뇌우", "바깥 활동을 잠시 미루라고 안내한다"};
    if (has_word(w.cond, {"비", "소나기"})) return {"비", "우산을 챙기라고 안내한다"};
    if (at_least(w.rain_prob, 60)) return {"높은 강수확률", "우산을 미리 챙기라고 안내한다"};
    if (w.air && (*w.air == "나쁨" || *w.air == "매우 나쁨"))
        return {fmt::format("미세먼지 {}", *w.air), "외출할 때 마스크를 쓰라고 안내한다"};
    if (at_least(w.uv, 8)) return {"강한 자외선", "자외선 차단을 챙기라고 안내한다"};
    if (at_least(w.temp, 31)) return {"더위", "물을 자주 마시라고 안내한다"};
    if (at_most(w.temp, 2)) return {"추위", "따뜻하게 입고 나가라고 안내한다"};
    if (has_word(w.cond, {"안개"})) return {"안개", "앞이 잘 안 보이니 다닐 때 조심하라고 안내한다"};
    // Nothing stood out, so the condition itself becomes the label.
    return {w.cond, "가볍게 하루를 응원하는 인사를 건넨다"};
}

std::string weather_brief(const Weather& w, std::string_view label, std::string_view advice) {
    std::string parts = fmt::format("날씨 {}", w.cond);
    if (w.temp) parts += fmt::format(", 기온 {}도", rounded(*w.temp));
    if (w.rain_prob) parts += fmt::format(", 강수확률 {}%", rounded(*w.rain_prob));
    if (w.air) parts += fmt::format(", 미세먼지 {}", *w.air);
    if (w.uv) parts += fmt::format(", 자외선지수 {}", rounded(*w.uv));
    if (w.hour) parts += fmt::format(", 지금 {}시", static_cast<unsigned>(*w.hour));
    return fmt::format("지금 날씨: {}\n오늘의 주제: {}. {}", parts, label, advice);
}

// Coarse on purpose of reuse: temperatures fall into bands of 3 degrees and hours into quarters of
// the day. At 23 degrees, 23 / 3 rounds to 8, as does anything from 22.5 up to just under 25.5;
// hour 13 gives 13 / 6 = 2, shared by 12 to 17. A missing reading leaves its field empty but keeps
// the separators, so fields cannot shift.
std::string greeting_weather_key(const Weather& w, std::string_view label) {
    const std::string temp_band = w.temp ? rounded(*w.temp / 3) : std::string();
    const std::string time_band = w.hour ? fmt::format("{}", *w.hour / 6) : std::string();
    return fmt::format("{}|{}|{}|{}", label, w.cond, temp_band, time_band);
}

// All five sections are present in the result whatever the answer lacks: a missing one is an empty
// object or an empty array.
json::OwnedValue weather_tool_result(const json::Value& answer) {
    auto section = [&](std::string_view name) { return json::find_member(answer, name); };
    std::vector<json::Value> members;
    members.push_back(
        std::move(picked(section("location"), {"city", "district", "neighborhood"}).with_key("location")));
    members.push_back(std::move(picked(section("current"), {"observedAt", "status", "temp", "feelsLike", "humidity",
                                                            "uvIndex", "windSpeed", "pm10", "pm2_5"})
                                    .with_key("current")));
    members.push_back(
        std::move(picked(section("pollutionCurrent"), {"pm10", "pm10Grade", "pm25", "pm25Grade", "overallGrade"})
                      .with_key("pollution")));
    // At most 12 hourly and, below, 7 daily entries bound the size of the result however long the
    // source lists are.
    members.push_back(
        std::move(picked_list(section("hourly"), 12, {"dateTime", "status", "temp", "pop"}).with_key("hourly")));
    members.push_back(std::move(
        picked_list(section("daily"), 7, {"date", "tempMin", "tempMax", "amStatus", "amPop", "pmStatus", "pmPop"})
            .with_key("daily")));
    return json::OwnedValue(json::Value::object(std::move(members)));
}

}  // namespace hv::kiosk::iot
