// The three ways of reading one declaration, the owned value, and externally tagged values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/json/diagnostic.hpp"
#include "hv/json/owned.hpp"

namespace demo2 {

// Reads from an object by name or from an array by position. The id is required, while order may
// be missing, so ["a"] is accepted and [] fails with length 0.
struct Pair {
    std::string id;
    std::optional<std::int64_t> order;
    friend bool operator==(const Pair&, const Pair&) = default;
};
HV_RECORD(Pair, "Pair", HV_FIELD(id), HV_FIELD(order, hv::json::defaulted));

// The two fields differ only in keep_null. A null leaves state empty, but fills delay with a value
// that is itself null, so delay can tell "absent" from "sent as null".
struct Held {
    std::optional<hv::json::OwnedValue> state;
    std::optional<hv::json::OwnedValue> delay;
};
HV_RECORD(Held, "Held", HV_FIELD(state, hv::json::defaulted),
          HV_FIELD(delay, hv::json::defaulted | hv::json::keep_null));

enum class Kind { device, other };
// A string that matches no listed name reads as other. Matching minds case, so "device" lands
// there too.
HV_NAMES_OTHER(Kind, "OTHER", "DEVICE", "OTHER");

namespace change {
struct Switch {
    bool on = false;
    friend bool operator==(const Switch&, const Switch&) = default;
};
HV_RECORD(Switch, "Switch", HV_FIELD(on));
struct Level {
    double value = 0;
    friend bool operator==(const Level&, const Level&) = default;
};
HV_RECORD(Level, "Level", HV_FIELD(value));
// Written and read as an array in the order of the HV_FIELD list, so reordering that list would
// change the wire format: hue 1, saturation 2.5 and value 3 become [1.0,2.5,3.0].
struct Hsv {
    double hue = 0, saturation = 0, value = 0;
    friend bool operator==(const Hsv&, const Hsv&) = default;
};
HV_RECORD(Hsv, "Hsv", HV_FIELD(hue), HV_FIELD(saturation), HV_FIELD(value));
// Comparing two Change values needs operator== on each alternative, so even this empty struct
// declares one.
struct Off {
    friend bool operator==(const Off&, const Off&) = default;
};
HV_RECORD(Off, "Off");
}  // namespace change

struct Change : std::variant<change::Switch, change::Level, change::Hsv, change::Off> {
    using variant::variant;
};
// The wrapper picks the shape of the payload. A newtype carries its single field bare, as
// {"switch":true}, a tuple carries its fields as an array, and a unit is written as just its name,
// "off".
HV_EXTERNAL(Change, "Change", hv::json::newtype_variant<change::Switch>("switch"),
            hv::json::newtype_variant<change::Level>("color_temperature"), hv::json::tuple_variant<change::Hsv>("hsv"),
            hv::json::unit_variant<change::Off>("off"));

}  // namespace demo2

