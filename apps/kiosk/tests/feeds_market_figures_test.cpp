/*
 * Checks how the market's figures are read and written, with no network. JSON texts are parsed,
 * passed to parse_index or parse_rate, and the resulting figures are compared directly or put into
 * a MarketSnapshot. From the snapshot come the text for the page and the time until the next
 * refresh. A figure that can't be read becomes an empty optional and leaves its neighbours alone.
 * Index values are divided by 100 on the way in, the exchange rate is not.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hv/json/reader.hpp"
#include "hv/kiosk/feeds/market.hpp"

namespace hv::kiosk::feeds {
namespace {

// The one member of a parsed {"v": ...}.
std::optional<double> number_of(const std::string& json_value) {
    const std::string text = "{\"v\":" + json_value + "}";
    auto doc = hv::json::parse(text);
    EXPECT_TRUE(doc) << json_value;
    if (!doc) return std::nullopt;
    // json_number takes a pointer to a value, so the text is wrapped in an object and the member
    // looked up, much as a figure sits in a real answer.
    return json_number(hv::json::find_member(doc->root, "v"));
}

TEST(MarketFigures, JsonNumbers) {
    // Text numbers lose their commas wherever these stand, so "1,2,3" is 123, and surrounding
    // white space, including the no-break and the ideographic space. A space inside is refused.
    // Too small a number becomes 0.0, too large a one is no number. "inf", "NaN" and hexadecimal
    // are refused, though a C library's number reader would take them. The largest 64-bit integer
    // is compared as the nearest double.
    struct Case {
        std::string json;
        std::optional<double> number;
    } cases[] = {
        {"5", 5.0},
        {"-3", -3.0},
        {"1.25", 1.25},
        {"18446744073709551615", 18446744073709551615.0},
        {"\"1,385.50\"", 1385.5},
        {"\"-0.25\"", -0.25},
        {"\" +1.5 \"", 1.5},
        {"\"\\u00a01.5\\u3000\"", 1.5},
        {"\"1,2,3\"", 123.0},
        {"\"1e3\"", 1000.0},
        {"\"2.5E-1\"", 0.25},
        {"\".5\"", 0.5},
        {"\"5.\"", 5.0},
        {"\"1e-400\"", 0.0},
        {"\"1e999\"", std::nullopt},
        {"\"inf\"", std::nullopt},
        {"\"NaN\"", std::nullopt},
        {"\"0x10\"", std::nullopt},
        {"\"12abc\"", std::nullopt},
        {"\"1 000\"", std::nullopt},
        {"\"e5\"", std::nullopt},
        {"\"1e\"", std::nullopt},
        {"\"-\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\",\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(number_of(c.json), c.number) << c.json;
    // A null pointer is accepted and is no number.
    EXPECT_EQ(json_number(nullptr), std::nullopt);
}

// KOSPI's 256789 stands for 2567.89. KOSDAQ's value is no number and its "cr" is absent, so both
// its figures end up null. The market's state comes from the KOSPI record: KOSDAQ says OPEN, yet
// the snapshot below says closed.
constexpr std::string_view kIndexAnswer =
    R"({"resultCode":"success","result":{"pollingInterval":7000,"areas":[{"name":"SERVICE_INDEX","datas":[)"
    R"({"cd":"KOSPI","nm":"코스피","nv":256789,"cv":3170,"cr":"1.25","ms":"CLOSE"},)"
    R"({"cd":"KOSDAQ","nm":"코스닥","nv":"abc","ms":"OPEN"}]}]}})";
constexpr std::string_view kRateAnswer =
    R"({"isSuccess":true,"result":{"reutersCode":"FX_USDKRW","calcPrice":"1,385.50","fluctuationsRatio":"-0.25"}})";

TEST(MarketFigures, ThePortalsExampleGivesTheSnapshot) {
    auto index = hv::json::parse(kIndexAnswer);
    auto rate = hv::json::parse(kRateAnswer);
    ASSERT_TRUE(index && rate);
    const IndexFigures figures = parse_index(index->root);
    MarketSnapshot snapshot{.kospi = figures.kospi,
                            .kosdaq = figures.kosdaq,
                            .usd_krw = parse_rate(rate->root),
                            .market_open = figures.market_open};
    EXPECT_EQ(write_market_snapshot(snapshot),
              R"({"kospi":{"value":2567.89,"change_pct":1.25},"kosdaq":{"value":null,"change_pct":null},)"
              R"("usd_krw":{"value":1385.5,"change_pct":-0.25},"market_open":false})");
    // A market known to be closed is asked about again only after ten minutes.
    EXPECT_EQ(market_refresh(snapshot), std::chrono::seconds(600));
}

TEST(MarketFigures, EveryNumberKeepsAFraction) {
    // Whole numbers must keep ".0", and very large or small ones take an exponent of at least two
    // digits: 1e21 is written 1e+21, and -1e-7 is written -1e-07.
    const MarketSnapshot snapshot{.kospi = {.value = 2500.0, .change_pct = 0.0},
                                  .kosdaq = {.value = 1e21, .change_pct = -1e-7},
                                  .usd_krw = {.value = 1385.0, .change_pct = std::nullopt},
                                  .market_open = true};
    EXPECT_EQ(write_market_snapshot(snapshot),
              R"({"kospi":{"value":2500.0,"change_pct":0.0},"kosdaq":{"value":1e+21,"change_pct":-1e-07},)"
              R"("usd_krw":{"value":1385.0,"change_pct":null},"market_open":true})");
    // An untouched snapshot still writes its members, with null for the market's state as well.
    EXPECT_EQ(write_market_snapshot(MarketSnapshot{}),
              R"({"kospi":{"value":null,"change_pct":null},"kosdaq":{"value":null,"change_pct":null},)"
              R"("usd_krw":{"value":null,"change_pct":null},"market_open":null})");
}

IndexFigures index_of(std::string_view json) {
    auto doc = hv::json::parse(json);
    EXPECT_TRUE(doc) << json;
    return doc ? parse_index(doc->root) : IndexFigures{};
}

TEST(MarketFigures, IndexRecords) {
    // A text number is divided by 100 all the same.
    auto f = index_of(R"({"result":{"areas":[{"datas":[{"cd":"KOSPI","nv":"2,567.89","cr":-0.5,"ms":"OPEN"}]}]}})");
    // The comma is dropped first, then 2567.89 / 100 gives 25.6789.
    EXPECT_EQ(f.kospi, (MarketFigure{25.6789, -0.5}));
    EXPECT_EQ(f.market_open, true);

    // Without a KOSPI record the market's state is not reported: one minute's refresh.
    f = index_of(R"({"result":{"areas":[{"datas":[{"cd":"KOSDAQ","nv":85012,"cr":0.1}]}]}})");
    EXPECT_EQ(f.kosdaq, (MarketFigure{850.12, 0.1}));
    EXPECT_EQ(f.kospi, MarketFigure{});
    EXPECT_EQ(f.market_open, std::nullopt);
    EXPECT_EQ(
        market_refresh(MarketSnapshot{.kospi = {}, .kosdaq = f.kosdaq, .usd_krw = {}, .market_open = f.market_open}),
        std::chrono::seconds(60));

    // Codes and states compare exactly; a state that is no text is not reported.
    f = index_of(R"({"result":{"areas":[{"datas":[{"cd":"kospi","nv":1},{"cd":"KOSPI","nv":100,"ms":"open"}]}]}})");
    // The "kospi" record is passed over, so the value is 100 / 100 = 1.0 and not 0.01. The state
    // "open" is a text other than OPEN and therefore means closed, not unknown.
    EXPECT_EQ(f.kospi, (MarketFigure{1.0, std::nullopt}));
    EXPECT_EQ(f.market_open, false);
    f = index_of(R"({"result":{"areas":[{"datas":[{"cd":"KOSPI","nv":100,"ms":1}]}]}})");
    EXPECT_EQ(f.market_open, std::nullopt);

    // A later record of the same code wins, across areas too; records and areas of other shapes
    // are passed over.
    f = index_of(R"({"result":{"areas":[{"datas":[{"cd":"KOSPI","nv":100,"ms":"OPEN"},5,{"cd":7},{"nv":1}]},)"
                 R"({"datas":{}},3,{"datas":[{"cd":"KOSPI","nv":200}]}]}})");
    // The later record replaces the earlier one whole: 200 / 100 = 2.0, and the OPEN of the first
    // record does not survive, because the second has no "ms".
    EXPECT_EQ(f.kospi, (MarketFigure{2.0, std::nullopt}));
    EXPECT_EQ(f.market_open, std::nullopt);

    // A wrong shape at any of these levels, an object for areas, an array for result or for the
    // whole answer, gives empty figures and no error.
    EXPECT_EQ(index_of(R"({"result":{"areas":{}}})"), IndexFigures{});
    EXPECT_EQ(index_of(R"({"result":[]})"), IndexFigures{});
    EXPECT_EQ(index_of(R"([1,2])"), IndexFigures{});
}

TEST(MarketFigures, RateRecords) {
    auto rate_of = [](std::string_view json) {
        auto doc = hv::json::parse(json);
        EXPECT_TRUE(doc) << json;
        return doc ? parse_rate(doc->root) : MarketFigure{};
    };
    // The price is taken as it stands, with no division by 100, and an unreadable ratio does not
    // cost the price.
    EXPECT_EQ(rate_of(R"({"result":{"calcPrice":1385,"fluctuationsRatio":"x"}})"),
              (MarketFigure{1385.0, std::nullopt}));
    EXPECT_EQ(rate_of(R"({"result":null})"), MarketFigure{});
    EXPECT_EQ(rate_of(R"("text")"), MarketFigure{});
}

}  // namespace
}  // namespace hv::kiosk::feeds
