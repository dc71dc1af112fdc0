// Routines as the service sends them and as the screen previews them: each reader's edge
// cases with their exact texts, and previews written and read back.
#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "hv/kiosk/records/routine_preview.hpp"
#include "hv/kiosk/records/routine_wire.hpp"
#include "records_support.hpp"

namespace hv::kiosk {
namespace {

using testing::outcome;
using testing::read_parsed;

struct Case {
    std::string text;
    std::string expected;  // "<ok>" or the failure's text
};

// Reads one routine as the service sends it and keeps only "<ok>" or the failure text.
std::string wire(std::string_view text) {
    return outcome(read_parsed(text, [](const auto& v) { return read_wire(v); }));
}

// Every field of the routine itself may be absent, so {} and [] are both valid while null is not.
// An action is stricter, because it must have a type. In array form the type sits at index 1 after
// an optional id, which is why ["a1"] and [] both report length 1. One bad action fails the whole
// routine, as the row ending in 5 shows.
TEST(RoutineWire, ReadingTable) {
    // The favoriteOrder rows follow how a number is held once parsed. 9223372036854775807 is 2^63
    // - 1 and fits i64. One more is still an integer, so it fails as a value out of range.
    // 18446744073709551616 is 2^64, too large for any 64-bit integer, so it is held as a double
    // and fails as a wrong type. 2.0 and 1e2 are doubles as well and are refused although they are
    // whole numbers.
    const std::vector<Case> cases = {
        {"{}", "<ok>"},
        {"[]", "<ok>"},
        {"null", "invalid type: null, expected struct Wire"},
        {R"("r")", "invalid type: string \"r\", expected struct Wire"},
        {R"([null,null,null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
        {R"({"favoriteOrder":2.0})", "invalid type: floating point `2.0`, expected i64"},
        {R"({"favoriteOrder":"2"})", "invalid type: string \"2\", expected i64"},
        {R"({"favoriteOrder":-3})", "<ok>"},
        {R"({"favoriteOrder":9223372036854775807})", "<ok>"},
        {R"({"favoriteOrder":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"favoriteOrder":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected i64"},
        {R"({"favoriteOrder":1e2})", "invalid type: floating point `100.0`, expected i64"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"isManual":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"isManual":null,"IsManual":5})", "<ok>"},
        {R"({"actions":{}})", "invalid type: map, expected a sequence"},
        {R"({"actions":[{"id":"a1"}]})", "missing field `type`"},
        {R"({"actions":[[null,"DEVICE"]]})", "<ok>"},
        {R"({"actions":[["a1"]]})", "invalid length 1, expected struct WireAction with 5 elements"},
        {R"({"actions":[[]]})", "invalid length 1, expected struct WireAction with 5 elements"},
        {R"({"actions":[null]})", "invalid type: null, expected struct WireAction"},
        {R"({"actions":[{"type":null}]})", "invalid type: null, expected string or map"},
        {R"({"actions":[{"type":1}]})", "invalid type: integer `1`, expected string or map"},
        {R"({"actions":[{"type":[]}]})", "invalid type: sequence, expected string or map"},
        {R"({"actions":[{"type":{}}]})", "invalid value: map, expected map with a single key"},
        {R"({"actions":[{"type":{"DEVICE":null,"DELAY":null}}]})",
         "invalid value: map, expected map with a single key"},
        {R"({"actions":[{"type":{"DEVICE":null}}]})", "<ok>"},
        {R"({"actions":[{"type":{"DEVICE":1}}]})", "invalid type: integer `1`, expected unit"},
        {R"({"actions":[{"type":"DELAY","order":1.5}]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"actions":[{"type":"DELAY","config":5}]})", "invalid type: integer `5`, expected struct WireConfig"},
        {R"({"actions":[{"type":"DELAY","config":[null,null,null,null]}]})",
         "invalid length 4, expected fewer elements in array"},
        {R"({"actions":[{"type":"ROUTINE","config":{"routineId":7}}]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"actions":[{"type":"DEVICE","deviceId":"d","order":1,"config":{"state":{"switch":"on"}}},5]})",
         "invalid type: integer `5`, expected struct WireAction"},
        {R"([1])", "invalid type: integer `1`, expected a string"},
    };
    // The text is added to the message because all rows share this line, and a failing row would
    // otherwise be hard to find.
    for (const auto& c : cases) EXPECT_EQ(wire(c.text), c.expected) << c.text;
}

// Checks that values come through unchanged, and which nulls are remembered and which are dropped.
TEST(RoutineWire, FieldsAsGiven) {
    // The eight actions cover a full device action, three kinds that are not recognised, a delay
    // that is null and one that is absent, a routine reference, and an action written as an array
    // with its config as an array too.
    auto w = read_parsed(R"({"id":" r1 ","name":"외출","placeId":"p","isManual":true,"isActive":false,)"
                         R"("isFavorite":null,"favoriteOrder":-3,"Name":"x","actions":[)"
                         R"({"id":"a","type":"DEVICE","deviceId":"d1","order":2,"config":{"state":{"b":1,"a":[2]}}},)"
                         R"({"type":"device"},{"type":""},{"type":"UNKNOWN"},)"
                         R"({"type":"DELAY","config":{"delay":null}},{"type":"DELAY","config":{}},)"
                         R"({"type":"ROUTINE","config":{"state":null,"routineId":"r2"}},)"
                         R"(["b","NOTIFY","d2",null,[{"x":1},{"m":5}]]]})",
                         [](const auto& v) { return read_wire(v); });
    ASSERT_TRUE(w) << w.error().text();
    // The id keeps its spaces, so comparing it with a trimmed id would not match.
    EXPECT_EQ(w->id, " r1 ");
    EXPECT_EQ(w->name, "외출");
    EXPECT_EQ(w->place_id, "p");
    EXPECT_EQ(w->is_manual, true);
    EXPECT_EQ(w->is_active, false);
    // Null reads as unset, which is not the same as false: isActive just above was sent as false
    // and holds false.
    EXPECT_FALSE(w->is_favorite);
    EXPECT_EQ(w->favorite_order, -3);
    ASSERT_TRUE(w->actions);
    const auto& a = *w->actions;
    // All eight are still here: an action of an unrecognised kind is kept and marked unknown, not
    // dropped, so positions match the service's list.
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0].type, ActionKind::device);
    EXPECT_EQ(a[0].device_id, "d1");
    EXPECT_EQ(a[0].order, 2);
    // The state is kept as JSON with its own member order, b before a, and is not sorted.
    EXPECT_EQ(hv::json::encode(a[0].config->state), R"({"b":1,"a":[2]})");
    // Kind names match by exact case, so "device" is not DEVICE. An unrecognised string gives
    // unknown and no failure; only a value of the wrong shape fails.
    EXPECT_EQ(a[1].type, ActionKind::unknown);
    EXPECT_EQ(a[2].type, ActionKind::unknown);
    EXPECT_EQ(a[3].type, ActionKind::unknown);
    // For delay, null and absent are told apart: {"delay":null} gives a set value holding JSON
    // null, and {} gives nothing. State does not work this way, and its null below reads as unset.
    // Code that uses delay must therefore test for null as well as for presence.
    ASSERT_TRUE(a[4].config->delay);
    EXPECT_TRUE(a[4].config->delay->is_null());
    EXPECT_FALSE(a[5].config->delay);
    EXPECT_FALSE(a[6].config->state);
    EXPECT_EQ(a[6].config->routine_id, "r2");
    EXPECT_EQ(a[7].type, ActionKind::notify);
    // In the array form of the config the first element is the state and the second the delay; the
    // routine id was left off the end.
    EXPECT_EQ(hv::json::encode(a[7].config->state), R"({"x":1})");
    EXPECT_EQ(hv::json::encode(a[7].config->delay), R"({"m":5})");

