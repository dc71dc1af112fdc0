#pragma once
// Places near the kiosk from the Kakao Local service: a keyword search around a centre, widened
// once when it finds nothing, the first documents as places, a picture search for the first
// five, and every picture address recorded as handed out before the answer leaves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/json/owned.hpp"
#include "hv/kiosk/records/screen.hpp"
#include "hv/kiosk/shown_images.hpp"

namespace hv::kiosk::feeds {

inline constexpr std::string_view kakao_default_base = "https://dapi.kakao.com";
// Each Kakao request, from sending until the whole body has been read.
inline constexpr std::chrono::seconds kakao_timeout{8};
// A search gives at most this many places, and this many of them get pictures of at most
// `pictures_per_place` addresses each.
inline constexpr std::size_t places_per_answer = 15;
inline constexpr std::size_t places_with_pictures = 5;
inline constexpr std::size_t pictures_per_place = 8;

struct KakaoSettings {
    std::string base{kakao_default_base};  // no trailing "/"
    hv::http::ClientSettings client;
};
// The defaults, with HV_KAKAO_BASE as the base when it is set and not empty: the operator named
// it, so it may lie on this machine or the LAN, but the key travels in the clear only to this
// machine (plain http elsewhere is refused).
Result<KakaoSettings> kakao_settings_from_env();

struct KakaoClient {
    std::string base;
    std::optional<std::string> rest_key;  // the kakao_rest key as read at start-up
    std::shared_ptr<hv::http::Client> client;
    std::shared_ptr<ShownImages> shown_images;
};

// Built once at start-up; a failure is the error that stops it ("카카오를 부를 HTTP 클라이언트를
// 만들지 못했습니다" with the cause).
Result<std::shared_ptr<KakaoClient>> build_kakao_client(std::shared_ptr<ShownImages> shown,
                                                        std::optional<std::string> rest_key, KakaoSettings settings);

// The whole search. `radius` (metres) is held to 100..20000, 1000 when none.
boost::asio::awaitable<Result<PlacesAnswer>> find_nearby_places(KakaoClient& kakao, std::string query,
                                                                PlacePoint center, std::optional<std::uint32_t> radius);

// One keyword search: the answer's "documents" (none when it has no such array).
boost::asio::awaitable<Result<std::vector<hv::json::OwnedValue>>> kakao_keyword_search(KakaoClient& kakao,
                                                                                       std::string query,
                                                                                       PlacePoint center,
                                                                                       std::uint32_t radius);
// At most pictures_per_place picture addresses for `query`; every failure gives none.
boost::asio::awaitable<std::vector<std::string>> kakao_image_search(KakaoClient& kakao, std::string query);

// One keyword document as a place without pictures. Never fails.
Place place_from_document(const hv::json::Value& document);
// The first `limit` documents as places, in order.
std::vector<Place> places_from_documents(std::span<const hv::json::OwnedValue> documents, std::size_t limit);
// The picture searches of `places` (the first five of an answer) at once, each place given its
// own list whatever order they finish in.
boost::asio::awaitable<void> place_pictures(KakaoClient& kakao, std::span<Place> places);

// The assistant's digest: {"count", "results": the first `limit` places as {"name",
// "category" (after its last ">"), "distance_m", "address", "phone"}}, compact.
std::string places_for_tool(const PlacesAnswer& answer, std::size_t limit);

// A coordinate in the query: the shortest decimal that reads back, never an exponent, a whole
// number without a fraction (127, 37.5).
std::string query_number(double value);

}  // namespace hv::kiosk::feeds
