#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_tools_support.hpp"
#include "hv/kiosk/ai/tools.hpp"

namespace hv::kiosk::ai {
namespace {

namespace json = hv::json;
using testing::compact;
using testing::device_list;
using testing::parsed;

// The place's devices as the page hands them over: one of each kind of control the planner
// checks.
const char* place = R"([
  {"id":"light-1","name":"거실 조명","category":"LIGHT","state":"ON","controls":[
    {"key":"switch","ui":"enum","values":["ON","OFF"]},
    {"key":"color.brightness","label":"밝기","ui":"range","min":0,"max":100,"unit":"%"},
    {"key":"color.temperature","label":"색온도","ui":"range","min":2700,"max":6500,"unit":"K"}]},
  {"id":"blind-1","name":"블라인드","controls":[
    {"key":"position","ui":"range","min":0,"max":100,"unit":"%",
     "ends":{"min":{"name":"닫힘","said":["닫아","내려"]},"max":{"name":"열림","said":["열어"]}}},
    {"key":"angle","label":"각도","ui":"range","min":-90,"max":90}]},
  {"id":"light-3","name":"조명","category":"LIGHT","state":"ON","controls":[
    {"key":"switch","ui":"enum","values":["ON","OFF"]}]},
  {"id":"air-1","name":"공기청정기","readings":"PM2.5 12"},
  {"id":"boiler-1","name":"보일러","controls":[
    {"key":"level","ui":"range"},
    {"key":"limit","ui":"range","max":100},
    {"key":"power","ui":"toggle","values":["On","Off"]},
    {"key":"display","ui":"text"},
    {"key":"pick","ui":"enum"}]},
  {"id":"window-1","name":"창문","controls":[
    {"key":"tilt","ui":"range","min":0.2,"max":0.4},
    {"key":"open","ui":"range","max":10,"ends":{"min":{"name":"닫힘"},"max":{"name":"열림"}}}]}
])";

// The plans as the confirmation dialog lists them, with each summary after them; or the
// refusal.
std::string planned(std::string_view input, const std::vector<Device>& devices) {
    auto plans = plan_changes(parsed(input), devices);
    if (!plans) return "refused: " + plans.error();
    std::string out = compact(planned_list_json(*plans));
    for (const Planned& p : *plans) out += " | " + p.summary;
    return out;
}

std::string one(std::string_view device, std::string_view set) {
    return R"({"changes":[{"device":)" + std::string(device) + R"(,"set":)" + std::string(set) + "}]}";
}