    // Null actions mean no list was given, while [] is a list with nothing in it. The two must
    // stay distinct.
    auto none = read_parsed(R"({"actions":null})", [](const auto& v) { return read_wire(v); });
    auto empty = read_parsed(R"({"actions":[]})", [](const auto& v) { return read_wire(v); });
    EXPECT_FALSE(none->actions);
    ASSERT_TRUE(empty->actions);
    EXPECT_TRUE(empty->actions->empty());
    EXPECT_EQ(*read_parsed("{}", [](const auto& v) { return read_wire(v); }), Wire{});
}

// A list is split first and each element is read separately, so the broken second routine does not
// take its neighbours down with it.
TEST(RoutineWire, EachElementOnItsOwn) {
    auto doc = hv::json::OwnedValue::parse(
        R"({"routineList":{"items":[{"id":"r1"},{"id":"r2","actions":[{"id":"x"}]},{"id":"r3","id":"r3b"}]}})");
    ASSERT_TRUE(doc);
    const hv::json::Value* items = doc->pointer("/routineList/items");
    ASSERT_TRUE(items);
    const auto elements = read_routine_wires(*items);
    // Splitting does not validate: the element with the bad action is counted too, and fails only
    // when read_wire gets it.
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(read_wire(elements[0])->id, "r1");
    EXPECT_EQ(outcome(read_wire(elements[1])), "missing field `type`");
    // A member named twice in the service's text was already one member: the last.
    EXPECT_EQ(read_wire(elements[2])->id, "r3b");
}

