// The page's devices for the assistant, and its weather summary: each reader's edge cases.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hv/kiosk/records/devices.hpp"
#include "hv/kiosk/records/weather.hpp"
#include "records_support.hpp"

namespace hv::kiosk {
namespace {

using testing::outcome;
using testing::read_parsed;

// The expected failure texts carry no line or column, because these readers are given values that
// are already parsed.
struct Case {
    std::string text;
    std::string expected;
};

// Reduces a whole list to one string, "<ok>" or the first failure, so a single bad device or
// control fails every device in the list.
std::string devices(std::string_view text) {
    return outcome(read_parsed(text, [](const auto& v) { return read_device_list(v); }));
}

// Leaving a field out and sending null are different things here: category and controls may be
// absent but refuse null, while a control's unit and min accept it. Names match by exact case, so
// "Category":5 is an unknown member and its wrong type goes unnoticed. A repeated "id" is a
// failure, not last one wins.
TEST(DeviceList, ReadingTable) {
    const std::string ok = R"({"id":"d","name":"n"})";
    // Wraps one control in a device that is otherwise valid, so a failure in these rows can only
    // come from the control.
    const auto with_control = [](std::string_view c) {
        return R"([{"id":"d","name":"n","controls":[)" + std::string(c) + "]}]";
    };
    // In the array forms the length in a failure is the index of the first required field that is
    // missing, not always the array's own length. A control needs its key at index 0 and its ui at
    // index 2, while the label at index 1 may be absent, so ["k"] and ["k","l"] both report length
    // 2. A device needs only its first two elements. Too many elements is a separate failure that
    // gives the real count, such as 7 for a device or 9 for a control.
    const std::vector<Case> cases = {
        {"[]", "<ok>"},
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
        {"[" + ok + ",5]", "invalid type: integer `5`, expected struct Device"},
        {R"([{"id":"d"}])", "missing field `name`"},
        {R"([{"name":"n"}])", "missing field `id`"},
        {R"([{"id":"d","name":"n","id":"e"}])", "duplicate field `id`"},
        {R"([{"id":"d","name":"n","category":null}])", "invalid type: null, expected a string"},
        {R"([{"id":"d","name":"n","kind":"x","Category":5}])", "<ok>"},
        {R"([["d"]])", "invalid length 1, expected struct Device with 6 elements"},
        {R"([[]])", "invalid length 0, expected struct Device with 6 elements"},
        {R"([["d","n"]])", "<ok>"},
        {R"([["d","n","","","",[],7]])", "invalid length 7, expected fewer elements in array"},
        {R"([{"id":"d","name":"n","controls":null}])", "invalid type: null, expected a sequence"},
        {with_control("5"), "invalid type: integer `5`, expected struct Control"},
        {with_control(R"({"key":"switch","ui":"toggle","values":["on","off"],"kind":1})"), "<ok>"},
        {with_control(R"({"key":"switch"})"), "missing field `ui`"},
        {with_control(R"({"ui":"range"})"), "missing field `key`"},
        {with_control(R"(["k"])"), "invalid length 2, expected struct Control with 8 elements"},
        {with_control(R"(["k","l"])"), "invalid length 2, expected struct Control with 8 elements"},
        {with_control(R"(["k","l","range",[],0,1,null,null])"), "<ok>"},
        {with_control(R"(["k","l","range",[],0,1,null,null,null])"),
         "invalid length 9, expected fewer elements in array"},
        {with_control(R"({"key":"k","ui":"range","min":"0"})"), "invalid type: string \"0\", expected f64"},
        {with_control(R"({"key":"k","ui":"range","unit":null,"min":null})"), "<ok>"},
        {with_control(R"({"key":"k","ui":"range","unit":5})"), "invalid type: integer `5`, expected a string"},
        {with_control(R"({"key":"k","ui":"enum","values":"a"})"), "invalid type: string \"a\", expected a sequence"},
        {with_control(R"({"key":"k","ui":"enum","values":["a",1]})"), "invalid type: integer `1`, expected a string"},
        {with_control(R"({"key":"k","ui":"range","ends":5})"), "invalid type: integer `5`, expected struct Ends"},
        {with_control(R"({"key":"k","ui":"range","ends":{"min":{"name":"낮게"}}})"), "missing field `max`"},
        {with_control(R"({"key":"k","ui":"range","ends":{"min":"낮게","max":{"name":"높게"}}})"),
         "invalid type: string \"낮게\", expected struct End"},
        {with_control(R"({"key":"k","ui":"range","ends":[{"name":"a"}]})"),
         "invalid length 1, expected struct Ends with 2 elements"},
        {with_control(R"({"key":"k","ui":"range","ends":[["a"],["b",["c"]]]})"), "<ok>"},
        {with_control(R"({"key":"k","ui":"range","ends":[[],["b"]]})"),
         "invalid length 0, expected struct End with 2 elements"},
        {with_control(R"({"key":"k","ui":"range","ends":[["a",[],1],["b"]]})"),
         "invalid length 3, expected fewer elements in array"},
        {with_control(R"({"key":"k","ui":"range","ends":{"min":{"name":null},"max":{"name":"b"}}})"),
         "invalid type: null, expected a string"},
        {with_control(R"({"key":"k","ui":"range","ends":{"min":{"name":"a","said":[null]},"max":{"name":"b"}}})"),
         "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(devices(c.text), c.expected) << c.text;
}

// The table shows only whether a text is read; this test checks the values that come out,
// including those of fields that were left out.
TEST(DeviceList, FieldsAndDefaults) {
    // The raw strings join into one JSON text. Its ends mix both forms on purpose: min is an
    // object and max an array, and the two must give the same kind of value.
    auto list = read_parsed(
        R"([{"id":"d1","name":"거실 에어컨","controls":[{"key":"temperature","label":"온도","ui":"range",)"
        R"("min":18,"max":2.5,"unit":"도","ends":{"min":{"name":"낮게","said":["최저"]},"max":["높게"]}}]},)"
        R"({"id":"d1","name":" 두번째 ","category":"조명","state":"꺼짐","readings":"밝기 0"}])",
        [](const auto& v) { return read_device_list(v); });
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    const Device& a = (*list)[0];
    // The first device has no category, which gives it a default instead of a failure.
    EXPECT_EQ(a.category, "");
    ASSERT_EQ(a.controls.size(), 1u);
    const Control& c = a.controls[0];
    // The integer 18 is read as the double 18.0. The max of 2.5 lies below it and is still kept:
    // the reader does not compare the two.
    EXPECT_EQ(c.min, 18.0);
    EXPECT_EQ(c.max, 2.5);
    EXPECT_EQ(c.unit, "도");
    ASSERT_TRUE(c.ends);
    EXPECT_EQ(c.ends->min, (End{"낮게", {"최저"}}));
    // The array held only a name, so the list of said words is empty.
    EXPECT_EQ(c.ends->max, (End{"높게", {}}));
    const Device& b = (*list)[1];
    EXPECT_EQ(b.id, "d1");  // listed twice: two entries
    // Names keep their outer spaces; trimming, if wanted, is up to the caller.
    EXPECT_EQ(b.name, " 두번째 ");
    EXPECT_EQ(b.readings, "밝기 0");
    EXPECT_TRUE(b.controls.empty());
    // An absent min or unit stays unset, so a caller can tell "not given" from a real 0.
    auto lone = read_parsed(R"({"key":"k","ui":"range"})", [](const auto& v) { return read_control(v); });
    EXPECT_FALSE(lone->min);
    EXPECT_FALSE(lone->unit);
    // Each smaller reader can be called by itself and names its own struct when the value has the
    // wrong shape. The control list is the exception: it accepts the array, and the failure comes
    // from the element inside it.
    EXPECT_EQ(outcome(read_parsed("1", [](const auto& v) { return read_device(v); })),
              "invalid type: integer `1`, expected struct Device");
    EXPECT_EQ(outcome(read_parsed("[1]", [](const auto& v) { return read_control_list(v); })),
              "invalid type: integer `1`, expected struct Control");
    EXPECT_EQ(outcome(read_parsed("null", [](const auto& v) { return read_ends(v); })),
              "invalid type: null, expected struct Ends");
    EXPECT_EQ(outcome(read_parsed("true", [](const auto& v) { return read_end(v); })),
              "invalid type: boolean `true`, expected struct End");
}

// Same reduction as devices(), for a single weather record.
std::string weather(std::string_view text) {
    return outcome(read_parsed(text, [](const auto& v) { return read_weather(v); }));
}

// Only cond is required and must be a string; the other fields may be absent or null. Values are
// checked for type, not for sense, so a rain_prob of 150 passes. The hour is bounded only by its
// u8 type: 255 is read, 256 and -1 are refused as values, and 7.0 is refused as a type because it
// is not written as an integer.
TEST(WeatherRecord, ReadingTable) {
    const std::vector<Case> cases = {
        {R"({"cond":"비"})", "<ok>"},
        {R"({"cond":"비","temp":null,"air":null,"hour":null})", "<ok>"},
        {R"({"temp":20})", "missing field `cond`"},
        {R"({"cond":null})", "invalid type: null, expected a string"},
        {R"({"cond":"","temp":-40,"rain_prob":150})", "<ok>"},
        {R"({"cond":"맑음","rain_prob":"60"})", "invalid type: string \"60\", expected f64"},
        {R"({"cond":"맑음","air":3})", "invalid type: integer `3`, expected a string"},
        {R"({"cond":"맑음","uv":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"cond":"맑음","hour":255})", "<ok>"},
        {R"({"cond":"맑음","hour":256})", "invalid value: integer `256`, expected u8"},
        {R"({"cond":"맑음","hour":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"cond":"맑음","hour":7.0})", "invalid type: floating point `7.0`, expected u8"},
        {R"({"cond":"맑음","hour":"7"})", "invalid type: string \"7\", expected u8"},
        {R"({"cond":"맑음","Temp":"x","rainProb":[]})", "<ok>"},
        {R"(["비"])", "<ok>"},
        {R"(["안개", 3.5, 40, "나쁨", 2, 9])", "<ok>"},
        {R"([])", "invalid length 0, expected struct Weather with 6 elements"},
        {R"(["안개", 3.5, 40, "나쁨", 2, 9, 1])", "invalid length 7, expected fewer elements in array"},
        {R"("비")", "invalid type: string \"비\", expected struct Weather"},
        {"null", "invalid type: null, expected struct Weather"},
        {"5.5", "invalid type: floating point `5.5`, expected struct Weather"},
    };
    for (const auto& c : cases) EXPECT_EQ(weather(c.text), c.expected) << c.text;
}

TEST(WeatherRecord, Fields) {
    // Dereferences the result at once, so it is only for texts that must be readable.
    const auto read = [](std::string_view t) { return *read_parsed(t, [](const auto& v) { return read_weather(v); }); };
    EXPECT_EQ(read(R"({"cond":"비"})"), (Weather{"비", {}, {}, {}, {}, {}}));
    // A field held as a double takes 21 and 21.0 alike, unlike hour, which needs an integer.
    EXPECT_EQ(read(R"({"cond":"비","temp":21})").temp, 21.0);
    EXPECT_EQ(read(R"({"cond":"비","temp":21.0})").temp, 21.0);
    EXPECT_EQ(read(R"({"cond":"비","hour":23})").hour, 23);
    // The miscased name is skipped, so temp stays unset and nothing fails. A misspelt field is
    // therefore silent.
    EXPECT_EQ(read(R"({"cond":"비","Temp":5})").temp, std::nullopt);
    EXPECT_EQ(read(R"(["안개", 3.5, 40, "나쁨", 2, 9])"), (Weather{"안개", 3.5, 40.0, "나쁨", 2.0, 9}));
    // A short array leaves the fields after its last element unset; only the first element is
    // needed.
    EXPECT_EQ(read(R"(["안개", 3.5])"), (Weather{"안개", 3.5, {}, {}, {}, {}}));
}

// The match is a plain substring search, and one hit among the words is enough.
TEST(WeatherRecord, ContainsAny) {
    using W = std::vector<std::string_view>;
    // The text ends in "비", so it matches although it is a longer word of its own. A caller that
    // must tell the two apart has to test for the longer word first.
    EXPECT_TRUE(contains_any("진눈깨비", W{"비", "소나기"}));
    // Case counts; nothing is folded before comparing.
    EXPECT_FALSE(contains_any("Rain", W{"rain"}));
    // The search runs one way: the words are looked for in the text, never the text in the words.
    EXPECT_FALSE(contains_any("비", W{"눈", "진눈깨비"}));
    EXPECT_TRUE(contains_any("맑음", W{""}));
    EXPECT_TRUE(contains_any("", W{""}));
    EXPECT_FALSE(contains_any("", W{"비"}));
    // With no words to look for the answer is false, whatever the text is.
    EXPECT_FALSE(contains_any("맑음", W{}));
}

}  // namespace
}  // namespace hv::kiosk