namespace {

using namespace demo2;
namespace json = hv::json;

// Parses to a tree first and decodes from that, so decoding errors carry no line or column. A
// failure of the parse itself gets the prefix "parse: " to tell the two stages apart. Success
// gives only "<ok>", so the tables check outcomes and not the decoded fields.
template <class T>
std::string from_value(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return "parse: " + doc.error().text();
    auto r = json::decode_value<T>(doc->root, json::Reading::value);
    return r ? "<ok>" : r.error().text();
}

// Takes the text in one step, and its errors end with a line and column, unlike those of
// from_value.
template <class T>
std::string from_text(std::string_view text) {
    auto r = json::decode_strict<T>(text);
    return r ? "<ok>" : r.error().text();
}

TEST(ReadingModes, OneDeclarationThreeWays) {
    // One input with the outcome expected from from_value, from_text and json::decode, in that
    // order.
    struct Case {
        std::string text, value, strict, fleet;
    };
    // Strict columns count from 1 and include white space: in ["a",1,2] the surplus 2 stands at
    // column 8, and the spaces of the second row move it to 12. A wrong value is reported at its
    // last character, so null in {"id":null} gives 10, and a missing field at the closing brace.
    // The fleet wording differs for surplus elements and calls null a "unit value".
    const std::vector<Case> cases = {
        {R"(["a",1,2])", "invalid length 3, expected fewer elements in array", "trailing characters at line 1 column 8",
         "invalid length 3, expected 2 elements in sequence"},
        {R"(["a", 1 ,  2 ])", "invalid length 3, expected fewer elements in array",
         "trailing characters at line 1 column 12", "invalid length 3, expected 2 elements in sequence"},
        {R"({"id":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string at line 1 column 10", "invalid type: unit value, expected a string"},
        {R"({"id":"a","order":2.0})", "invalid type: floating point `2.0`, expected i64",
         "invalid type: floating point `2.0`, expected i64 at line 1 column 21",
         "invalid type: floating point `2.0`, expected i64"},
        {R"([])", "invalid length 0, expected struct Pair with 2 elements",
         "invalid length 0, expected struct Pair with 2 elements at line 1 column 2",
         "invalid length 0, expected struct Pair with 2 elements"},
        {R"({"order":1})", "missing field `id`", "missing field `id` at line 1 column 11", "missing field `id`"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`", "duplicate field `id` at line 1 column 18",
         "duplicate field `id`"},
        {"{} x", "parse: trailing characters at line 1 column 4", "trailing characters at line 1 column 4",
         "parse: trailing characters at line 1 column 4"},
        {R"(["a"])", "<ok>", "<ok>", "<ok>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_value<Pair>(c.text), c.value) << c.text;
        EXPECT_EQ(from_text<Pair>(c.text), c.strict) << c.text;
        auto fleet = json::decode<Pair>(c.text);
        // The "parse: " prefix in the fleet column belongs to from_value, and json::decode adds
        // none, so the row with trailing characters is compared with the text without it.
        EXPECT_EQ(fleet ? "<ok>" : fleet.error().text(), c.fleet == "parse: trailing characters at line 1 column 4"
                                                             ? "trailing characters at line 1 column 4"
                                                             : c.fleet)
            << c.text;
    }
}

TEST(ReadingModes, HeldValuesKeepNullOnlyWhereDeclared) {
    auto held = json::decode<Held>(R"({"state":null,"delay":null})");
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->state);
    // Must hold before the next line looks inside the optional. ASSERT ends the test here, where
    // EXPECT would go on and dereference an empty one.
    ASSERT_TRUE(held->delay);
    EXPECT_TRUE(held->delay->is_null());
    auto absent = json::decode<Held>("{}");
    ASSERT_TRUE(absent);
    // Without the member, delay stays empty even though it is declared keep_null.
    EXPECT_FALSE(absent->delay);
}

// The catch-all applies to unknown strings only. A name may also come as the sole key of an object
// holding null, but another payload, an empty object or a bare null is refused.
TEST(ReadingModes, NamesWithTheirOwnCatchAll) {
    EXPECT_EQ(*json::decode<Kind>(R"("DEVICE")"), Kind::device);
    EXPECT_EQ(*json::decode<Kind>(R"("device")"), Kind::other);
    EXPECT_EQ(*json::decode<Kind>(R"({"DEVICE":null})"), Kind::device);
    EXPECT_EQ(from_value<Kind>(R"({"DEVICE":{}})"), "invalid type: map, expected unit");
    EXPECT_EQ(from_value<Kind>(R"({})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(from_value<Kind>("null"), "invalid type: null, expected string or map");
}

// An object must have exactly one member, and its key picks the alternative. A bare string suits
// only the unit, so "switch" fails for want of a payload. An empty hsv array has its own message,
// a short one reports its length against 3, and a wrong element is reported by its own type.
TEST(ExternallyTagged, ReadingTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"switch":true})", "<ok>"},
        {R"({"color_temperature":2700})", "<ok>"},
        {R"({"hsv":[1,2.5,3]})", "<ok>"},
        {R"("off")", "<ok>"},
        {R"({"off":null})", "<ok>"},
        {R"("switch")", "invalid type: unit variant, expected newtype variant"},
        {R"("hsv")", "invalid type: unit variant, expected tuple variant"},
        {R"({"hsv":1})", "invalid type: integer `1`, expected tuple variant"},
        {R"({"hsv":[]})", "invalid type: null, expected tuple variant Change::Hsv"},
        {R"({"hsv":[1,2]})", "invalid length 2, expected tuple variant Change::Hsv with 3 elements"},
        {R"({"hsv":[1,2,3,4]})", "invalid length 4, expected fewer elements in array"},
        {R"({"hsv":[1,"2",3]})", "invalid type: string \"2\", expected f64"},
        {R"({"switch":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"dim":1})", "unknown variant `dim`, expected one of `switch`, `color_temperature`, `hsv`, `off`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"switch":true,"hsv":[1,2,3]})", "invalid value: map, expected map with a single key"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"([1])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(from_value<Change>(text), expected) << text;
    // The strict reader stops at the fourth element, the 4 at column 15, and reports it as
    // trailing characters, where the tree reading gives a length error.
    EXPECT_EQ(from_text<Change>(R"({"hsv":[1,2,3,4]})"), "trailing characters at line 1 column 15");
}

TEST(ExternallyTagged, WrittenAsOneMember) {
    EXPECT_EQ(json::encode(Change{change::Switch{true}}), R"({"switch":true})");
    // Level holds a double, so a whole number still gets a decimal point.
    EXPECT_EQ(json::encode(Change{change::Level{2700}}), R"({"color_temperature":2700.0})");
    const Change hsv{change::Hsv{1, 2.5, 3}};
    EXPECT_EQ(json::encode(hsv), R"({"hsv":[1.0,2.5,3.0]})");
    EXPECT_EQ(json::encode(Change{change::Off{}}), R"("off")");
    // The round trip compares doubles exactly, which works because 1, 2.5 and 3 come back
    // unchanged.
    const Change back = *json::decode<Change>(json::encode(hsv));
    EXPECT_EQ(back, hsv);
    // A tuple alternative prints in parentheses and without field names, unlike the braces of a
    // member alternative.
    EXPECT_EQ(json::diagnostic_text(hsv), "Hsv(1.0, 2.5, 3.0)");
}

TEST(OwnedValue, KeepsOrderClassesAndTheLastOfARepeatedMember) {
    auto v = json::OwnedValue::parse(R"({"b":1,"a":-2,"b":{"x":1.5},"c":[true,null,"한"]})");
    ASSERT_TRUE(v);
    // The second b replaces the value of the first but keeps its place, so b is still written
    // before a.
    EXPECT_EQ(json::encode(*v), R"({"b":{"x":1.5},"a":-2,"c":[true,null,"한"]})");
    const json::OwnedValue copy = *v;
    json::OwnedValue moved = std::move(*v);
    // After the move only copy and moved may be relied on, so these two are compared and v is left
    // alone.
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(json::encode(copy), json::encode(moved));
    // Equality ignores the order of members: c, a, b here equals b, a, c.
    EXPECT_EQ(*json::OwnedValue::parse(R"({"c":[true,null,"한"],"a":-2,"b":{"x":1.5}})"), copy);
    EXPECT_NE(*json::OwnedValue::parse(R"({"b":{"x":1.5},"a":-2,"c":[true,null]})"), copy);
    // The kind of number counts in equality, so the integer 1 differs from the float 1.0 although
    // the amounts match.
    EXPECT_NE(*json::OwnedValue::parse("1"), *json::OwnedValue::parse("1.0"));
    EXPECT_NE(*json::OwnedValue::parse("1"), *json::OwnedValue::parse("-1"));
    EXPECT_EQ(*json::OwnedValue::parse("[]"), *json::OwnedValue::parse(" [ ] "));
}

// The same rule as for a small object, on one with 40 different names: k3 comes again at the very
// end, yet the count stays 40, and index 3 holds the late value.
TEST(OwnedValue, ManyMembersStillKeepTheirFirstPlace) {
    std::string text = "{";
    // Each round leaves a trailing comma, which the repeated k3 appended below makes valid.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"late"})";
    auto v = json::OwnedValue::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value().items().size(), 40u);
    EXPECT_EQ(v->value().items()[3].key(), "k3");
    EXPECT_EQ(v->value().items()[3].as_string(), "late");
}

TEST(OwnedValue, BuiltFromItsPartsKeepsTheirOrderAndTheirTexts) {
    json::OwnedValue root = json::OwnedValue::object();
    {
        // Every text is copied in: nothing of what it was made from needs to outlive it.
        std::string name(300, 'n');
        json::OwnedValue inner = json::OwnedValue::object();
        inner.set(std::string("brightness"), json::OwnedValue::uint(60));
        inner.set("label", name);
        root.set("switch", std::string("ON"));
        // The finished object is moved in as a whole, so inner must be filled before this line.
        root.set(std::string("color"), std::move(inner));
        json::OwnedValue list = json::OwnedValue::array();
        // push returns the value it was called on, which lets the calls chain.
        list.push(json::OwnedValue::sint(-1)).push(json::OwnedValue::flt(2.5)).push(json::OwnedValue::boolean(false));
        // A default-constructed value is null. The nested list becomes one element, not three.
        list.push(json::OwnedValue()).push(json::OwnedValue::strings({"a", "", "한"}));
        root.set("list", std::move(list));
        const std::vector<std::string> ids{"x", "", std::string(100, 'y')};
        root.set("ids", json::OwnedValue::strings(ids));
    }
    // The long texts are built afresh because the originals ended with the scope above.
    const std::string n300(300, 'n');
    const std::string y100(100, 'y');
    EXPECT_EQ(json::encode(root), R"({"switch":"ON","color":{"brightness":60,"label":")" + n300 +
                                      R"("},"list":[-1,2.5,false,null,["a","","한"]],"ids":["x","",")" + y100 +
                                      R"("]})");
    // A member set again stays where it stood; one that is new goes last.
    root.set("switch", json::OwnedValue::string("OFF"));
    root.set("last", json::OwnedValue::object());
    // The first 40 characters end right after 60, just before the 300-character label.
    EXPECT_EQ(json::encode(root).substr(0, 40), R"({"switch":"OFF","color":{"brightness":60)");
    EXPECT_TRUE(json::encode(root).ends_with(R"(,"last":{}})"));
    // Copies and moves keep it whole; a moved-from value builds on its own.
    json::OwnedValue moved = std::move(root);
    const json::OwnedValue copy = moved;
    EXPECT_EQ(json::encode(copy), json::encode(moved));
    root = json::OwnedValue::object();
    root.set("again", "x");
    EXPECT_EQ(json::encode(root), R"({"again":"x"})");
    // Building calls on the wrong kind change nothing.
    json::OwnedValue number = json::OwnedValue::uint(1);
    // The chain shows that set still returns a usable value when it was refused.
    number.set("a", "b").push(json::OwnedValue::uint(2));
    EXPECT_EQ(json::encode(number), "1");
}

// A path is a list of keys, one for each level, so a key needs no escaping.
TEST(OwnedValue, PathsMakeAndReplaceTheirLevels) {
    json::OwnedValue args = json::OwnedValue::object();
    const std::string_view color_brightness[] = {"color", "brightness"};
    const std::string_view color_temperature[] = {"color", "temperature"};
    const std::string_view color[] = {"color"};
    args.set_path(color_brightness, json::OwnedValue::uint(60));
    // The color object made by the line before is reused, so brightness survives beside the new
    // member.
    args.set_path(color_temperature, json::OwnedValue::uint(3000));
    EXPECT_EQ(json::encode(args), R"({"color":{"brightness":60,"temperature":3000}})");
    args.set_path(color, json::OwnedValue::string("red"));
    EXPECT_EQ(json::encode(args), R"({"color":"red"})");
    // The string "red" stands where an object is needed, so it is replaced by a new object holding
    // only brightness.
    args.set_path(color_brightness, json::OwnedValue::uint(10));
    EXPECT_EQ(json::encode(args), R"({"color":{"brightness":10}})");
    // An empty path names no member and leaves the value as it was, so it can't be used to replace
    // the root.
    args.set_path({}, json::OwnedValue::uint(1));
    EXPECT_EQ(json::encode(args), R"({"color":{"brightness":10}})");
    // A parsed value is built on the same way.
    auto parsed = json::OwnedValue::parse(R"({"a":{"b":1},"c":2})");
    ASSERT_TRUE(parsed);
    const std::string_view a_d[] = {"a", "d"};
    parsed->set_path(a_d, json::OwnedValue::string("new"));
    parsed->set("c", json::OwnedValue::array());
    EXPECT_EQ(json::encode(*parsed), R"({"a":{"b":1,"d":"new"},"c":[]})");
}

// Follows JSON Pointer: ~1 stands for a slash and ~0 for a tilde. "/" names the member with the
// empty key, while "" names the whole value. No match, a missing leading slash, an index such as
// 00 or -, and an unknown escape such as ~2 all give a null pointer.
TEST(OwnedValue, PointerLookup) {
    auto v = json::OwnedValue::parse(R"({"routineList":{"items":[{"id":"r1"}]},"a/b":1,"m~n":2,"":3})");
    ASSERT_TRUE(v);
    const json::Value* items = v->pointer("/routineList/items");
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->is_array());
    EXPECT_EQ(v->pointer("/routineList/items/0/id")->as_string(), "r1");
    EXPECT_EQ(v->pointer("/a~1b")->as_uint(), 1u);
    EXPECT_EQ(v->pointer("/m~0n")->as_uint(), 2u);
    EXPECT_EQ(v->pointer("/")->as_uint(), 3u);
    // The same address comes back, not a copy, so a result points into v and must not be used
    // after v is gone.
    EXPECT_EQ(v->pointer(""), &v->value());
    EXPECT_EQ(v->pointer("routineList"), nullptr);
    EXPECT_EQ(v->pointer("/routineList/items/1"), nullptr);
    EXPECT_EQ(v->pointer("/routineList/items/00"), nullptr);
    EXPECT_EQ(v->pointer("/routineList/items/-"), nullptr);
    EXPECT_EQ(v->pointer("/m~2n"), nullptr);
}

}  // namespace