// These readers are normally reached through read_wire; here each is called directly.
TEST(RoutineWire, ConfigAndKindReaders) {
    const auto config = [](std::string_view t) {
        return outcome(read_parsed(t, [](const auto& v) { return read_wire_config(v); }));
    };
    // A null config is a valid answer meaning there is none, so the reader's result holds an
    // optional.
    EXPECT_EQ(config("null"), "<ok>");
    // The presence flag is wrapped in a Result of its own so that the star unwraps to that flag.
    // Without it the check would only see that reading succeeded, which the line above already
    // covers.
    EXPECT_FALSE(*read_parsed("null", [](const auto& v) { return Result<bool>(read_wire_config(v)->has_value()); }));
    EXPECT_EQ(config("true"), "invalid type: boolean `true`, expected struct WireConfig");
    const auto kind = [](std::string_view t) {
        return read_parsed(t, [](const auto& v) { return read_action_kind(v); });
    };
    EXPECT_EQ(*kind(R"("ROUTINE")"), ActionKind::routine);
    EXPECT_EQ(*kind(R"("NOTIFY")"), ActionKind::notify);
    // A kind may also be written as a map with a single key and a null value. The key is looked up
    // like the string, so an unrecognised one is unknown here too.
    EXPECT_EQ(*kind(R"({"x":null})"), ActionKind::unknown);
    EXPECT_EQ(outcome(kind("2")), "invalid type: integer `2`, expected string or map");
    EXPECT_EQ(outcome(read_parsed(R"({"id":"a"})", [](const auto& v) { return read_wire_action(v); })),
              "missing field `type`");
}

// Uses each of the eight kinds of change once, four per device, so the writing and round-trip
// tests below cover them all. The second device adds a name with quotes, fractional and whole
// numbers, and an empty says list. A new kind of change should be added here as well.
Routine sample_routine() {
    Touched ac{"d1",
               "거실 에어컨",
               "AIR_CONDITIONER",
               {change::Switch{true}, change::Mode{Mode::dry}, change::Temperature{24.0}, change::Fan{Fan::turbo}},
               {"제습으로 켭니다"}};
    Touched light{
        "d2",
        "조명 \"A\"",
        "LIGHT",
        {change::Brightness{50.5}, change::ColorTemperature{2700}, change::Hsv{360, 0.5, 100}, change::Position{0}},
        {}};
    return Routine{"r1", "외출", true, {ac, light}};
}

// Pins the exact text of a preview. A change is an object with one key naming its kind, hsv holds
// an array of three numbers, and modes and fan speeds are in capitals.
TEST(RoutinePreview, WrittenExactly) {
    // Whole numbers held as doubles are written with a decimal: 2700 becomes 2700.0, while 50.5
    // stays as it is. The second routine has no devices and still gets an empty array.
    EXPECT_EQ(write_routines_json({sample_routine(), Routine{"r2", "빈", false, {}}}),
              R"([{"id":"r1","name":"외출","favorite":true,"devices":[)"
              R"({"id":"d1","name":"거실 에어컨","kind":"AIR_CONDITIONER","changes":[{"switch":true},{"mode":"DRY"},)"
              R"({"temperature":24.0},{"fan":"TURBO"}],"says":["제습으로 켭니다"]},)"
              R"({"id":"d2","name":"조명 \"A\"","kind":"LIGHT","changes":[{"brightness":50.5},)"
              R"({"color_temperature":2700.0},{"hsv":[360.0,0.5,100.0]},{"position":0.0}],"says":[]}]},)"
              R"({"id":"r2","name":"빈","favorite":false,"devices":[]}])");
    EXPECT_EQ(hv::json::encode(write_change(change::Mode{Mode::dry})), R"({"mode":"DRY"})");
    // JSON has no NaN, so null is written in its place. The reader wants a number, and the table
    // below refuses a null brightness.
    EXPECT_EQ(hv::json::encode(write_change(change::Temperature{std::nan("")})), R"({"temperature":null})");
    // Empty lists are written out and not left off, which matters because the reader fails on a
    // missing says.
    EXPECT_EQ(hv::json::encode(write_touched(Touched{"d", "n", "k", {}, {}})),
              R"({"id":"d","name":"n","kind":"k","changes":[],"says":[]})");
    EXPECT_EQ(write_mode(Mode::wind), "WIND");
    EXPECT_EQ(write_fan(Fan::medium), "MEDIUM");
}

