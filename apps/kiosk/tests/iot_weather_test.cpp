// The greeting's weather texts and the model's trimmed weather: every rule of the topic in its
// order, the number forms, the key's bands, and the tool result's cuts.
#include "hv/kiosk/iot/weather.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hv/json/owned.hpp"
#include "hv/json/writer.hpp"

// A weather is written with only the values a case gives; the rest are not given.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hv::kiosk::iot {
namespace {

using std::nullopt;

Weather cond(std::string c) { return Weather{.cond = std::move(c)}; }

TEST(WeatherAdvice, TheFirstRuleThatHoldsDecides) {
    struct Case {
        Weather weather;
        std::string label;
        std::string advice;
    };
    // Takes the weather by value, changes the copy and returns it, so a case with extra values
    // stays a single expression in the table.
    auto with = [](Weather w, auto&& f) {
        f(w);
        return w;
    };
    // The rows sit on both sides of the limits: a rain chance of 60 counts and 59.9 does not, UV 8
    // counts and 7.9 does not, 2 degrees is cold and 2.1 is not. A condition naming both thunder
    // and rain gets the thunder advice. The air grade must match exactly, so "나쁨 " with a trailing
    // space is ignored. When no rule holds, the label is the condition itself, with its spaces
    // kept.
    const Case cases[] = {
        {cond("진눈깨비"), "눈", "길이 미끄러우니 조심하라고 안내한다"},
        {cond("눈"), "눈", "길이 미끄러우니 조심하라고 안내한다"},
        {cond("뇌우 동반 비"), "뇌우", "바깥 활동을 잠시 미루라고 안내한다"},
        {with(cond("소나기"), [](Weather& w) { w.rain_prob = 80; }), "비", "우산을 챙기라고 안내한다"},
        {cond("비"), "비", "우산을 챙기라고 안내한다"},
        {with(cond("맑음"), [](Weather& w) { w.rain_prob = 60; }), "높은 강수확률", "우산을 미리 챙기라고 안내한다"},
        {with(cond("맑음"), [](Weather& w) { w.rain_prob = 59.9; }), "맑음", "가볍게 하루를 응원하는 인사를 건넨다"},
        {with(cond("맑음"), [](Weather& w) { w.air = "매우 나쁨"; }), "미세먼지 매우 나쁨",
         "외출할 때 마스크를 쓰라고 안내한다"},
        {with(cond("맑음"), [](Weather& w) { w.air = "나쁨"; }), "미세먼지 나쁨", "외출할 때 마스크를 쓰라고 안내한다"},
        {with(cond("맑음"), [](Weather& w) { w.air = "나쁨 "; }), "맑음", "가볍게 하루를 응원하는 인사를 건넨다"},
        {with(cond("맑음"), [](Weather& w) { w.air = "보통"; }), "맑음", "가볍게 하루를 응원하는 인사를 건넨다"},
        {with(cond("맑음"), [](Weather& w) { w.uv = 8; }), "강한 자외선", "자외선 차단을 챙기라고 안내한다"},
        {with(cond("맑음"), [](Weather& w) { w.uv = 7.9; }), "맑음", "가볍게 하루를 응원하는 인사를 건넨다"},
        {with(cond("맑음"), [](Weather& w) { w.temp = 31; }), "더위", "물을 자주 마시라고 안내한다"},
        {with(cond("맑음"), [](Weather& w) { w.temp = 2; }), "추위", "따뜻하게 입고 나가라고 안내한다"},
        {with(cond("맑음"), [](Weather& w) { w.temp = 2.1; }), "맑음", "가볍게 하루를 응원하는 인사를 건넨다"},
        {with(cond("안개"), [](Weather& w) { w.temp = 35; }), "더위", "물을 자주 마시라고 안내한다"},
        {cond("안개"), "안개", "앞이 잘 안 보이니 다닐 때 조심하라고 안내한다"},
        // Rain words come before the chance of rain, bad air before UV, UV before heat.
        {with(cond("비"), [](Weather& w) { w.air = "나쁨"; }), "비", "우산을 챙기라고 안내한다"},
        {with(cond("맑음"),
              [](Weather& w) {
                  w.air = "나쁨";
                  w.uv = 9;
              }),
         "미세먼지 나쁨", "외출할 때 마스크를 쓰라고 안내한다"},
        {with(cond("맑음"),
              [](Weather& w) {
                  w.uv = 9;
                  w.temp = 33;
              }),
         "강한 자외선", "자외선 차단을 챙기라고 안내한다"},
        {cond("  흐림 "), "  흐림 ", "가볍게 하루를 응원하는 인사를 건넨다"},
    };
    for (const Case& c : cases) {
        const Topic got = weather_advice(c.weather);
        EXPECT_EQ(got.label, c.label) << c.weather.cond;
        EXPECT_EQ(got.advice, c.advice) << c.weather.cond;
    }
}

TEST(WeatherBrief, GivenValuesOnlyRoundedToWholeNumbers) {
    const Weather full{.cond = "흐림", .temp = 23.4, .rain_prob = 10, .air = "좋음", .uv = 3, .hour = 14};
    const Topic topic = weather_advice(full);
    EXPECT_EQ(weather_brief(full, topic.label, topic.advice),
              "지금 날씨: 날씨 흐림, 기온 23도, 강수확률 10%, 미세먼지 좋음, 자외선지수 3, 지금 14시\n"
              "오늘의 주제: 흐림. 가볍게 하루를 응원하는 인사를 건넨다");
    // The band is the temperature over three, rounded: 23.4 / 3 = 7.8 gives 8. The block is the
    // hour over six, cut: 14 / 6 gives 2.
    EXPECT_EQ(greeting_weather_key(full, topic.label), "흐림|흐림|8|2");

    const Weather bare = cond("맑음");
    const Topic plain = weather_advice(bare);
    EXPECT_EQ(plain, (Topic{"맑음", "가볍게 하루를 응원하는 인사를 건넨다"}));
    EXPECT_EQ(weather_brief(bare, plain.label, plain.advice),
              "지금 날씨: 날씨 맑음\n오늘의 주제: 맑음. 가볍게 하루를 응원하는 인사를 건넨다");
    // A value that is not given leaves its place empty but keeps the separator, so the fields of a
    // key stay in position.
    EXPECT_EQ(greeting_weather_key(bare, plain.label), "맑음|맑음||");

    struct Case {
        Weather weather;
        std::string first_line;
    };
    // Halves round away from zero: 0.5 gives 1 and -2.5 gives -3, where rounding to even would
    // give 0 and -2. The sign survives in -0, and 1e20 is beyond a 64-bit integer but still prints
    // in full. Being given is what counts: an empty air text and hour 0 are printed, and hour 255
    // is not checked for range.
    const Case cases[] = {
        {{.cond = "흐림", .temp = -0.4}, "지금 날씨: 날씨 흐림, 기온 -0도"},
        {{.cond = "흐림", .temp = 0.5}, "지금 날씨: 날씨 흐림, 기온 1도"},
        {{.cond = "흐림", .temp = -2.5}, "지금 날씨: 날씨 흐림, 기온 -3도"},
        {{.cond = "흐림", .rain_prob = 99.5}, "지금 날씨: 날씨 흐림, 강수확률 100%"},
        {{.cond = "흐림", .uv = 7.49}, "지금 날씨: 날씨 흐림, 자외선지수 7"},
        {{.cond = "흐림", .air = ""}, "지금 날씨: 날씨 흐림, 미세먼지 "},
        {{.cond = "흐림", .hour = 0}, "지금 날씨: 날씨 흐림, 지금 0시"},
        {{.cond = "흐림", .hour = 255}, "지금 날씨: 날씨 흐림, 지금 255시"},
        {{.cond = "흐림", .temp = 1e20}, "지금 날씨: 날씨 흐림, 기온 100000000000000000000도"},
    };
    for (const Case& c : cases) {
        // The label and advice are printed as passed in and not worked out again from the weather,
        // so any two texts will do here.
        const std::string brief = weather_brief(c.weather, "L", "A");
        EXPECT_EQ(brief, c.first_line + "\n오늘의 주제: L. A");
    }
}

TEST(GreetingWeatherKey, ThreeDegreeBandsAndSixHourBlocks) {
    struct Case {
        std::optional<double> temp;
        std::optional<std::uint8_t> hour;
        std::string key;
    };
    // -1 and 1 fall into different bands although both round to zero, because -1 / 3 gives "-0"
    // and 1 / 3 gives "0". The hour is divided without rounding: 5 stays in block 0, 6 starts
    // block 1, and 255 / 6 = 42.5 gives 42.
    const Case cases[] = {
        {4.5, nullopt, "비|비|2|"},  // 1.5 rounds away from zero
        {-1, nullopt, "비|비|-0|"},   {1, nullopt, "비|비|0|"},    {-2, nullopt, "비|비|-1|"},
        {-4.5, nullopt, "비|비|-2|"}, {nullopt, 5, "비|비||0"},    {nullopt, 6, "비|비||1"},
        {nullopt, 23, "비|비||3"},    {nullopt, 255, "비|비||42"}, {30, 12, "비|비|10|2"},
    };
    for (const Case& c : cases) {
        const Weather w{.cond = "비", .temp = c.temp, .hour = c.hour};
        EXPECT_EQ(greeting_weather_key(w, weather_advice(w).label), c.key);
    }
    // Chance of rain, air and UV enter only through the label.
    Weather a{.cond = "맑음", .temp = 20, .rain_prob = 10, .uv = 1, .hour = 9};
    // Both start at 20 degrees and 9 o'clock, which gives band 7 (6.67 rounded) and block 1. The
    // values set next stay below the limits of their rules, so the label remains the condition and
    // the two keys are equal.
    Weather b = a;
    b.rain_prob = 50;
    b.uv = 7;
    b.air = "보통";
    EXPECT_EQ(greeting_weather_key(a, weather_advice(a).label), greeting_weather_key(b, weather_advice(b).label));
    // UV 8 reaches its limit, so the label changes and the key with it, while the band and the
    // block stay.
    b.uv = 8;
    EXPECT_EQ(greeting_weather_key(b, weather_advice(b).label), "강한 자외선|맑음|7|1");
}

// Returns the result as JSON text, so comparisons cover the order of members as well as their
// values. EXPECT_TRUE is used because ASSERT_TRUE cannot leave a function that returns a value.
std::string tool_result(std::string_view answer) {
    auto parsed = hv::json::OwnedValue::parse(answer);
    EXPECT_TRUE(parsed) << parsed.error().text();
    hv::json::Writer w;
    hv::json::write_value(w, weather_tool_result(*parsed));
    return w.take();
}

TEST(WeatherToolResult, KeepsTheListedMembersInOrder) {
    const std::string answer = R"({
      "location": {"label":"L","country":"KR","province":"P","city":"서울","district":"강남구","neighborhood":"역삼동",
                   "latitude":37.5,"longitude":127.0},
      "current": {"observedAt":"2026-12-27T14:00","status":"흐림","temp":3.5,"feelsLike":1,"humidity":40,"rain":0,
                  "snow":0,"windSpeed":2.1,"uvIndex":1,"pm10":30,"pm2_5":12},
      "hourly": [{"dateTime":"15:00","status":"흐림","temp":3,"pop":10,"rain":0,"snow":0,"humidity":41}],
      "daily": [{"date":"2026-12-27","tempMin":-2,"tempMax":5,"amStatus":"맑음","amPop":0,"pmStatus":"흐림","pmPop":20,
                 "sunrise":"07:45","sunset":"17:20"}],
      "pollutionCurrent": {"measuredAt":"14:00","stationName":"S","pm10":30,"pm10Grade":"좋음","pm25":null,
                           "pm25Grade":"보통","overallGrade":"보통"}
    })";
    // The order is the result's own and not that of the answer: `uvIndex` comes before
    // `windSpeed`, and `pollutionCurrent` becomes `pollution` and moves ahead of `hourly`. Of the
    // eight location members three remain. The null `pm25` is left out, while a zero such as
    // `amPop` stays.
    EXPECT_EQ(tool_result(answer),
              R"({"location":{"city":"서울","district":"강남구","neighborhood":"역삼동"},)"
              R"("current":{"observedAt":"2026-12-27T14:00","status":"흐림","temp":3.5,"feelsLike":1,"humidity":40,)"
              R"("uvIndex":1,"windSpeed":2.1,"pm10":30,"pm2_5":12},)"
              R"("pollution":{"pm10":30,"pm10Grade":"좋음","pm25Grade":"보통","overallGrade":"보통"},)"
              R"("hourly":[{"dateTime":"15:00","status":"흐림","temp":3,"pop":10}],)"
              R"("daily":[{"date":"2026-12-27","tempMin":-2,"tempMax":5,"amStatus":"맑음","amPop":0,"pmStatus":"흐림",)"
              R"("pmPop":20}]})");
}

