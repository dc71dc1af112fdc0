// The routine checks as a pure function: which routines are offered with which previews, and the
// exact problem text of every one held back; the display texts of single changes; and when two
// check results are the same.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "hv/json/owned.hpp"
#include "hv/kiosk/iot/routines.hpp"

namespace hv::kiosk::iot {
namespace {

namespace json = hv::json;
using Table = std::unordered_map<std::string, PlaceDevice>;

PlaceDevice device(std::string name, std::string kind, std::string_view attributes = "null") {
    return PlaceDevice{std::move(name), std::move(kind), *json::OwnedValue::parse(attributes)};
}

const Table& place_table() {
    static const Table table = {
        {"ac1", device("에어컨", "AIR_CONDITIONER")},
        {"ac2", device("안방 에어컨", "AIR_CONDITIONER", R"({"minTemperature":20,"modes":["COOL","DRY"]})")},
        {"l1", device("거실 등", "LIGHT")},
        {"l2", device("복도 등", "LIGHT")},
        {"m1", device("무드등", "MOOD_LIGHT")},
        {"b1", device("블라인드", "BLIND")},
        {"dl", device("현관문", "DOOR_LOCK")},
        {"pc", device("PC", "PC")},
        {"nn", device(" \u3000", "LIGHT")},
    };
    return table;
}

// A DEVICE step; `order` below 0 leaves it out.
std::string device_step(std::string_view id, std::string_view device, std::string_view state, int order = -1) {
    const std::string ordered = order < 0 ? "" : fmt::format(R"(,"order":{})", order);
    return fmt::format(R"({{"id":"{}","type":"DEVICE","deviceId":"{}"{},"config":{{"state":{}}}}})", id, device,
                       ordered, state);
}
std::string call_step(std::string_view id, std::string_view routine, int order) {
    return fmt::format(R"({{"id":"{}","type":"ROUTINE","order":{},"config":{{"routineId":"{}"}}}})", id, order,
                       routine);
}
std::string notify_steps(int n, std::string_view prefix, int first_order) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += fmt::format(R"({}{{"id":"{}{}","type":"NOTIFY","order":{}}})", i ? "," : "", prefix, i, first_order + i);
    return out;
}
// A manual routine of P1, switched on unless `extra` (members put in front) says otherwise.
std::string routine(std::string_view id, std::string_view name, std::string_view actions, std::string_view extra = "") {
    const bool says_active = extra.find("\"isActive\"") != std::string_view::npos;
    return fmt::format(R"({{{}"id":"{}","name":"{}","placeId":"P1","isManual":true,{}"actions":[{}]}})", extra, id,
                       name, says_active ? "" : R"("isActive":true,)", actions);
}
std::string items_of(const std::vector<std::string>& routines) {
    std::string out = "[";
    for (std::size_t i = 0; i < routines.size(); ++i) out += (i ? "," : "") + routines[i];
    return out + "]";
}

const std::string light_on = device_step("s1", "l1", R"({"switch":"ON"})");

struct Case {
    const char* name;
    std::string items;
    std::vector<std::string> offered;  // ids in order
    std::vector<std::string> problems;
    std::uint64_t inactive = 0;
};

std::vector<Case> edge_cases() {
    std::vector<Case> cases;
    cases.push_back({"empty list", "[]", {}, {}});
    cases.push_back({"A and B call each other",
                     items_of({routine("A", "가", call_step("c", "B", 1)), routine("B", "나", call_step("c", "A", 1))}),
                     {},
                     {"가: 루틴이 돌고 돌아 자기를 다시 부른다", "나: 루틴이 돌고 돌아 자기를 다시 부른다"}});
    {
        // R1 calls R2 ... R6 calls R7: from R1 a chain of seven, from R2 one of six.
        std::vector<std::string> chain;
        for (int i = 1; i <= 6; ++i)
            chain.push_back(
                routine(fmt::format("R{}", i), fmt::format("사슬{}", i), call_step("c", fmt::format("R{}", i + 1), 1)));
        chain.push_back(routine("R7", "사슬7", light_on));
        cases.push_back({"a chain of seven",
                         items_of(chain),
                         {"R2", "R3", "R4", "R5", "R6", "R7"},
                         {"사슬1: 루틴 안의 루틴이 서버가 따라가는 깊이(5)보다 깊다"}});
    }
    cases.push_back({"49 actions pass, 50 do not",
                     items_of({routine("n49", "마흔아홉", notify_steps(48, "n", 1) + "," + light_on),
                               routine("n50", "쉰", notify_steps(49, "n", 1) + "," + light_on)}),
                     {"n49"},
                     {"쉰: 동작이 50개 이상이라 다 확인할 수 없다"}});
    {
        // 4 calls of 45 steps each, then 36 more of its own: the 201st step is its own 17th.
        std::vector<std::string> list;
        std::string top;
        for (int i = 0; i < 4; ++i) top += call_step(fmt::format("c{}", i), fmt::format("N{}", i), i) + ",";
        top += notify_steps(35, "t", 10) + "," + device_step("s", "l1", R"({"switch":"ON"})", 99);
        list.push_back(routine("T", "이백하나", top));
        for (int i = 0; i < 4; ++i)
            list.push_back(routine(fmt::format("N{}", i), fmt::format("속{}", i), notify_steps(45, "x", 1),
                                   R"("isActive":false,)"));
        cases.push_back({"the 201st action, through switched-off routines",
                         items_of(list),
                         {},
                         {"이백하나: 안에서 부르는 루틴까지 따라가 본 동작이 200개를 넘는다"},
                         4});
    }
    cases.push_back({"color.brightness as a dotted key",
                     items_of({routine("d", "점", device_step("s", "m1", R"({"color.brightness":50})")),
                               routine("n", "속", device_step("s", "m1", R"({"color":{"brightness":50}})"))}),
                     {"n"},
                     {"점: 무드등(MOOD_LIGHT)에 키오스크가 모르는 값(color.brightness)을 보낸다"}});
    cases.push_back(
        {"brightness with hsv",
         items_of({routine("h", "색",
                           device_step("s", "m1", R"({"switch":"ON","color":{"brightness":40,"hsv":[120,50,50]}})"))}),
         {},
         {"색: 무드등(MOOD_LIGHT)에 밝기나 색온도와 색상을 함께 보낸다. 어느 쪽이 남는지 기기마다 다르다"}});
    cases.push_back({"an air conditioner without switch",
                     items_of({routine("a", "냉방", device_step("s", "ac1", R"({"temperature":24})"))}),
                     {},
                     {"냉방: 에어컨(AIR_CONDITIONER)에 켤지 끌지를 정하지 않은 값을 보낸다. 켜져 있었는지에 따라 하는 "
                      "일이 달라진다"}});
    cases.push_back({"a half degree, and 19 under a lowest of 20",
                     items_of({routine("h", "반", device_step("s", "ac1", R"({"switch":"ON","temperature":24.5})")),
                               routine("m", "열아홉", device_step("s", "ac2", R"({"switch":"ON","temperature":19})")),
                               routine("w", "송풍", device_step("s", "ac2", R"({"switch":"ON","mode":"WIND"})")),
                               routine("k", "스물", device_step("s", "ac2", R"({"switch":"ON","temperature":20})"))}),
                     {"k"},
                     {"반: 에어컨(AIR_CONDITIONER)에 이 에어컨의 리모컨에 없는 값(24.5°C)을 보낸다",
                      "열아홉: 안방 에어컨(AIR_CONDITIONER)에 이 에어컨의 리모컨에 없는 값(19°C)을 보낸다",
                      "송풍: 안방 에어컨(AIR_CONDITIONER)에 이 에어컨의 리모컨에 없는 값(송풍)을 보낸다"}});
    cases.push_back({"a door lock and a PC",
                     items_of({routine("d", "문", device_step("s", "dl", R"({"switch":"ON"})")),
                               routine("p", "컴퓨터", device_step("s", "pc", R"({"switch":"ON"})"))}),
                     {},
                     {"문: 루틴으로 바꾸지 않는 기기(현관문 DOOR_LOCK)를 바꾼다",
                      "컴퓨터: 루틴으로 바꾸지 않는 기기(PC PC)를 바꾼다"}});
    cases.push_back({"one device twice with one value, also through a nested routine",
                     items_of({routine("t", "두번", light_on + "," + device_step("s2", "l1", R"({"switch":"ON"})")),
                               routine("n", "안에서", light_on + "," + call_step("c", "o", 5)),
                               routine("o", "다른", device_step("s", "l1", R"({"switch":"OFF"})"))}),
                     {"o"},
                     {"두번: 같은 기기(거실 등)를 여러 번 바꾼다. 끝에 어느 값이 남을지 알 수 없다",
                      "안에서: 같은 기기(거실 등)를 여러 번 바꾼다. 끝에 어느 값이 남을지 알 수 없다"}});
    cases.push_back({"a missing device after a repeat",
                     items_of({routine("m", "없는",
                                       device_step("s1", "l1", R"({"switch":"ON"})", 1) + "," +
                                           device_step("s2", "l1", R"({"switch":"ON"})", 2) + "," +
                                           device_step("s3", "zz", R"({"switch":"ON"})", 3))}),
                     {},
                     {"없는: 이 장소의 기기 목록에 없는 기기(zz)를 바꾼다"}});
    cases.push_back({"a device without a name",
                     items_of({routine("u", "이름", device_step("s", "nn", R"({"switch":"ON"})"))}),
                     {},
                     {"이름: 이름을 알 수 없는 기기(nn)를 바꾼다"}});
    cases.push_back({"favourites ordered 1, 2, without order, then plain",
                     items_of({routine("p1", "보통1", light_on),
                               routine("f2", "즐겨2", light_on, R"("isFavorite":true,"favoriteOrder":2,)"),
                               routine("fx", "즐겨", light_on, R"("isFavorite":true,)"),
                               routine("p2", "보통2", light_on, R"("isFavorite":false,"favoriteOrder":0,)"),
                               routine("f1", "즐겨1", light_on, R"("isFavorite":true,"favoriteOrder":1,)"),
                               routine("p3", "보통3", light_on, R"("favoriteOrder":-5,)")}),
                     {"f1", "f2", "fx", "p1", "p2", "p3"},
                     {}});
    cases.push_back(
        {"delays: null passes, 0 and none do not",
         items_of({routine("n", "널", light_on + R"(,{"id":"w","type":"DELAY","config":{"delay":null}})"),
                   routine("z", "영", light_on + R"(,{"id":"w","type":"DELAY","config":{"delay":0}})"),
                   routine("a", "없음", light_on + R"(,{"id":"w","type":"DELAY","config":{}})"),
                   routine("c", "설정없음", light_on + R"(,{"id":"w","type":"DELAY"})")}),
         {"n"},
         {"영: 기다림이 있다. 늦게 실행되는 동작은 서버가 그때 다시 읽어서, 보여 준 것과 같은지 확인할 수 없다",
          "없음: 기다림이 있다. 늦게 실행되는 동작은 서버가 그때 다시 읽어서, 보여 준 것과 같은지 확인할 수 "
          "없다",
          "설정없음: 기다림이 있다. 늦게 실행되는 동작은 서버가 그때 다시 읽어서, 보여 준 것과 같은지 확인할 "
          "수 없다"}});
    cases.push_back(
        {"notify steps",
         items_of({routine("o", "알림만", R"({"id":"n","type":"NOTIFY"})"),
                   routine("d", "기기알림", light_on + R"(,{"id":"n","type":"NOTIFY","deviceId":""})")}),
         {},
         {"알림만: 바꾸는 기기가 없다", "기기알림: 기기가 붙은 알림 동작이 있다. 서버는 그 기기를 제어한다"}});
    cases.push_back(
        {"steps the kiosk cannot state",
         items_of({routine("u", "모름", R"({"id":"x","type":"device","deviceId":"l1"})"),
                   routine("i", "아이디", R"({"type":"DEVICE","deviceId":"l1","config":{"state":{"switch":"ON"}}})"),
                   routine("e", "빈기기", R"({"id":"x","type":"DEVICE","deviceId":"","config":{"state":{}}})"),
                   routine("s", "상태", R"({"id":"x","type":"DEVICE","deviceId":"l1","config":{"state":[1]}})"),
                   routine("r", "부를것", R"({"id":"x","type":"ROUTINE","config":{}})"),
                   routine("t", "멈춤", device_step("s", "b1", R"({"transitionStatus":"DONE"})")),
                   routine("v", "값", device_step("s", "l1", R"({"switch":"on"})")),
                   routine("k", "키", device_step("s", "l1", R"({"brightness":50})"))}),
         {},
         {"모름: 모르는 종류의 동작이 있다", "아이디: ID 가 없는 동작이 있다",
          "빈기기: 기기가 정해지지 않은 동작이 있다", "상태: 기기에 무엇을 보낼지 정해지지 않은 동작이 있다",
          "부를것: 실행할 루틴이 정해지지 않은 동작이 있다", "멈춤: 블라인드(BLIND)에 무엇을 보낼지 정해지지 않았다",
          "값: 거실 등(LIGHT)에 읽지 못하는 값(switch)을 보낸다",
          "키: 거실 등(LIGHT)에 키오스크가 모르는 값(brightness)을 보낸다"}});
    cases.push_back(
        {"screening: unreadable, unknown place, other places, missing fields",
         items_of({R"({"name":"소수","favoriteOrder":1.5,"placeId":"P1","isManual":true})",
                   R"({"name":" ","type":3,"actions":[{"type":3}]})", R"({"id":"x","name":"어디","placeId":"P2"})",
                   R"({"id":"o","name":"남의","placeId":"P2","isManual":true})",
                   R"({"id":"a","name":"자동","placeId":"P1","isManual":false})",
                   R"({"id":" ","name":"아이디","placeId":"P1","isManual":true})",
                   R"({"id":"n","name":"","placeId":"P1","isManual":true})",
                   R"({"id":"c","name":"켜짐","placeId":"P1","isManual":true,"actions":[]})",
                   R"({"id":"d","name":"동작","placeId":"P1","isManual":true,"isActive":true})",
                   routine("ok", "좋은", light_on)}),
         {"ok"},
         {"소수: 해석하지 못했다(invalid type: floating point `1.5`, expected i64)",
          "(이름 없는 루틴): 해석하지 못했다(invalid type: integer `3`, expected string or map)",
          "어디: 어느 장소의 루틴인지, 수동 루틴인지 알 수 없다", "아이디: ID 가 없다", "(이름 없는 루틴): 이름이 없다",
          "켜짐: 켜 둔 루틴인지 알 수 없다", "동작: 동작 목록이 오지 않았다"}});
    cases.push_back(
        {"two routines with one id, one of them off, and a third that calls it",
         items_of({routine("same", "첫째", light_on), routine("same", "둘째", light_on, R"("isActive":false,)"),
                   routine("call", "셋째", call_step("c", "same", 1)),
                   routine("off", "꺼짐", light_on, R"("isActive":false,)")}),
         {},
         {"첫째: ID 가 같은 루틴이 또 있다", "둘째: ID 가 같은 루틴이 또 있다",
          "셋째: 안에서 부르는 루틴(same)이 이 장소의 수동 루틴이 아니다"},
         1});
    return cases;
}

TEST(BuildRoutineList, EdgeCasesGiveExactlyTheirProblems) {
    for (const Case& c : edge_cases()) {
        auto items = json::OwnedValue::parse(c.items);
        ASSERT_TRUE(items) << c.name << ": " << items.error().text();
        auto list = build_routine_list(*items, "P1", place_table());
        ASSERT_TRUE(list) << c.name << ": " << list.error().text();
        std::vector<std::string> offered;
        for (const Routine& r : list->routines) offered.push_back(r.id);
        EXPECT_EQ(offered, c.offered) << c.name;
        EXPECT_EQ(list->problems, c.problems) << c.name;
        EXPECT_EQ(list->inactive, c.inactive) << c.name;
    }
}

TEST(BuildRoutineList, AnAirConditionerSwitchedOffSaysWhatTheNextSwitchOnDoes) {
    auto items = json::OwnedValue::parse(
        items_of({routine("r1", "외출", device_step("s", "ac1", R"({"switch":"OFF","mode":"COOL","temperature":24})")),
                  routine("r2", "끄기만", device_step("s", "ac1", R"({"switch":"OFF"})")),
                  routine("r3", "켜기", device_step("s", "ac2", R"({"temperature":22,"fan":"TURBO","switch":"ON"})")),
                  routine("r4", "무드",
                          device_step("s", "m1", R"({"color":{"temperature":4000},"switch":"ON"})") + "," +
                              device_step("t", "b1", R"({"position":35,"transitionStatus":"PENDING"})"))}));
    auto list = build_routine_list(*items, "P1", place_table());
    ASSERT_TRUE(list);
    EXPECT_EQ(
        write_routines_json(list->routines),
        R"J([{"id":"r1","name":"외출","favorite":false,"devices":[{"id":"ac1","name":"에어컨","kind":"AIR_CONDITIONER","changes":[{"switch":false},{"mode":"COOL"},{"temperature":24.0}],"says":["끄기 (다음에 켜면 냉방, 24°C)"]}]},)J"
        R"J({"id":"r2","name":"끄기만","favorite":false,"devices":[{"id":"ac1","name":"에어컨","kind":"AIR_CONDITIONER","changes":[{"switch":false}],"says":["끄기"]}]},)J"
        R"J({"id":"r3","name":"켜기","favorite":false,"devices":[{"id":"ac2","name":"안방 에어컨","kind":"AIR_CONDITIONER","changes":[{"switch":true},{"temperature":22.0},{"fan":"TURBO"}],"says":["켜기","22°C","바람 터보"]}]},)J"
        R"J({"id":"r4","name":"무드","favorite":false,"devices":[{"id":"m1","name":"무드등","kind":"MOOD_LIGHT","changes":[{"switch":true},{"color_temperature":4000.0}],"says":["켜기","색온도 4000K"]},)J"
        R"J({"id":"b1","name":"블라인드","kind":"BLIND","changes":[{"position":35.0}],"says":["35% 닫힘"]}]}])J");
    EXPECT_TRUE(list->problems.empty());
}

TEST(BuildRoutineList, ItemsThatAreNoArrayAreRefused) {
    auto items = json::OwnedValue::parse(R"({"items":[]})");
    auto list = build_routine_list(*items, "P1", place_table());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "루틴 목록을 해석하지 못했다: invalid type: map, expected a sequence");
}