// Writes the sample, reads it back and expects the same routine, then reads other accepted
// spellings of a preview.
TEST(RoutinePreview, EveryPreviewReadsBackTheSame) {
    const Routine r = sample_routine();
    const hv::json::OwnedValue written = write_routine(r);
    auto back = read_routine(written);
    ASSERT_TRUE(back) << back.error().text();
    // Comparing the encoded texts covers every written field at once, names and says included.
    EXPECT_EQ(hv::json::encode(*back), hv::json::encode(r));
    // Has to stop the test on a mismatch, since the loop below indexes the devices that were read
    // by the count of the originals.
    ASSERT_EQ(back->devices.size(), 2u);
    // Compares the changes as typed values, so one read back as the wrong kind would show even if
    // its number were right.
    for (std::size_t i = 0; i < r.devices.size(); ++i) EXPECT_EQ(back->devices[i].changes, r.devices[i].changes);
    // Member order does not matter; an extra member is skipped; an integer is a double.
    auto shuffled = read_parsed(R"({"devices":[{"says":[],"changes":[{"temperature":24}],"kind":"k","name":"n",)"
                                R"("id":"d","extra":1}],"favorite":false,"name":"x","id":"r","more":[]})",
                                [](const auto& v) { return read_routine(v); });
    ASSERT_TRUE(shuffled) << shuffled.error().text();
    EXPECT_EQ(shuffled->devices[0].changes, std::vector<Change>{change::Temperature{24.0}});
    // Routine and device may both be arrays, with fields taken by position, but the change inside
    // is still an object with one key.
    auto arrays = read_parsed(R"(["r","x",true,[["d","n","k",[{"switch":false}],["말"]]]])",
                              [](const auto& v) { return read_routine(v); });
    ASSERT_TRUE(arrays) << arrays.error().text();
    EXPECT_EQ(arrays->devices[0].says, std::vector<std::string>{"말"});
}

