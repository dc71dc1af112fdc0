#pragma once
// The screen's weather summary for the greeting, read from the already parsed `weather`
// argument; nothing is checked beyond the kinds of the values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"

namespace hv::kiosk {

struct Weather {
    std::string cond;  // the status in words: "비", "눈", "안개" ...
    std::optional<double> temp;
    std::optional<double> rain_prob;
    std::optional<std::string> air;  // the fine-dust grade as a word
    std::optional<double> uv;
    std::optional<std::uint8_t> hour;
    friend bool operator==(const Weather&, const Weather&) = default;
};
HV_RECORD(Weather, "Weather", HV_FIELD(cond), HV_FIELD(temp, hv::json::defaulted),
          HV_FIELD(rain_prob, hv::json::defaulted), HV_FIELD(air, hv::json::defaulted),
          HV_FIELD(uv, hv::json::defaulted), HV_FIELD(hour, hv::json::defaulted));

Result<Weather> read_weather(const hv::json::Value& v);

// Whether one of `words` occurs in `text` as a run of bytes: exact, case-sensitive, no
// regard to word boundaries; an empty word occurs everywhere.
bool contains_any(std::string_view text, std::span<const std::string_view> words);

}  // namespace hv::kiosk
