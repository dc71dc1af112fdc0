/*
 * Finds places near a point through Kakao's search and adds pictures to the first few.
 * find_nearby_places leads the work: a keyword search, one wider try if nothing was found,
 * conversion of the documents into Place records, then the image searches all at once. The
 * searches share a KakaoClient, which carries the base address, the key, the HTTP client and the
 * record of shown pictures. A failed keyword search fails the whole answer, while a failed image
 * search merely leaves its place without pictures. places_for_tool writes a shorter JSON form of a
 * finished answer.
 */
#include "hv/kiosk/feeds/places.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"
#include "hv/log.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::feeds {
namespace {

namespace asio = boost::asio;
namespace json = hv::json;

constexpr hv::log::Target places_log("hv_kiosk::places");

constexpr std::uint32_t default_radius = 1000;
constexpr std::uint32_t min_radius = 100;
constexpr std::uint32_t max_radius = 20000;
// Only a narrow search is widened, and only once.
constexpr std::uint32_t widened_below = 5000;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads rest_key without a check, so a caller must first make sure it is set; both searches do.
// The path must begin with a slash, since base is joined to it as it stands.
hv::http::Request kakao_request(const KakaoClient& kakao, std::string_view path, const Pairs& query) {
    hv::http::Request request;
    request.url = kakao.base + std::string(path) + "?" + hv::http::form_urlencoded(query);
    request.headers = {{"Authorization", "KakaoAK " + *kakao.rest_key}};
    request.timeout = kakao_timeout;
    request.body_cap = hv::http::json_body_cap;
    return request;
}

// The body of an opened answer, up to the request's cap and within its time limit.
asio::awaitable<Result<std::string>> read_body(hv::http::Answer& answer) {
    std::string body;
    std::array<char, 16384> chunk;
    // A failed read returns its error at once and drops the part already gathered.
    while (!answer.done()) {
        HV_CO_TRY(n, co_await answer.read_some(chunk));
        body.append(chunk.data(), *n);
    }
    co_return body;
}

// On the strand it was opened on: the answer's reads stay there.
asio::awaitable<Result<std::vector<json::OwnedValue>>> keyword_request(KakaoClient& kakao, hv::http::Request request) {
    HV_CO_TRY_CTX(answer, co_await kakao.client->open(std::move(request)), "카카오에 닿지 않았다");
    hv::http::Answer& a = **answer;
    // Kept as a Result and not unwrapped yet: a refusing status is reported even if its body could
    // not be read, and the read error counts only after a 2xx status.
    auto body = co_await read_body(a);
    if (a.status() < 200 || a.status() > 299) {
        co_return fail(fmt::format("카카오가 장소 검색을 받지 않았다({}): {}", hv::http::status_text(a.status()),
                                   body ? hv::http::shown_body(*body) : std::string()));
    }
    if (!body) co_return fail(std::move(body.error()).context("카카오의 답을 해석하지 못했다"));
    HV_CO_TRY_CTX(parsed, json::OwnedValue::parse(*body, json::ParseOptions{.max_depth = 128}),
                  "카카오의 답을 해석하지 못했다");
    // An answer without a "documents" array gives an empty list and no error, which
    // find_nearby_places treats like a search that found nothing. Each element gets an OwnedValue
    // of its own because the parsed tree ends with this coroutine.
    std::vector<json::OwnedValue> documents;
    if (const json::Value* docs = json::find_member(parsed->value(), "documents"); docs && docs->is_array())
        for (const json::Value& d : docs->items()) documents.emplace_back(d);
    co_return documents;
}

// A missing member, or one that is not a text, reads as empty, so callers cannot tell it from a
// blank one.
std::string text_member(const json::Value& document, std::string_view name) {
    const json::Value* v = json::find_member(document, name);
    if (!v || !v->is_string()) return {};
    return std::string(hv::trim_unicode_space(v->as_string()));
}

// Takes the distance as a text of digits or as an unsigned JSON number. "350" and "+350" give 350,
// while "", "12.5" and "4294967296", which is one past the 32-bit range, give nothing.
std::optional<std::uint32_t> distance_of(const json::Value& document) {
    const json::Value* v = json::find_member(document, "distance");
    if (!v) return std::nullopt;
    if (v->is_string()) {
        std::string_view t = hv::trim_unicode_space(v->as_string());
        // std::from_chars accepts no leading plus, so it is taken off here.
        if (t.starts_with('+')) t.remove_prefix(1);
        if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            std::uint32_t out = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
            if (ec == std::errc() && end == t.data() + t.size()) return out;
        }
    }
    if (v->kind() == json::Kind::uint) return static_cast<std::uint32_t>(v->as_uint() & 0xFFFF'FFFFu);
    return std::nullopt;
}

// Reads a coordinate that is sent as text; a JSON number is not accepted. The result is not
// checked against the range of a latitude or longitude.
std::optional<double> coordinate_of(const json::Value& document, std::string_view name) {
    const json::Value* v = json::find_member(document, name);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = hv::trim_unicode_space(v->as_string());
    // std::from_chars refuses a plus but accepts a minus, so without the inner check "+-5" would
    // be read as -5.
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.starts_with('-')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be used up: "37.5km" stops at the k and is refused instead of passing as
    // 37.5.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
}

bool web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Gathers up to pictures_per_place addresses in the order of the answer. The thumbnail stands in
// when image_url is missing or not a text; an image_url that is a text but not a web address skips
// the document without trying the thumbnail.
std::vector<std::string> picture_addresses(const json::Value& answer) {
    std::vector<std::string> urls;
    const json::Value* docs = json::find_member(answer, "documents");
    if (!docs || !docs->is_array()) return urls;
    for (const json::Value& d : docs->items()) {
        const json::Value* chosen = json::find_member(d, "image_url");
        if (!chosen || !chosen->is_string()) chosen = json::find_member(d, "thumbnail_url");
        if (!chosen || !chosen->is_string()) continue;
        if (!web_address(chosen->as_string())) continue;
        urls.emplace_back(chosen->as_string());
        // Counted after the append, so skipped documents do not use up the limit.
        if (urls.size() == pictures_per_place) break;
    }
    return urls;
}

// "Food > Cafe > Coffee" gives "Coffee"; a category without '>' is returned whole, trimmed.
std::string_view last_category(std::string_view category) {
    if (auto at = category.rfind('>'); at != std::string_view::npos) category.remove_prefix(at + 1);
    return hv::trim_unicode_space(category);
}

}  // namespace

