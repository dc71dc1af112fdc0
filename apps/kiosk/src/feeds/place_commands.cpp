/*
 * Answers three named commands about places and pictures, and add_place_commands enters them in
 * the command table. Each handler reads its arguments, calls the feed code and replies with the
 * text that code writes. An argument error, an unprepared client or a failed search or fetch
 * becomes a failed reply.
 */
#include "hv/kiosk/feeds/place_commands.hpp"

#include <optional>
#include <string>

#include "hv/kiosk/feeds/pictures.hpp"
#include "hv/kiosk/feeds/places.hpp"
#include "hv/kiosk/place_center.hpp"
#include "hv/log.hpp"

namespace hv::kiosk::feeds {
namespace {

constexpr hv::log::Target kiosk_log("hv_kiosk");

boost::asio::awaitable<CommandReply> kiosk_center(Shared& shared, const CommandArgs&) {
    co_return write_place_point(place_center(shared));
}

boost::asio::awaitable<CommandReply> places_search(Shared& shared, const CommandArgs& args) {
    HV_CO_TRY(query, args.required<std::string>("query"));
    HV_CO_TRY(lat, args.optional<double>("lat"));
    HV_CO_TRY(lng, args.optional<double>("lng"));

    std::optional<PlacePoint> center;
    // Both coordinates are needed. If just one is given it is ignored and the kiosk's own place is
    // used.
    if (*lat && *lng)
        center = PlacePoint{"", **lat, **lng};
    else
        center = place_center(shared);
    if (!center) co_return fail("이 키오스크의 설치 장소에 좌표가 없어 주변을 찾을 수 없습니다.");

    if (!shared.kakao) co_return fail("카카오 검색이 준비되지 않았다");
    std::string text = std::move(*query);
    PlacePoint point = std::move(*center);
    // Left empty on purpose: find_nearby_places then starts at its default of 1000 and may widen
    // an empty search to 3000.
    const std::optional<std::uint32_t> radius;
    auto answer = co_await find_nearby_places(*shared.kakao, std::move(text), std::move(point), radius);
    if (!answer) {
        // Logged first, because the next line moves the error into the reply.
        kiosk_log.warn("주변을 찾지 못했다", {{"reason", answer.error()}});
        co_return fail(std::move(answer.error()));
    }
    co_return write_places_answer(*answer);
}

boost::asio::awaitable<CommandReply> remote_image(Shared& shared, const CommandArgs& args) {
    HV_CO_TRY(url, args.required<std::string>("url"));
    if (!shared.remote_images) co_return fail("사진을 받을 준비가 되지 않았다");
    std::string address = std::move(*url);
    HV_CO_TRY(picture, co_await fetch_remote_image(*shared.remote_images, std::move(address)));
    co_return write_picture(*picture);
}

}  // namespace

void add_place_commands(CommandTable& table) {
    table.add("kiosk_center", kiosk_center);
    table.add("places_search", places_search);
    table.add("remote_image", remote_image);
}

}  // namespace hv::kiosk::feeds
