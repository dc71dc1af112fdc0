/*
 * Decodes a weather record and looks for words in a text.
 */
#include "hv/kiosk/records/weather.hpp"

namespace hv::kiosk {

Result<Weather> read_weather(const hv::json::Value& v) {
    return hv::json::decode_value<Weather>(v, hv::json::Reading::value);
}

// Matches parts of words too; an empty list gives false.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    for (std::string_view word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

}  // namespace hv::kiosk
