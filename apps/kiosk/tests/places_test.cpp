// The nearby search against a stand-in Kakao service on loopback, through the page's commands:
// what is sent (exactly), what is answered, when a search is widened, which places get pictures
// and which pictures are then handed out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hv/json/reader.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/feeds/places.hpp"
#include "hv/kiosk/place_center.hpp"
#include "hv/log.hpp"
#include "hv/testing/http_stub.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/run.hpp"

namespace hv::kiosk::feeds {
namespace {

using hv::testing::HttpStub;

const std::string keyword_path = "/v2/local/search/keyword.json";
const std::string image_path = "/v2/search/image";

HttpStub::Answer json_answer(std::string body, unsigned status = 200, std::string reason = "OK") {
    HttpStub::Answer a;
    a.status = status;
    a.reason = std::move(reason);
    a.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    a.body = std::move(body);
    return a;
}

// `n` documents named 장소1, 장소2 ... at distances 10, 20 ...
std::string documents(int n) {
    // Coordinates and distances are texts here, as in the answers being imitated: document 1 has x
    // "127.01", y "37.51" and distance "10". The empty address_name leaves the road address as the
    // only one to show.
    std::string docs;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) docs += ",";
        docs += fmt::format(
            R"({{"place_name":"장소{0}","category_name":"음식점 > 카페","road_address_name":"서울 중구 {0}",)"
            R"("address_name":"","phone":"02-{0}","place_url":"http://place.map.kakao.com/{0}","x":"127.0{0}",)"
            R"("y":"37.5{0}","distance":"{1}"}})",
            i, i * 10);
    }
    return R"({"meta":{"total_count":)" + std::to_string(n) + R"(},"documents":[)" + docs + "]}";
}

// The name becomes part of each address, so a test can tell which scripted answer a picture came
// from. The thumbnail is the same everywhere and would stand out if it were chosen over image_url.
std::string pictures_of(std::string_view name, int n) {
    std::string docs;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) docs += ",";
        docs += fmt::format(
            R"({{"image_url":"https://img.example.test/{}/{}.jpg","thumbnail_url":"https://t.test/x"}})", name, i);
    }
    return R"({"documents":[)" + docs + "]}";
}

// Drives the search with a real client whose base address is the stub. As in any io_context
// fixture, io has to outlive shared, which holds its executor; the declaration order sees to that.
struct Places : ::testing::Test {
    HttpStub stub;
    boost::asio::io_context io;
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    CommandTable table = kiosk_commands();

    void SetUp() override { build(std::string("rest-key")); }

    // The client is given shared.shown_images, so the pictures it finds can be looked up there
    // afterwards. Calling this again swaps the client and keeps that record. A key of nullopt
    // still builds a client; the refusal comes when a search is made.
    void build(std::optional<std::string> key) {
        KakaoSettings settings;
        settings.base = stub.url();
        settings.client.policy = hv::http::ConnectPolicy::strict_but_loopback();
        auto kakao = build_kakao_client(shared.shown_images, std::move(key), std::move(settings));
        ASSERT_TRUE(kakao) << kakao.error().text();
        shared.kakao = *kakao;
    }