// Writes the shortest plain decimal that reads back as the same double, and no exponent even for a
// tiny value: 0.00001 stays "0.00001". The buffer is this large because a big double in fixed form
// can need 309 digits.
std::string query_number(double value) {
    std::array<char, 512> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf.data(), end);
}

// An unset or empty variable leaves the default settings as they are. An override that fails the
// check is an error and does not fall back to the default base.
Result<KakaoSettings> kakao_settings_from_env() {
    KakaoSettings settings;
    if (const char* base = std::getenv("HV_KAKAO_BASE"); base && *base) {
        std::string_view b(base);
        // Request paths start with a slash, so one at the end of the base would be doubled.
        if (b.ends_with('/')) b.remove_suffix(1);
        // The key travels in the Authorization header to whatever base is set, so the check must
        // pass before the base is taken over.
        HV_TRY_VOID(hv::http::check_key_bearing_base(b));
        settings.base = std::string(b);
        settings.client.policy = hv::http::ConnectPolicy::any_address();
    }
    return settings;
}

// A missing key does not stop the client from being built. It shows later, per search:
// kakao_keyword_search fails and kakao_image_search returns no pictures.
Result<std::shared_ptr<KakaoClient>> build_kakao_client(std::shared_ptr<ShownImages> shown,
                                                        std::optional<std::string> rest_key, KakaoSettings settings) {
    auto client = hv::http::Client::build(std::move(settings.client));
    if (!client) return fail(std::move(client.error()).context("카카오를 부를 HTTP 클라이언트를 만들지 못했습니다"));
    auto kakao = std::make_shared<KakaoClient>();
    kakao->base = std::move(settings.base);
    kakao->rest_key = std::move(rest_key);
    kakao->client = std::move(*client);
    kakao->shown_images = std::move(shown);
    return kakao;
}