TEST(WeatherToolResult, MissingAndOddSectionsShrinkIt) {
    std::string hourly = "[";
    // Each row carries its own index, so the comparison shows which rows were kept and not just
    // how many: of 0 to 29 the first twelve, 0 to 11, remain.
    for (int i = 0; i < 30; ++i) hourly += fmt::format("{}{{\"pop\":{}}}", i ? "," : "", i);
    hourly += "]";
    std::string twelve = "[";
    for (int i = 0; i < 12; ++i) twelve += fmt::format("{}{{\"pop\":{}}}", i ? "," : "", i);
    twelve += "]";
    // A daily entry that is no object becomes an empty one and keeps its place, so the days after
    // it do not shift. The value of a kept member is passed on whole, nested arrays and objects
    // included.
    EXPECT_EQ(tool_result(R"({"hourly":)" + hourly + R"(,"daily":[{"date":1},5,{"tempMax":[1,{"a":2}]}]})"),
              R"({"location":{},"current":{},"pollution":{},"hourly":)" + twelve +
                  R"(,"daily":[{"date":1},{},{"tempMax":[1,{"a":2}]}]})");
    // A section of the wrong kind counts as empty: null gives {} for the location, and an object
    // or a text gives [] for the lists. Inside a section the kind of a value is not checked, so a
    // text as `temp` passes through.
    EXPECT_EQ(tool_result(R"({"location":null,"current":{"status":"맑음","temp":"영하"},"hourly":{},"daily":"x"})"),
              R"({"location":{},"current":{"status":"맑음","temp":"영하"},"pollution":{},"hourly":[],"daily":[]})");
    // An answer that is no object at all gives the same fixed frame, so the reader of the result
    // finds the five sections in every case.
    for (std::string_view odd : {"null", "[]", "5", R"("weather")"})
        EXPECT_EQ(tool_result(odd), R"({"location":{},"current":{},"pollution":{},"hourly":[],"daily":[]})") << odd;
}

}  // namespace
}  // namespace hv::kiosk::iot