    // Goes the way the page does, by command name with JSON in and out. The restart lets one test
    // run several commands on the same io_context.
    CommandReply run(std::string name, std::string args) {
        io.restart();
        return hv::testing::run_task(io, table.run(shared, std::move(name), std::move(args)));
    }
    std::string error_of(std::string name, std::string args) {
        auto r = run(std::move(name), std::move(args));
        EXPECT_FALSE(r) << *r;
        return r ? std::string() : r.error().text();
    }
    // Skips the command layer: the caller can set the radius and gets structs back instead of
    // JSON. The centre is fixed at latitude 37.5, longitude 127, with no name.
    Result<PlacesAnswer> find(std::string query, std::optional<std::uint32_t> radius) {
        io.restart();
        return hv::testing::run_task(
            io, find_nearby_places(*shared.kakao, std::move(query), PlacePoint{"", 37.5, 127}, radius));
    }
    // Compares the path without its query string, so keyword and picture searches can be counted
    // apart whatever their parameters are.
    std::vector<HttpStub::Request> of_path(const std::string& path) {
        std::vector<HttpStub::Request> out;
        for (auto& r : stub.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

TEST_F(Places, FirstRequestIsExactlyTheKeywordSearchWithTheKey) {
    stub.script(keyword_path, json_answer(documents(1)));
    stub.script(image_path, json_answer(pictures_of("p", 1)));
    auto answer = run("places_search", R"({"query":"카페","lat":37.5,"lng":127.0})");
    ASSERT_TRUE(answer) << answer.error().text();
    const auto requests = of_path(keyword_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The query is the UTF-8 text percent-encoded, three bytes for each of the two syllables. x is
    // the longitude and y the latitude, the reverse of the argument order, and 127.0 is sent as
    // "127". Without a radius in the call, 1000 is used.
    EXPECT_EQ(requests[0].target,
              "/v2/local/search/keyword.json?query=%EC%B9%B4%ED%8E%98&x=127&y=37.5&radius=1000"
              "&sort=distance&size=15");
    EXPECT_EQ(requests[0].header("Authorization"), "KakaoAK rest-key");
    // header() gives one value, so the count is what rules out the key being sent twice.
    EXPECT_EQ(requests[0].count("Authorization"), 1u);
    const auto images = of_path(image_path);
    ASSERT_EQ(images.size(), 1u);
    // The picture search asks for the place name alone, here 장소1, without the user's query or the
    // address.
    EXPECT_EQ(images[0].target, "/v2/search/image?query=%EC%9E%A5%EC%86%8C1&size=10&sort=accuracy");
    EXPECT_EQ(images[0].header("Authorization"), "KakaoAK rest-key");
    // The texts of the document have become numbers: distance "10" is 10, x "127.01" is 127.01.
    // The centre is written as 127.0 here although the request had 127.
    EXPECT_EQ(*answer,
              R"({"center":{"name":"","lat":37.5,"lng":127.0},"results":[{"name":"장소1","category":"음식점 > 카페",)"
              R"("distance_m":10,"address":"서울 중구 1","phone":"02-1","url":"http://place.map.kakao.com/1",)"
              R"("lat":37.51,"lng":127.01,"image_urls":["https://img.example.test/p/1.jpg"]}]})");
    // Having been shown in an answer is what later lets remote_image fetch this address.
    EXPECT_TRUE(shared.shown_images->contains("https://img.example.test/p/1.jpg"));
}

TEST_F(Places, NothingWithinAThousandMetresIsAskedOnceMoreWithinThreeThousand) {
    stub.script(keyword_path, json_answer(R"({"documents":[]})"));
    hv::testing::LogCapture log;
    // The blanks around the word are trimmed before it is sent, as the encoded query of the second
    // request shows.
    auto answer = run("places_search", R"({"query":" 약국 ","lat":37.5,"lng":127})");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, R"({"center":{"name":"","lat":37.5,"lng":127.0},"results":[]})");
    const auto requests = stub.requests();
    // This counts all requests, not only keyword searches: with no place found, no picture search
    // is made. Both searches came back empty, and there is no third attempt.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target,
              "/v2/local/search/keyword.json?query=%EC%95%BD%EA%B5%AD&x=127&y=37.5&radius=3000&sort=distance&size=15");
    // The log names the radius the search began with, 1000, not the 3000 of the second request.
    EXPECT_EQ(log.count("INFO hv_kiosk::places: 카카오에서 장소를 찾았다 results=0 radius=1000"), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

TEST_F(Places, TwentyDocumentsGiveFifteenPlacesAndFivePictureSearches) {
    // More documents than places are kept, so the cut can be seen: 20 come in and the first 15
    // stay, in the order given.
    stub.script(keyword_path, json_answer(documents(20)));
    // Ten pictures for every search: a place keeps eight.
    stub.script(image_path, json_answer(pictures_of("any", 10)));
    auto answer = run("places_search", R"({"query":"카페","lat":37.5,"lng":127})");
    ASSERT_TRUE(answer) << answer.error().text();
    auto doc = hv::json::parse(*answer);
    ASSERT_TRUE(doc);
    const auto results = hv::json::find_member(doc->root, "results")->items();
    ASSERT_EQ(results.size(), 15u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(hv::json::find_member(results[i], "name")->as_string(), fmt::format("장소{}", i + 1));
        // The first five places have eight pictures each, cut from ten. The others still carry the
        // member, as an empty list.
        EXPECT_EQ(hv::json::find_member(results[i], "image_urls")->items().size(), i < 5 ? 8u : 0u) << i;
    }
    const auto images = of_path(image_path);
    ASSERT_EQ(images.size(), 5u);
    std::vector<std::string> targets;
    for (const auto& r : images) targets.push_back(r.target);
    // Both lists are sorted before they are compared, so the test does not depend on the order in
    // which the picture searches reach the stub.
    std::sort(targets.begin(), targets.end());
    std::vector<std::string> expected;
    // The encoder works on name and value pairs, so the name is encoded as "q" and substr(2) takes
    // the leading "q=" off again.
    for (int i = 1; i <= 5; ++i)
        expected.push_back(
            "/v2/search/image?query=" +
            hv::http::form_urlencoded(std::vector<std::pair<std::string, std::string>>{{"q", fmt::format("장소{}", i)}})
                .substr(2) +
            "&size=10&sort=accuracy");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(targets, expected);
    // One keyword search is enough: a first search that finds something is not widened.
    EXPECT_EQ(of_path(keyword_path).size(), 1u);
}

TEST_F(Places, EachPlaceGetsItsOwnPicturesWhateverOrderTheyComeIn) {
    stub.script(keyword_path, json_answer(documents(3)));
    std::vector<HttpStub::Answer> answers;
    // The stub answers in arrival order; the lists must still land on the place asked for.
    for (int i = 0; i < 3; ++i) answers.push_back(json_answer(pictures_of("same", 2)));
    stub.script(image_path, answers);
    auto answer = find("카페", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(answer->results.size(), 3u);
    // The three lists hold the same two addresses, so a picture already given to one place is not
    // withheld from the next.
    for (const auto& place : answer->results) EXPECT_EQ(place.image_urls.size(), 2u);
}

TEST_F(Places, PictureAddressesAreChosenAsTheServiceGivesThem) {
    stub.script(keyword_path, json_answer(documents(1)));
    stub.script(
        image_path,
        json_answer(R"({"documents":[{"image_url":"//cdn.test/a.jpg","thumbnail_url":"https://t.test/a.jpg"},)"
                    R"({"image_url":7,"thumbnail_url":"https://t.test/b.jpg"},{"thumbnail_url":"ftp://t.test/c"},)"
                    R"({"image_url":"HTTPS://x.test/d"},{"image_url":"http://x.test/e.jpg"},)"
                    R"({"image_url":"https://x.test/1"},{"image_url":"https://x.test/2"},)"
                    R"({"image_url":"https://x.test/3"},{"image_url":"https://x.test/4"},)"
                    R"({"image_url":"https://x.test/5"},{"image_url":"https://x.test/6"},)"
                    R"({"image_url":"https://x.test/7"}]})"));
    auto answer = find("카페", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(
        answer->results[0].image_urls,
        (std::vector<std::string>{"https://t.test/b.jpg", "http://x.test/e.jpg", "https://x.test/1", "https://x.test/2",
                                  "https://x.test/3", "https://x.test/4", "https://x.test/5", "https://x.test/6"}));
}

TEST_F(Places, AFailedPictureSearchCostsOnlyThatPlacesPictures) {
    stub.script(keyword_path, json_answer(documents(2)));
    // Two kinds of failure, an unreadable body and an error status. Which place meets which does
    // not matter, since both must end with no pictures while the search itself succeeds.
    stub.script(image_path, {json_answer("not json"), json_answer("{}", 500, "Internal Server Error")});
    auto answer = find("카페", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(answer->results.size(), 2u);
    EXPECT_TRUE(answer->results[0].image_urls.empty());
    EXPECT_TRUE(answer->results[1].image_urls.empty());
}

TEST_F(Places, RefusalsInTheirOwnWordsAndNoRequestWhereNoneIsDue) {
    stub.script(keyword_path, json_answer("abc", 401, "Unauthorized"));
    hv::testing::LogCapture log;
    // The start of the answer's body, here abc, is carried into the error, after the status and
    // reason.
    EXPECT_EQ(error_of("places_search", R"({"query":"카페","lat":37.5,"lng":127})"),
              "카카오가 장소 검색을 받지 않았다(401 Unauthorized): abc");
    EXPECT_EQ(log.count("WARN hv_kiosk: 주변을 찾지 못했다 reason=\"카카오가 장소 검색을 받지 않았다(401 "
                        "Unauthorized): abc\""),
              1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    // A refused search is neither repeated nor widened. The requests are cleared next so that the
    // final check covers the later refusals alone.
    EXPECT_EQ(stub.requests().size(), 1u);
    stub.clear_requests();

    // In the raw string \t is a JSON escape, so the command receives a tab. Blanks and tabs alone
    // count as an empty query.
    EXPECT_EQ(error_of("places_search", R"({"query":" \t ","lat":37.5,"lng":127})"), "검색어가 비어 있다");
    EXPECT_EQ(error_of("places_search", R"({"query":"카페"})"),
              "이 키오스크의 설치 장소에 좌표가 없어 주변을 찾을 수 없습니다.");
    // Half a pair is treated like none: the latitude is not combined with anything, and the search
    // falls back to the kiosk's own place, which has no coordinates here.
    EXPECT_EQ(error_of("places_search", R"({"query":"카페","lat":37.5})"),
              "이 키오스크의 설치 장소에 좌표가 없어 주변을 찾을 수 없습니다.");
    // The page must send real numbers. This is stricter than the coordinates of a place or a
    // document, where decimal texts are accepted.
    EXPECT_EQ(error_of("places_search", R"({"query":"카페","lat":"37.5","lng":127})"),
              "invalid args `lat` for command `places_search`: invalid type: string \"37.5\", expected f64");
    EXPECT_EQ(error_of("places_search", R"({"lat":37.5,"lng":127})"),
              "command places_search missing required key query");
    // A missing key is reported by the search, before any request, and not when the client is
    // built.
    build(std::nullopt);
    EXPECT_EQ(error_of("places_search", R"({"query":"카페","lat":37.5,"lng":127})"), "카카오 REST 키가 없다");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Places, AnAnswerThatIsNoJsonOrNoServiceAtAll) {
    // The status is 200 here, so the body gets as far as the parser and the error is about reading
    // it, not about a refusal.
    stub.script(keyword_path, json_answer("<html>"));
    const std::string e = error_of("places_search", R"({"query":"카페","lat":37.5,"lng":127})");
    EXPECT_TRUE(e.starts_with("카카오의 답을 해석하지 못했다: ")) << e;

    KakaoSettings settings;
    // A loopback port where nothing is expected to listen, so the connection itself fails. That
    // has its own wording, apart from an answer with an error status.
    settings.base = "http://127.0.0.1:1";
    settings.client.policy = hv::http::ConnectPolicy::strict_but_loopback();
    shared.kakao = *build_kakao_client(shared.shown_images, std::string("k"), std::move(settings));
    const std::string unreachable = error_of("places_search", R"({"query":"카페","lat":37.5,"lng":127})");
    EXPECT_TRUE(unreachable.starts_with("카카오에 닿지 않았다: ")) << unreachable;
}

TEST_F(Places, ARadiusIsHeldToItsBoundsAndANarrowOneWidenedOnce) {
    struct Case {
        std::optional<std::uint32_t> radius;
        std::vector<std::string> sent;
    };
    // The radius is first held to 100 to 20000, and one below 5000 that finds nothing is asked
    // again at three times its size. So 50 becomes 100 and then 300, and 4999 becomes 14997, while
    // 5000 and the capped 20000 are asked once. No radius counts as 1000.
    const Case cases[] = {
        {50, {"100", "300"}},
        {25000, {"20000"}},
        {4999, {"4999", "14997"}},
        {5000, {"5000"}},
        {std::nullopt, {"1000", "3000"}},
    };
    // An answer without a documents member counts as one with no places, so it leads to widening
    // and not to an error.
    stub.script(keyword_path, json_answer(R"({"meta":{}})"));
    for (const auto& c : cases) {
        stub.clear_requests();
        auto answer = find("카페", c.radius);
        ASSERT_TRUE(answer) << answer.error().text();
        std::vector<std::string> sent;
        for (const auto& r : stub.requests()) {
            // The 7 is the length of "radius=". The value ends at the next "&", which is there
            // because sort and size follow it.
            const auto at = r.target.find("radius=") + 7;
            sent.push_back(r.target.substr(at, r.target.find('&', at) - at));
        }
        EXPECT_EQ(sent, c.sent) << c.radius.value_or(0);
    }
}

TEST_F(Places, AFailedWideningFailsTheSearch) {
    // The answers are used in order, so the first search succeeds with nothing and the wider one
    // gets the 503. The empty first result is not returned in its place: the caller sees the
    // second search's error.
    stub.script(keyword_path, {json_answer(R"({"documents":[]})"), json_answer("no", 503, "Service Unavailable")});
    auto answer = find("카페", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "카카오가 장소 검색을 받지 않았다(503 Service Unavailable): no");
}

TEST_F(Places, ARecordOfMoreThanFourThousandStartsOverBeforeTheNewPictures) {
    std::vector<std::string> old;
    // One more than 4000. Recording them in a single call does not empty the record, as the size
    // check below shows; it is cleared when the next search hands out its pictures.
    for (int i = 0; i < 4001; ++i) old.push_back(fmt::format("https://old.test/{}", i));
    shared.shown_images->record_handed_out(old);
    ASSERT_EQ(shared.shown_images->size(), 4001u);
    stub.script(keyword_path, json_answer(documents(1)));
    stub.script(image_path, json_answer(pictures_of("new", 3)));
    ASSERT_TRUE(run("places_search", R"({"query":"카페","lat":37.5,"lng":127})"));
    // The clearing comes before the new addresses are added. The other way round they would be
    // lost as well, and without it the size would be 4004.
    EXPECT_EQ(shared.shown_images->size(), 3u);
    EXPECT_FALSE(shared.shown_images->contains("https://old.test/0"));
    EXPECT_TRUE(shared.shown_images->contains("https://img.example.test/new/3.jpg"));
}

// Having no place is an answer, not an error: the command succeeds with the JSON text null.
TEST_F(Places, KioskCenterIsNullWithoutAGrantedPlace) { EXPECT_EQ(run("kiosk_center", ""), CommandReply("null")); }

TEST(PlaceFromDocument, EachMemberAsTheRulesSay) {
    struct Case {
        const char* document;
        const char* place;
    };
    // Texts are trimmed, a blank road address gives way to address_name, and a member of the wrong
    // type reads as empty. A distance may be a number or a text of digits with an optional plus;
    // "-5", "12m", "" and 12.5 give null, and so does the text "4294967296", one past the 32-bit
    // range. Coordinates count as a pair: with y "north", a good x is dropped too.
    const Case cases[] = {
        {R"({"place_name":" 카페 ","road_address_name":"   ","address_name":" 서울 중구 1 ","distance":"123"})",
         R"({"name":"카페","category":"","distance_m":123,"address":"서울 중구 1","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"distance":" +123 ","x":"127.0276","y":" 37.5 "})",
         R"({"name":"","category":"","distance_m":123,"address":"","phone":"","url":"","lat":37.5,"lng":127.0276,"image_urls":[]})"},
        {R"({"distance":123,"x":127.0276,"y":"north"})",
         R"({"name":"","category":"","distance_m":123,"address":"","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"distance":"-5"})",
         R"({"name":"","category":"","distance_m":null,"address":"","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"distance":"12m"})",
         R"({"name":"","category":"","distance_m":null,"address":"","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"distance":""})",
         R"({"name":"","category":"","distance_m":null,"address":"","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"distance":12.5})",
         R"({"name":"","category":"","distance_m":null,"address":"","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"distance":"4294967296"})",
         R"({"name":"","category":"","distance_m":null,"address":"","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"distance":4294967296})",
         R"({"name":"","category":"","distance_m":0,"address":"","phone":"","url":"","lat":null,"lng":null,"image_urls":[]})"},
        {R"({"place_name":7,"phone":" 02-1 ","place_url":"http://p.test","category_name":"음식점 > 카페"})",
         R"({"name":"","category":"음식점 > 카페","distance_m":null,"address":"","phone":"02-1","url":"http://p.test","lat":null,"lng":null,"image_urls":[]})"},
    };
    for (const auto& c : cases) {
        auto doc = hv::json::parse(c.document);
        ASSERT_TRUE(doc) << c.document;
        Place place = place_from_document(doc->root);
        // Comparing the encoded text also fixes the order of the members and that missing values
        // are written as null, not left out.
        EXPECT_EQ(hv::json::encode(place), c.place) << c.document;
    }
}

