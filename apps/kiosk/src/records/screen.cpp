/*
 * Encodes the answers meant for the screen as JSON text, and pulls the plain text out of a model's
 * reply.
 */
#include "hv/kiosk/records/screen.hpp"

#include "hv/text.hpp"

namespace hv::kiosk {

std::string write_place_point(const PlacePoint& point) { return hv::json::encode(point); }

std::string write_place_point(const std::optional<PlacePoint>& point) { return hv::json::encode(point); }

std::string write_places_answer(const PlacesAnswer& answer) { return hv::json::encode(answer); }

std::string write_assistant_answer(const AssistantAnswer& answer) { return hv::json::encode(answer); }

// Joins the text blocks with nothing between them and skips items of another shape or type.
// Trimming comes last, so only the outer space goes: " a" and "b " give "ab".
std::string reply_text(const hv::json::Value& content) {
    std::string joined;
    for (const hv::json::Value& item : content.items()) {
        if (!item.is_object()) continue;
        const hv::json::Value* type = hv::json::pointer(item, "/type");
        const hv::json::Value* text = hv::json::pointer(item, "/text");
        if (type && type->is_string() && type->as_string() == "text" && text && text->is_string())
            joined += text->as_string();
    }
    return std::string(hv::trim_unicode_space(joined));
}

}  // namespace hv::kiosk