asio::awaitable<Result<std::vector<json::OwnedValue>>> kakao_keyword_search(KakaoClient& kakao, std::string query,
                                                                            PlacePoint center, std::uint32_t radius) {
    if (!kakao.rest_key) co_return fail("카카오 REST 키가 없다");
    // x is the longitude and y the latitude; swapping them would search around another point.
    // Sorting by distance matters later, when places_from_documents keeps just the front of the
    // list.
    const Pairs pairs{{"query", query},
                      {"x", query_number(center.lng)},
                      {"y", query_number(center.lat)},
                      {"radius", std::to_string(radius)},
                      {"sort", "distance"},
                      {"size", "15"}};
    hv::http::Request request = kakao_request(kakao, "/v2/local/search/keyword.json", pairs);
    // A strand of its own keeps the opening and all reads of this answer from running at the same
    // time, even when several threads run the executor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = keyword_request(kakao, std::move(request));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Reports no errors to its caller: a missing key, a failed request, an error status or unreadable
// JSON each give an empty list, so pictures cannot spoil a place search that worked.
asio::awaitable<std::vector<std::string>> kakao_image_search(KakaoClient& kakao, std::string query) {
    if (!kakao.rest_key) co_return std::vector<std::string>{};
    const Pairs pairs{{"query", query}, {"size", "10"}, {"sort", "accuracy"}};
    hv::http::Request request = kakao_request(kakao, "/v2/search/image", pairs);
    auto answer = co_await kakao.client->fetch(std::move(request));
    if (!answer) {
        places_log.debug("카카오 사진 검색이 답하지 않았다", {{"error", answer.error()}});
        co_return std::vector<std::string>{};
    }
    // Any answer that is not a readable search result gives no pictures: 3xx and 1xx included.
    if (answer->status >= 400 && answer->status <= 599) co_return std::vector<std::string>{};
    auto parsed = json::parse(answer->body, json::ParseOptions{.max_depth = 128});
    if (!parsed) co_return std::vector<std::string>{};
    co_return picture_addresses(parsed->root);
}

// Does not fail: text that is missing becomes empty, and a distance or coordinate that cannot be
// read stays unset.
Place place_from_document(const json::Value& document) {
    Place place;
    place.name = text_member(document, "place_name");
    place.category = text_member(document, "category_name");
    place.address = text_member(document, "road_address_name");
    // The road address is preferred; this one fills in where a place has none.
    if (place.address.empty()) place.address = text_member(document, "address_name");
    place.phone = text_member(document, "phone");
    place.url = text_member(document, "place_url");
    place.distance_m = distance_of(document);
    place.lat = coordinate_of(document, "y");
    place.lng = coordinate_of(document, "x");
    return place;
}

// Keeps the first documents in the order received. As the keyword search asks for them by
// distance, the limit drops the farthest.
std::vector<Place> places_from_documents(std::span<const json::OwnedValue> documents, std::size_t limit) {
    std::vector<Place> places;
    for (std::size_t i = 0; i < documents.size() && i < limit; ++i)
        places.push_back(place_from_document(documents[i].value()));
    return places;
}

// On a strand: the picture searches at once, each list to its own place.
static asio::awaitable<void> pictures_of_places(KakaoClient& kakao, std::span<Place> places) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, kakao_image_search(kakao, std::string()), asio::deferred));
    // Deferred operations do not run when they are pushed; the group starts them all in
    // async_wait. They share one type, so a vector can hold them.
    std::vector<Op> ops;
    for (const Place& place : places) {
        std::string name = place.name;
        ops.push_back(asio::co_spawn(ex, kakao_image_search(kakao, std::move(name)), asio::deferred));
    }
    // The group hands the lists back in the order the searches were started.
    auto [order, failures, lists] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Holds what a search threw, not its ordinary failures, which arrive as empty lists. The first
    // exception in starting order is passed on before any list is stored.
    for (const auto& e : failures)
        if (e) std::rethrow_exception(e);
    // One search was pushed per place and in the same order, so the indexes match.
    for (std::size_t i = 0; i < places.size(); ++i) places[i].image_urls = std::move(lists[i]);
}