TEST(PlacesForTool, CountsAllAndShowsTheFirstLimit) {
    PlacesAnswer answer;
    // The first two places carry the special cases: place 0 has a category of three levels with a
    // trailing blank and a distance of 0, and place 1 has no distance.
    for (int i = 0; i < 15; ++i)
        answer.results.push_back(Place{fmt::format("p{}", i),
                                       i == 0 ? "음식점 > 카페 > 커피전문점 " : "편의점",
                                       i == 1 ? std::nullopt : std::optional<std::uint32_t>(i),
                                       "주소",
                                       "02",
                                       "u",
                                       1.0,
                                       2.0,
                                       {"https://x"}});
    // Only the last level of the category is kept, trimmed, so 음식점 > 카페 > 커피전문점 becomes 커피전문점.
    // Distance 0 stays 0 while a missing one is null, and the url, coordinates and pictures are
    // left out. The count is 15 although five are shown.
    const std::string five = places_for_tool(answer, 5);
    EXPECT_TRUE(five.starts_with(
        R"({"count":15,"results":[{"name":"p0","category":"커피전문점","distance_m":0,"address":"주소","phone":"02"},{"name":"p1","category":"편의점","distance_m":null,)"))
        << five;
    auto doc = hv::json::parse(five);
    ASSERT_TRUE(doc);
    EXPECT_EQ(hv::json::find_member(doc->root, "results")->items().size(), 5u);
    // With fewer places than the limit, all of them are shown and the count equals their number.
    answer.results.resize(3);
    const std::string text = places_for_tool(answer, 5);
    auto three = hv::json::parse(text);
    EXPECT_EQ(hv::json::find_member(three->root, "count")->as_uint(), 3u);
    EXPECT_EQ(hv::json::find_member(three->root, "results")->items().size(), 3u);
}