TEST(PlanChanges, EdgeCases) {
    const auto devices = device_list(place);
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        // changes that are no list of changes
        {"{}", "refused: changes 가 비어 있다"},
        {"null", "refused: changes 가 비어 있다"},
        {R"({"changes":[]})", "refused: changes 가 비어 있다"},
        {R"({"changes":{"device":"d3","set":{"switch":"ON"}}})", "refused: changes 가 비어 있다"},
        // device numbers: exact after trimming
        {one(R"("D3")", R"({"switch":"ON"})"), "refused: D3 는 목록에 없는 기기다"},
        {one(R"("d03")", R"({"switch":"ON"})"), "refused: d03 는 목록에 없는 기기다"},
        {one(R"("d7")", R"({"switch":"ON"})"), "refused: d7 는 목록에 없는 기기다"},
        {one(R"("d0")", R"({"switch":"ON"})"), "refused: d0 는 목록에 없는 기기다"},
        {one("3", R"({"switch":"ON"})"), "refused:  는 목록에 없는 기기다"},
        {R"({"changes":[5]})", "refused:  는 목록에 없는 기기다"},
        {one(R"(" d3 ")", R"({"switch":"on"})"),
         R"([{"device_id":"light-3","name":"조명","args":{"switch":"ON"}}] | switch=ON)"},
        {one(R"("\u3000d3\n")", R"({"switch":"off"})"),
         R"([{"device_id":"light-3","name":"조명","args":{"switch":"OFF"}}] | switch=OFF)"},
        // devices and sets that cannot be changed
        {one(R"("d4")", R"({"switch":"ON"})"), "refused: d4(공기청정기) 는 AI 로 바꿀 수 없는 기기다"},
        {R"({"changes":[{"device":"d3"}]})", "refused: d3 의 set 이 비어 있다"},
        {one(R"(" d3")", "{}"), "refused: d3 의 set 이 비어 있다"},
        {one(R"("d3")", R"(["switch","ON"])"), "refused: d3 의 set 이 비어 있다"},
        {one(R"("d3")", R"({"dimmer":10})"), "refused: d3(조명) 에는 dimmer 항목이 없다"},
        {one(R"("d1")", R"({"brightness":10})"), "refused: d1(거실 조명) 에는 brightness 항목이 없다"},
        // enum and toggle texts: A to Z in any case, nothing trimmed, nothing but texts
        {one(R"("d3")", R"({"switch":"ON "})"), "refused: d3(조명) switch 는 ON, OFF 가운데 하나여야 한다"},
        {one(R"("d5")", R"({"power":"oN"})"),
         R"([{"device_id":"boiler-1","name":"보일러","args":{"power":"On"}}] | power=On)"},
        {one(R"("d5")", R"({"power":true})"), "refused: d5(보일러) power 는 On, Off 가운데 하나여야 한다"},
        {one(R"("d5")", R"({"pick":""})"), "refused: d5(보일러) pick 는  가운데 하나여야 한다"},
        {one(R"("d5")", R"({"display":"hi"})"), "refused: d5(보일러) display 는 AI 로 바꿀 수 없는 항목이다(text)"},
        // ranges: shown as 0~100 without bounds, yet checked without them
        {one(R"("d5")", R"({"level":150})"),
         R"([{"device_id":"boiler-1","name":"보일러","args":{"level":150}}] | level=150)"},
        {one(R"("d5")", R"({"limit":150})"), "refused: d5(보일러) limit 는 -9223372036854775808~100 사이여야 한다"},
        {one(R"("d5")", R"({"level":-0.5})"),
         R"([{"device_id":"boiler-1","name":"보일러","args":{"level":-1}}] | level=-1)"},
        {one(R"("d1")", R"({"color.brightness":"60.5"})"),
         R"([{"device_id":"light-1","name":"거실 조명","args":{"color":{"brightness":61}}}] | color.brightness=61)"},
        {one(R"("d1")", R"({"color.brightness":" +1e1 "})"),
         R"([{"device_id":"light-1","name":"거실 조명","args":{"color":{"brightness":10}}}] | color.brightness=10)"},
        {one(R"("d1")", R"({"color.brightness":99.6})"),
         R"([{"device_id":"light-1","name":"거실 조명","args":{"color":{"brightness":100}}}] | color.brightness=100)"},
        {one(R"("d1")", R"({"color.brightness":100.4})"),
         "refused: d1(거실 조명) color.brightness 는 0~100 사이여야 한다"},
        {one(R"("d1")", R"({"color.brightness":"밝게"})"), "refused: d1(거실 조명) color.brightness 는 숫자여야 한다"},
        {one(R"("d1")", R"({"color.brightness":"+-5"})"), "refused: d1(거실 조명) color.brightness 는 숫자여야 한다"},
        {one(R"("d1")", R"({"color.brightness":"0x10"})"), "refused: d1(거실 조명) color.brightness 는 숫자여야 한다"},
        {one(R"("d1")", R"({"color.brightness":null})"), "refused: d1(거실 조명) color.brightness 는 숫자여야 한다"},
        {one(R"("d1")", R"({"color.brightness":[50]})"), "refused: d1(거실 조명) color.brightness 는 숫자여야 한다"},
        {one(R"("d5")", R"({"level":"NaN"})"),
         "refused: d5(보일러) level 는 -9223372036854775808~9223372036854775807 사이여야 한다"},
        {one(R"("d5")", R"({"level":"-Infinity"})"),
         "refused: d5(보일러) level 는 -9223372036854775808~9223372036854775807 사이여야 한다"},
        {one(R"("d5")", R"({"level":"1e999"})"),
         "refused: d5(보일러) level 는 -9223372036854775808~9223372036854775807 사이여야 한다"},
        {one(R"("d5")", R"({"level":"1e-999"})"),
         R"([{"device_id":"boiler-1","name":"보일러","args":{"level":0}}] | level=0)"},
        {one(R"("d5")", R"({"level":1e300})"),
         R"([{"device_id":"boiler-1","name":"보일러","args":{"level":9223372036854775807}}] | level=9223372036854775807)"},
        // a rounded value that falls out of its range is refused like any other
        {one(R"("d6")", R"({"tilt":0.3})"), "refused: d6(창문) tilt 는 0.2~0.4 사이여야 한다"},
        // the words for the ends stand for the bounds
        {one(R"("d2")", R"({"position":" 닫아 "})"),
         R"([{"device_id":"blind-1","name":"블라인드","args":{"position":0}}] | position=0(닫힘))"},
        {one(R"("d2")", R"({"position":"열림"})"),
         R"([{"device_id":"blind-1","name":"블라인드","args":{"position":100}}] | position=100(열림))"},
        {one(R"("d2")", R"({"position":60})"),
         R"([{"device_id":"blind-1","name":"블라인드","args":{"position":60}}] | position=60(60% 열림))"},
        {one(R"("d2")", R"({"position":"반쯤"})"),
         "refused: d2(블라인드) position 는 숫자이거나 닫힘, 열림 가운데 하나여야 한다"},
        {one(R"("d2")", R"({"position":"Opened"})"),
         "refused: d2(블라인드) position 는 숫자이거나 닫힘, 열림 가운데 하나여야 한다"},
        {one(R"("d2")", R"({"position":false})"),
         "refused: d2(블라인드) position 는 숫자이거나 닫힘, 열림 가운데 하나여야 한다"},
        {one(R"("d2")", R"({"position":"101"})"), "refused: d2(블라인드) position 는 0~100 사이여야 한다"},
        {one(R"("d2")", R"({"angle":-91})"), "refused: d2(블라인드) angle 는 -90~90 사이여야 한다"},
        // an end whose bound is absent cannot be named
        {one(R"("d6")", R"({"open":"닫힘"})"), "refused: d6(창문) open 는 숫자이거나 닫힘, 열림 가운데 하나여야 한다"},
        {one(R"("d6")", R"({"open":"열림"})"),
         R"([{"device_id":"window-1","name":"창문","args":{"open":10}}] | open=10(열림))"},
        // one plan per device in list order, later values over earlier ones in their place
        {R"({"changes":[{"device":"d2","set":{"position":10}},{"device":"d1","set":{"switch":"off"}},)"
         R"({"device":"d2","set":{"angle":45,"position":20}}]})",
         R"([{"device_id":"light-1","name":"거실 조명","args":{"switch":"OFF"}},)"
         R"({"device_id":"blind-1","name":"블라인드","args":{"position":20,"angle":45}}])"
         " | switch=OFF | position=20(20% 열림), angle=45"},
        {one(R"("d1")", R"({"color.temperature":3000,"switch":"ON","color.brightness":60})"),
         R"([{"device_id":"light-1","name":"거실 조명","args":{"color":{"temperature":3000,"brightness":60},"switch":"ON"}}])"
         " | switch=ON, color.brightness=60, color.temperature=3000"},
        // the first failing key ends it all, whatever follows
        {R"({"changes":[{"device":"d3","set":{"switch":"ON"}},{"device":"d1","set":{"switch":"BLUE"}},)"
         R"({"device":"d2","set":{"position":10}}]})",
         "refused: d1(거실 조명) switch 는 ON, OFF 가운데 하나여야 한다"},
        {one(R"("d1")", R"({"switch":"ON","dimmer":1,"color.brightness":"x"})"),
         "refused: d1(거실 조명) 에는 dimmer 항목이 없다"},
    };
    for (const Case& c : cases) EXPECT_EQ(planned(c.input, devices), c.expected) << c.input;
}

