#pragma once
// The weather at the kiosk's place as the assistant and the greeting see it: the trimmed copy
// of the IoT service's weather answer handed to the model, and the three texts the greeting
// makes from the page's `Weather` summary. None of them can fail: a missing or oddly typed
// member only shrinks what it gives.
#include <string>
#include <string_view>

#include "hv/json/owned.hpp"
#include "hv/json/value.hpp"
#include "hv/kiosk/records/weather.hpp"

namespace hv::kiosk::iot {

// The day's topic: its label (shown to the model as "오늘의 주제") and what the greeting is to
// suggest about it.
struct Topic {
    std::string label;
    std::string advice;
    friend bool operator==(const Topic&, const Topic&) = default;
};

// The first rule that holds, in order: snow, thunderstorm, rain (words in `cond`), a high
// chance of rain, bad air, strong UV, heat, cold, fog; else `cond` itself with a plain cheer.
Topic weather_advice(const Weather& weather);

// Two lines for the model: "지금 날씨: " with the given values, then "오늘의 주제: " with the
// label and the advice.
std::string weather_brief(const Weather& weather, std::string_view label, std::string_view advice);

// "label|cond|temperature band|time band": a greeting is kept while this stays the same. The
// band of 3 degrees and the block of 6 hours are empty when their value is not given.
std::string greeting_weather_key(const Weather& weather, std::string_view label);

// The weather answer (`weatherAllInOne` as received) cut to what the model needs: `location`,
// `current`, `pollution`, the first 12 `hourly` and the first 7 `daily` entries, each with its
// listed members in order; values copied unchanged, null ones left out.
hv::json::OwnedValue weather_tool_result(const hv::json::Value& answer);

}  // namespace hv::kiosk::iot
