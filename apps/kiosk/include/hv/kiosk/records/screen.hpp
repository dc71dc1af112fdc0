#pragma once
// The answers the application gives its own pages about places and about the assistant. Only
// written, compact, every member every time, an absent value as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/json/value.hpp"
#include "hv/kiosk/records/plans.hpp"

namespace hv::kiosk {

struct PlacePoint {
    std::string name;  // empty when the page gave the coordinates itself
    double lat = 0;
    double lng = 0;
};
HV_RECORD(PlacePoint, "PlacePoint", HV_FIELD(name), HV_FIELD(lat), HV_FIELD(lng));

struct Place {
    std::string name;
    std::string category;  // the service's path, "음식점 > 카페"
    std::optional<std::uint32_t> distance_m;
    std::string address;
    std::string phone;
    std::string url;
    std::optional<double> lat;
    std::optional<double> lng;
    std::vector<std::string> image_urls;
};
HV_RECORD(Place, "Place", HV_FIELD(name), HV_FIELD(category), HV_FIELD(distance_m), HV_FIELD(address), HV_FIELD(phone),
          HV_FIELD(url), HV_FIELD(lat), HV_FIELD(lng), HV_FIELD(image_urls));

struct PlacesAnswer {
    PlacePoint center;
    std::vector<Place> results;  // nearest first, as the service ordered them
};
HV_RECORD(PlacesAnswer, "PlacesAnswer", HV_FIELD(center), HV_FIELD(results));

enum class AnswerKind { said, refused };
HV_NAMES(AnswerKind, "said", "refused");

struct AssistantAnswer {
    AnswerKind kind = AnswerKind::said;
    std::string text;
    std::vector<ControlOutcome> actions;
    std::vector<MediaAction> media;
    std::optional<PlacesAnswer> places;  // the last place search that succeeded
};
HV_RECORD(AssistantAnswer, "AssistantAnswer", HV_FIELD(kind), HV_FIELD(text), HV_FIELD(actions), HV_FIELD(media),
          HV_FIELD(places));

std::string write_place_point(const PlacePoint& point);
// `kiosk_center`'s answer: the point, or null when the kiosk has none.
std::string write_place_point(const std::optional<PlacePoint>& point);
std::string write_places_answer(const PlacesAnswer& answer);
std::string write_assistant_answer(const AssistantAnswer& answer);

// The words of a model's reply: the "text" of every content item whose "type" is "text",
// joined as they come and trimmed of white space at both ends.
std::string reply_text(const hv::json::Value& content);

}  // namespace hv::kiosk