TEST(ChangeText, EveryChangeAsTheScreenShowsIt) {
    struct Row {
        Change change;
        const char* kind;
        const char* text;
    } rows[] = {
        {change::Switch{true}, "LIGHT", "켜기"},
        {change::Switch{false}, "LIGHT", "끄기"},
        {change::Mode{Mode::cool}, "AIR_CONDITIONER", "냉방"},
        {change::Mode{Mode::heat}, "AIR_CONDITIONER", "난방"},
        {change::Mode{Mode::dry}, "AIR_CONDITIONER", "제습"},
        {change::Mode{Mode::wind}, "AIR_CONDITIONER", "송풍"},
        {change::Temperature{18}, "AIR_CONDITIONER", "18°C"},
        {change::Temperature{24.5}, "AIR_CONDITIONER", "24.5°C"},
        {change::Fan{Fan::low}, "AIR_CONDITIONER", "바람 약"},
        {change::Fan{Fan::medium}, "AIR_CONDITIONER", "바람 중"},
        {change::Fan{Fan::high}, "AIR_CONDITIONER", "바람 강"},
        {change::Fan{Fan::turbo}, "AIR_CONDITIONER", "바람 터보"},
        {change::Position{0}, "BLIND", "열림"},
        {change::Position{35}, "BLIND", "35% 닫힘"},
        {change::Position{100}, "BLIND", "닫힘"},
        {change::Position{0}, "LOUVER", "닫힘"},
        {change::Position{35}, "LOUVER", "35% 열림"},
        {change::Position{100}, "LOUVER", "열림"},
        {change::Position{0}, "AWNING", "접힘"},
        {change::Position{35}, "AWNING", "35% 펼쳐짐"},
        {change::Position{100}, "AWNING", "펼쳐짐"},
        {change::Position{35}, "LIGHT", "위치 35%"},
        {change::Position{12.5}, "", "위치 12.5%"},
        {change::Brightness{80}, "MOOD_LIGHT", "밝기 80%"},
        {change::ColorTemperature{4000}, "MOOD_LIGHT", "색온도 4000K"},
        {change::Hsv{0, 100, 50}, "MOOD_LIGHT", "색상 H0 S100 V50"},
        {change::Hsv{120.5, 50, 100}, "MOOD_LIGHT", "색상 H120.5 S50 V100"},
    };
    for (const Row& r : rows) EXPECT_EQ(change_text(r.change, r.kind), r.text) << r.text;
}