TEST(PlanChanges, NoDevicesRefusesEveryChange) {
    EXPECT_EQ(planned(one(R"("d1")", R"({"switch":"ON"})"), {}), "refused: d1 는 목록에 없는 기기다");
    EXPECT_EQ(planned(one(R"(" d2 ")", R"({})"), {}), "refused: d2 는 목록에 없는 기기다");
}

TEST(SetByPath, DotsAreLevelsAndAMemberKeepsItsPlace) {
    auto args = json::OwnedValue::object();
    set_by_path(args, "switch", json::OwnedValue::string("ON"));
    set_by_path(args, "color.brightness", json::OwnedValue::uint(60));
    set_by_path(args, "color.temperature", json::OwnedValue::uint(3000));
    EXPECT_EQ(compact(args), R"({"switch":"ON","color":{"brightness":60,"temperature":3000}})");
    set_by_path(args, "switch", json::OwnedValue::string("OFF"));
    EXPECT_EQ(compact(args), R"({"switch":"OFF","color":{"brightness":60,"temperature":3000}})");
    // A plain value under "color" replaces the nested object, and the other way round.
    set_by_path(args, "color", json::OwnedValue::uint(5));
    EXPECT_EQ(compact(args), R"({"switch":"OFF","color":5})");
    set_by_path(args, "color.brightness", json::OwnedValue::uint(70));
    EXPECT_EQ(compact(args), R"({"switch":"OFF","color":{"brightness":70}})");
    set_by_path(args, "a.b.c.d.e.f.g.h.i.j", json::OwnedValue::boolean(true));
    set_by_path(args, "x..y", json::OwnedValue());
    EXPECT_EQ(compact(args), R"({"switch":"OFF","color":{"brightness":70},)"
                             R"("a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":{"j":true}}}}}}}}},"x":{"":{"y":null}}})");
}