// Previews are read more strictly than the service's routines: each field is required, and an
// unknown mode, fan speed or kind of change is a failure that lists the accepted names, where an
// unknown action kind is let through.
TEST(RoutinePreview, ReadingTable) {
    // Changes comes last and its array is left open, so that the helper below can insert a change
    // and then close the array, the device, the device list and the routine with "]}]}".
    const std::string d = R"({"id":"d","name":"n","kind":"k","says":[],"changes":[)";
    const auto routine = [&](std::string_view change) {
        return R"({"id":"r","name":"x","favorite":false,"devices":[)" + d + std::string(change) + "]}]}";
    };
    // A change must be a map with exactly one key, so both {} and two keys are refused. A bare
    // "switch" names a known kind but lacks its value, which gives a different text from the
    // unknown "dim". Hsv takes exactly three numbers: [1,2] reports length 2, [1,2,3,4] reports
    // too many, and [] has a text of its own. A mode may also be written {"HEAT":null}.
    const std::vector<Case> cases = {
        {routine(R"({"mode":"COOL"},{"fan":"LOW"},{"hsv":[1,2,3]})"), "<ok>"},
        {routine(R"({"mode":"cool"})"), "unknown variant `cool`, expected one of `COOL`, `HEAT`, `DRY`, `WIND`"},
        {routine(R"({"fan":"turbo"})"), "unknown variant `turbo`, expected one of `LOW`, `MEDIUM`, `HIGH`, `TURBO`"},
        {routine(R"({"mode":{"HEAT":null}})"), "<ok>"},
        {routine(R"({"mode":5})"), "invalid type: integer `5`, expected string or map"},
        {routine(R"({})"), "invalid value: map, expected map with a single key"},
        {routine(R"({"switch":true,"mode":"DRY"})"), "invalid value: map, expected map with a single key"},
        {routine(R"("switch")"), "invalid type: unit variant, expected newtype variant"},
        {routine(R"("hsv")"), "invalid type: unit variant, expected tuple variant"},
        {routine(R"("dim")"),
         "unknown variant `dim`, expected one of `switch`, `mode`, `temperature`, `fan`, `position`, `brightness`, "
         "`color_temperature`, `hsv`"},
        {routine(R"({"Switch":true})"),
         "unknown variant `Switch`, expected one of `switch`, `mode`, `temperature`, `fan`, `position`, "
         "`brightness`, `color_temperature`, `hsv`"},
        {routine("5"), "invalid type: integer `5`, expected string or map"},
        {routine("null"), "invalid type: null, expected string or map"},
        {routine(R"({"switch":"on"})"), "invalid type: string \"on\", expected a boolean"},
        {routine(R"({"temperature":"24"})"), "invalid type: string \"24\", expected f64"},
        {routine(R"({"brightness":null})"), "invalid type: null, expected f64"},
        {routine(R"({"hsv":{"h":1}})"), "invalid type: map, expected tuple variant"},
        {routine(R"({"hsv":[]})"), "invalid type: null, expected tuple variant Change::Hsv"},
        {routine(R"({"hsv":[1]})"), "invalid length 1, expected tuple variant Change::Hsv with 3 elements"},
        {routine(R"({"hsv":[1,2]})"), "invalid length 2, expected tuple variant Change::Hsv with 3 elements"},
        {routine(R"({"hsv":[1,2,3,4]})"), "invalid length 4, expected fewer elements in array"},
        {routine(R"({"hsv":[1,true,3]})"), "invalid type: boolean `true`, expected f64"},
        {R"({"id":"r","name":"x","devices":[]})", "missing field `favorite`"},
        {R"({"devices":[]})", "missing field `id`"},
        {R"({"id":"r","name":"x","favorite":null,"devices":[]})", "invalid type: null, expected a boolean"},
        {R"({"id":"r","name":"x","favorite":false,"devices":null})", "invalid type: null, expected a sequence"},
        {R"(["r","x",false])", "invalid length 3, expected struct Routine with 4 elements"},
        {R"(["r","x",false,[],1])", "invalid length 5, expected fewer elements in array"},
        {R"("r")", "invalid type: string \"r\", expected struct Routine"},
        {R"({"id":"r","name":"x","favorite":false,"devices":[["d","n","k",[]]]})",
         "invalid length 4, expected struct Touched with 5 elements"},
        {R"({"id":"r","name":"x","favorite":false,"devices":[["d","n","k",[],[],0]]})",
         "invalid length 6, expected fewer elements in array"},
        {R"({"id":"r","name":"x","favorite":false,"devices":[7]})",
         "invalid type: integer `7`, expected struct Touched"},
        {R"({"id":"r","name":"x","favorite":false,"devices":[{"id":"d","name":"n","kind":"k","changes":[]}]})",
         "missing field `says`"},
        {R"({"id":"r","name":"x","favorite":false,"devices":[{"id":"d","name":"n","kind":"k","changes":[],"says":[1]}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"id":1,"name":"x","favorite":false,"devices":[]})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(read_parsed(c.text, [](const auto& v) { return read_routine(v); })), c.expected) << c.text;
}

// read_mode and read_fan accept either plain text or a parsed value, and both forms are checked
// here.
TEST(RoutinePreview, ModeAndFanTexts) {
    EXPECT_EQ(*read_mode("HEAT"), Mode::heat);
    EXPECT_EQ(*read_fan("HIGH"), Fan::high);
    // The text must match in full and in capitals, and the failure quotes it exactly as it was
    // given.
    EXPECT_EQ(outcome(read_mode("Heat")), "unknown variant `Heat`, expected one of `COOL`, `HEAT`, `DRY`, `WIND`");
    EXPECT_EQ(outcome(read_fan("")), "unknown variant ``, expected one of `LOW`, `MEDIUM`, `HIGH`, `TURBO`");
    // A value that is neither a string nor a map fails on its shape, before any name is looked up.
    EXPECT_EQ(outcome(read_parsed("true", [](const auto& v) { return read_fan(v); })),
              "invalid type: boolean `true`, expected string or map");
    EXPECT_EQ(*read_parsed(R"({"WIND":null})", [](const auto& v) { return read_mode(v); }), Mode::wind);
}

}  // namespace
}  // namespace hv::kiosk