TEST(QueryNumber, ShortestWithoutExponentOrFraction) {
    EXPECT_EQ(query_number(127.0), "127");
    EXPECT_EQ(query_number(37.5), "37.5");
    EXPECT_EQ(query_number(127.0276), "127.0276");
    EXPECT_EQ(query_number(-33.8688), "-33.8688");
    // The shortest form of this number would use an exponent, so it is written out in plain digits
    // instead.
    EXPECT_EQ(query_number(1e-7), "0.0000001");
    // All 17 digits are needed to get the same double back, so the text is not rounded to 0.3.
    EXPECT_EQ(query_number(0.1 + 0.2), "0.30000000000000004");
}

TEST(PlaceCoordinates, NumbersOrDecimalTextsWithinBounds) {
    struct Case {
        const char* place;
        std::optional<Coordinates> at;
    };
    // Both ends of the range are allowed, 90 and -180, and 90.0001 is not. A pair of zeros counts
    // as no position, though a latitude of 0 beside another longitude is fine. Texts may be padded
    // or use an exponent, so "3.75e1" is 37.5, but "nan" is refused. The 20-digit longitude is a
    // valid JSON number and fails on its range.
    const Case cases[] = {
        {R"({"latitude":" 37.5 ","longitude":127})", Coordinates{37.5, 127.0}},
        {R"({"latitude":0,"longitude":0})", std::nullopt},
        {R"({"latitude":0,"longitude":126.9})", Coordinates{0, 126.9}},
        {R"({"latitude":90,"longitude":1})", Coordinates{90, 1}},
        {R"({"latitude":90.0001,"longitude":1})", std::nullopt},
        {R"({"latitude":1,"longitude":-180})", Coordinates{1, -180}},
        {R"({"latitude":"north","longitude":1})", std::nullopt},
        {R"({"latitude":true,"longitude":1})", std::nullopt},
        {R"({"latitude":1})", std::nullopt},
        {R"({"latitude":"3.75e1","longitude":"-1.5E2"})", Coordinates{37.5, -150}},
        {R"({"latitude":"nan","longitude":1})", std::nullopt},
        {R"({"latitude":-37,"longitude":18446744073709551615})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto doc = hv::json::parse(c.place);
        ASSERT_TRUE(doc) << c.place;
        EXPECT_EQ(place_coordinates(doc->root), c.at) << c.place;
    }
    // Granted has its own overload; a default one holds no place and therefore gives no
    // coordinates.
    Granted none;
    EXPECT_EQ(place_coordinates(none), std::nullopt);
}

TEST(PlacePoint, TheNameOnlyWhenItIsAText) {
    auto named = hv::json::parse(R"({"id":"p1","name":"하나 아파트","latitude":37.5,"longitude":127})");
    EXPECT_EQ(write_place_point(place_point(named->root)), R"({"name":"하나 아파트","lat":37.5,"lng":127.0})");
    // A name of the wrong type costs only the name: the point is still given, with an empty one.
    // Whole numbers are written with ".0" here, unlike those in the request.
    auto unnamed = hv::json::parse(R"({"name":5,"latitude":"37","longitude":"127.5"})");
    EXPECT_EQ(write_place_point(place_point(unnamed->root)), R"({"name":"","lat":37.0,"lng":127.5})");
    // Without coordinates there is no point at all, so even a good name is not passed on.
    auto nowhere = hv::json::parse(R"({"name":"x"})");
    EXPECT_EQ(write_place_point(place_point(nowhere->root)), "null");
}

}  // namespace
}  // namespace hv::kiosk::feeds