TEST(ChangeSummary, OnlyTheControlsTheArgsReachInControlOrder) {
    const auto devices = device_list(place);
    EXPECT_EQ(change_summary(devices[0], parsed(R"({"color":{"temperature":3000},"switch":"ON"})")),
              "switch=ON, color.temperature=3000");
    EXPECT_EQ(change_summary(devices[0], parsed(R"({"color":5,"switch":true})")), "switch=true");
    EXPECT_EQ(change_summary(devices[0], parsed("{}")), "");
    EXPECT_EQ(change_summary(devices[1], parsed(R"({"angle":-10,"position":0})")), "position=0(닫힘), angle=-10");
    EXPECT_EQ(change_summary(devices[1], parsed(R"({"position":100})")), "position=100(열림)");
    EXPECT_EQ(change_summary(devices[1], parsed(R"({"position":60})")), "position=60(60% 열림)");
    EXPECT_EQ(change_summary(devices[1], parsed(R"({"position":"half"})")), "position=half");
    // Without a unit the value stands alone before the end's name.
    EXPECT_EQ(change_summary(devices[5], parsed(R"({"open":4.5})")), "open=4.5(4.5 열림)");
    EXPECT_EQ(planned_item_text(parsed(R"({"color":{"brightness":[1]}})"), devices[0].controls[1]),
              "color.brightness=[1]");
    EXPECT_EQ(planned_item_text(parsed(R"({"color":{}})"), devices[0].controls[1]), std::nullopt);
}

TEST(DeviceListPrompt, NoDevices) { EXPECT_EQ(device_list_prompt({}), "[이 공간의 기기] 없음"); }

TEST(DeviceListPrompt, ALinePerDeviceWithItsTextsAndControls) {
    const auto devices = device_list(place);
    const std::string prompt = device_list_prompt(devices);
    EXPECT_EQ(prompt,
              "[이 공간의 기기]"
              "\nd1 거실 조명 (LIGHT) 상태: ON | 바꿀 수 있는 것: switch(ON 또는 OFF), color.brightness[밝기](0~100%), "
              "color.temperature[색온도](2700~6500K)"
              "\nd2 블라인드 | 바꿀 수 있는 것: position(0~100%. 0=닫힘(닫아, 내려), 100=열림(열어). 숫자 대신 "
              "이름(닫힘, 열림)으로 써도 된다), angle[각도](-90~90)"
              "\nd3 조명 (LIGHT) 상태: ON | 바꿀 수 있는 것: switch(ON 또는 OFF)"
              "\nd4 공기청정기 측정: PM2.5 12 | AI 로 바꿀 수 없음"
              "\nd5 보일러 | 바꿀 수 있는 것: level(0~100), limit(0~100), power(On 또는 Off), display(), pick()"
              "\nd6 창문 | 바꿀 수 있는 것: tilt(0.2~0.4), open(0~10. 0=닫힘(), 10=열림(). 숫자 대신 이름(닫힘, "
              "열림)으로 써도 된다)");
}

TEST(DescribeControl, RangesAndChoices) {
    const auto devices = device_list(R"([{"id":"x","name":"x","controls":[
        {"key":"t","label":"온도","ui":"range","min":18.5,"max":30,"unit":"도"},
        {"key":"m","label":"모드","ui":"enum","values":["COOL","HEAT","DRY"]},
        {"key":"b","ui":"range","min":-1e20,"max":1e300}]}])");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(describe_control(devices[0].controls[0]), "t[온도](18.5~30도)");
    EXPECT_EQ(describe_control(devices[0].controls[1]), "m[모드](COOL 또는 HEAT 또는 DRY)");
    EXPECT_EQ(describe_control(devices[0].controls[2]), "b(-9223372036854775808~9223372036854775807)");
}

TEST(ConfirmPayload, ChangesAndARoutine) {
    const auto devices = device_list(place);
    auto plans = plan_changes(parsed(R"({"changes":[{"device":"d3","set":{"switch":"OFF"}},)"
                                     R"({"device":"d1","set":{"color.brightness":30}}]})"),
                              devices);
    ASSERT_TRUE(plans);
    EXPECT_EQ(compact(confirm_payload(*plans, 7)),
              R"({"id":7,"changes":[{"device_id":"light-1","name":"거실 조명","args":{"color":{"brightness":30}}},)"
              R"({"device_id":"light-3","name":"조명","args":{"switch":"OFF"}}]})");
    EXPECT_EQ(compact(confirm_payload(std::vector<Planned>{}, 0)), R"({"id":0,"changes":[]})");

    Routine routine{"r-1", "외출", true, {}};
    routine.devices.push_back(Touched{"light-1", "거실 조명", "LIGHT", {change::Switch{false}}, {"끄기"}});
    const std::string written = compact(write_routine(routine));
    EXPECT_TRUE(written.starts_with(R"({"id":"r-1","name":"외출","favorite":true,"devices":[)")) << written;
    EXPECT_EQ(compact(confirm_payload(routine, 8)), R"({"id":8,"routine":)" + written + R"(,"changes":[]})");
}

}  // namespace
}  // namespace hv::kiosk::ai