// Writes the lists into the caller's places through the span, so their storage must neither move
// nor end before this has finished.
asio::awaitable<void> place_pictures(KakaoClient& kakao, std::span<Place> places) {
    if (places.empty()) co_return;
    // The group starts its searches and hears them end on one strand: on a loop of several
    // threads a search that ends while the later ones are still being started would otherwise
    // finish the group under the starting thread's feet.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = pictures_of_places(kakao, places);
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Searches around center and returns it with the places found. No places at all is still a
// success, with an empty list; a blank query is an error and sends nothing.
asio::awaitable<Result<PlacesAnswer>> find_nearby_places(KakaoClient& kakao, std::string query, PlacePoint center,
                                                         std::optional<std::uint32_t> radius) {
    const std::string trimmed(hv::trim_unicode_space(query));
    if (trimmed.empty()) co_return fail("검색어가 비어 있다");
    // A radius of 50 becomes 100 and one of 50000 becomes 20000; none given means 1000.
    const std::uint32_t settled = radius ? std::clamp(*radius, min_radius, max_radius) : default_radius;

    HV_CO_TRY(documents, co_await kakao_keyword_search(kakao, trimmed, center, settled));
    // An empty search at 1000 is tried again at 3000. The widest retry is 4999 * 3 = 14997, so the
    // product stays under max_radius without another clamp. An error in the second search fails
    // the answer, although the first one had succeeded.
    if (documents->empty() && settled < widened_below) {
        documents = co_await kakao_keyword_search(kakao, trimmed, center, settled * 3);
        if (!documents) co_return fail(std::move(documents.error()));
    }

    std::vector<Place> results = places_from_documents(*documents, places_per_answer);
    // A view into results, which therefore must not grow or shrink until the pictures are in.
    const std::span<Place> first = std::span(results).first(std::min(results.size(), places_with_pictures));
    co_await place_pictures(kakao, first);

    // Copies of the addresses, since the places keep their own for the answer.
    std::vector<std::string> urls;
    for (const Place& place : results) urls.insert(urls.end(), place.image_urls.begin(), place.image_urls.end());
    // Recorded before the answer can reach a page, so no page holds a picture it may not ask for.
    kakao.shown_images->record_handed_out(urls);

    // The radius logged is the one first settled on, also when the wider retry found the places.
    places_log.info("카카오에서 장소를 찾았다", {{"results", results.size()}, {"radius", settled}});
    co_return PlacesAnswer{std::move(center), std::move(results)};
}

// Leaves out the coordinates, the place's page and its pictures, and shortens the category to its
// last part.
std::string places_for_tool(const PlacesAnswer& answer, std::size_t limit) {
    json::Writer w;
    w.begin_object();
    w.key("count");
    // The number of places found, not of those written: 10 results with a limit of 3 give a count
    // of 10 and three entries.
    w.uint(answer.results.size());
    w.key("results");
    w.begin_array();
    for (std::size_t i = 0; i < answer.results.size() && i < limit; ++i) {
        const Place& p = answer.results[i];
        w.begin_object();
        w.key("name");
        w.string(p.name);
        w.key("category");
        w.string(last_category(p.category));
        w.key("distance_m");
        // An unknown distance is written as null, so it cannot be taken for a distance of 0.
        if (p.distance_m)
            w.uint(*p.distance_m);
        else
            w.null();
        w.key("address");
        w.string(p.address);
        w.key("phone");
        w.string(p.phone);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace hv::kiosk::feeds