TEST(RoutineListEquality, NumbersCompareAsNumbersAndEveryPartCounts) {
    const Touched ac{"ac1", "에어컨", "AIR_CONDITIONER", {change::Switch{false}, change::Temperature{24}}, {"끄기"}};
    const RoutineList a{{Routine{"r1", "외출", false, {ac}}}, {"x: 이름이 없다"}, 1};
    RoutineList b = a;
    EXPECT_EQ(a, b);
    // A preview read back from the page's 24 equals the built 24.0.
    auto returned = json::OwnedValue::parse(
        R"({"id":"ac1","name":"에어컨","kind":"AIR_CONDITIONER","changes":[{"switch":false},{"temperature":24}],"says":["끄기"]})");
    EXPECT_EQ(*read_touched(*returned), ac);
    b.routines[0].devices[0].changes[1] = change::Temperature{24.000000000000004};
    EXPECT_NE(a, b);
    b = a;
    b.routines[0].devices[0].changes[1] = change::Position{24};
    EXPECT_NE(a, b);
    b = a;
    b.routines[0].favorite = true;
    EXPECT_NE(a, b);
    b = a;
    b.problems.clear();
    EXPECT_NE(a, b);
    b = a;
    b.inactive = 0;
    EXPECT_NE(a, b);
    b = a;
    b.routines[0].devices[0].says[0] = "켜기";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hv::kiosk::iot
