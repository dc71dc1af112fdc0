// The settings records: their JSON forms read and written back, what the readers refuse,
// equality, and the texts people read.
#include "hv/agent/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace hv::agent {
namespace {

namespace json = hv::json;

// The compact text written back after reading, or the failure text.
template <class T>
std::string back(std::string_view text) {
    // T picks the reader, so the same text can be tried against Target, Value or State.
    auto r = json::decode<T>(text);
    // A refusal comes back through the same string as a success, so one expected text per row
    // covers both outcomes, and an unexpected refusal shows its message in the failed comparison.
    if (!r) return r.error().text();
    // Rows see the writer's own form rather than the input's: members come out in the writer's
    // fixed order, and members the reader skipped are gone.
    return json::encode(*r);
}

// Both members own their text because some State rows are built by joining strings at run time; a
// view would be left pointing into a temporary.
struct Case {
    std::string input;
    std::string expected;  // the text written back, or the failure text
};

// T appears nowhere in the parameters, so it cannot be deduced and each call has to name the
// record, as in check_cases<Target>.
template <class T>
void check_cases(std::initializer_list<Case> cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // input tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(back<T>(c.input), c.expected) << c.input;
}

// A registry target already in the writer's member order, so it can stand as input and as expected
// output, and be spliced into a larger State text. In the raw literal each double backslash is
// JSON's escape for a single one in the path.
const std::string edge =
    R"({"kind":"registry","hive":"machine","path":"SOFTWARE\\Policies\\Microsoft\\Windows\\EdgeUI","name":"AllowEdgeSwipe"})";

// The kind decides which other members matter: a numeric path is skipped for time_zone but refused
// for registry. Some failures carry a position and others don't, and the rows pin which. A
// repeated kind is reported at column 26, the closing quote of the second key; a missing kind at
// column 40, the closing brace of the object.
TEST(SettingsRecords, TargetsReadAndWriteBack) {
    // In the array rows the first element is taken as the kind and only the rest are counted, so
    // ["registry","machine"] reports length 1 against the 3 members needed, and ["power"] reports
    // length 0 against 2.
    check_cases<Target>({
        {edge, edge},
        {R"({"kind":"registry","hive":"user","path":"Control Panel\\Desktop","name":"X"})",
         R"({"kind":"registry","hive":"user","path":"Control Panel\\Desktop","name":"X"})"},
        {R"({"kind":"power","sub":"SUB_SLEEP","setting":"STANDBYIDLE"})",
         R"({"kind":"power","sub":"SUB_SLEEP","setting":"STANDBYIDLE"})"},
        {R"({"kind":"time_zone"})", R"({"kind":"time_zone"})"},
        {R"({"kind":"logon_password"})", R"({"kind":"logon_password"})"},
        // Members in any order, the kind among them; unknown members skipped.
        {R"({"name":"N","path":"P","kind":"registry","hive":"user"})",
         R"({"kind":"registry","hive":"user","path":"P","name":"N"})"},
        {R"({"setting":"S","note":[1,{"a":null}],"sub":"U","kind":"power"})",
         R"({"kind":"power","sub":"U","setting":"S"})"},
        {R"({"sub":"x","kind":"time_zone","path":5})", R"({"kind":"time_zone"})"},
        // Refused.
        {R"({"kind":"registry","hive":"machine","path":"P"})", "missing field `name`"},
        {R"({"kind":"power","sub":"S"})", "missing field `setting`"},
        {R"({"kind":"registry","hive":"machine","path":"P","name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"kind":"time_zone","kind":"time_zone"})", "duplicate field `kind` at line 1 column 26"},
        {R"({"hive":"machine","path":"P","name":"a"})", "missing field `kind` at line 1 column 40"},
        {R"({"kind":"registry","hive":"HKLM","path":"P","name":"a"})",
         "unknown variant `HKLM`, expected `machine` or `user`"},
        {R"({"kind":"wmi"})",
         "unknown variant `wmi`, expected one of `registry`, `power`, `time_zone`, `logon_password`"},
        {R"({"kind":"registry","hive":"machine","path":1,"name":"a"})", "invalid type: integer `1`, expected a string"},
        {R"(["registry","machine"])", "invalid length 1, expected struct variant Target::Registry with 3 elements"},
        {R"(["power"])", "invalid length 0, expected struct variant Target::Power with 2 elements"},
        {R"("registry")",
         "invalid type: string \"registry\", expected internally tagged enum Target at line 1 column 10"},
        {R"({"kind":null})", "invalid type: unit value, expected variant identifier at line 1 column 12"},
    });
}

// Unlike a target, a value is an object whose single key names its type. The one exception is
// present, which is also accepted as a key holding null but is written back as the bare string.
TEST(SettingsRecords, ValuesReadAndWriteBack) {
    // The numeric rows sit on both sides of each limit: 4294967295 is the largest u32 and passes,
    // while 4294967296 and -1 are refused instead of wrapping. 18446744073709551616 is one past
    // the largest u64, so it is read as a floating point number, and the refusal therefore speaks
    // of a wrong type rather than a wrong value.
    check_cases<Value>({
        {R"({"dword":0})", R"({"dword":0})"},
        {R"({"dword":4294967295})", R"({"dword":4294967295})"},
        {R"({"qword":18446744073709551615})", R"({"qword":18446744073709551615})"},
        {R"({"string":"0"})", R"({"string":"0"})"},
        {R"({"expand_string":"%SystemRoot%\\x"})", R"({"expand_string":"%SystemRoot%\\x"})"},
        {R"({"multi_string":[]})", R"({"multi_string":[]})"},
        {R"({"multi_string":["a","","b"]})", R"({"multi_string":["a","","b"]})"},
        {R"({"other":{"kind":3,"data":[]}})", R"({"other":{"kind":3,"data":[]}})"},
        {R"({"other":{"data":[0,255,7],"x":true,"kind":4}})", R"({"other":{"kind":4,"data":[0,255,7]}})"},
        {R"({"power":{"dc":5,"ac":600}})", R"({"power":{"ac":600,"dc":5}})"},
        {R"({"time_zone":"Korea Standard Time"})", R"({"time_zone":"Korea Standard Time"})"},
        {R"("present")", R"("present")"},
        {R"({"present":null})", R"("present")"},
        {R"({"present":5})", "invalid type: integer `5`, expected unit variant"},
        // Numbers outside their variant's range.
        {R"({"dword":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"dword":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"qword":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"other":{"kind":3,"data":[1,256]}})", "invalid value: integer `256`, expected u8"},
        {R"({"power":{"ac":4294967296,"dc":0}})", "invalid value: integer `4294967296`, expected u32"},
        // Only present stands bare.
        {R"("dword")", "invalid type: unit variant, expected newtype variant"},
        {R"("other")", "invalid type: unit variant, expected struct variant"},
        {R"("absent")",
         "unknown variant `absent`, expected one of `dword`, `qword`, `string`, `expand_string`, `multi_string`, "
         "`other`, `power`, `time_zone`, `present`"},
        {R"({"word":1})",
         "unknown variant `word`, expected one of `dword`, `qword`, `string`, `expand_string`, `multi_string`, "
         "`other`, `power`, `time_zone`, `present`"},
        // Inner members of other and power.
        {R"({"other":{"kind":3}})", "missing field `data`"},
        {R"({"power":{"ac":1}})", "missing field `dc`"},
        {R"({"power":{"ac":1,"dc":2,"ac":3}})", "duplicate field `ac`"},
        {R"({"other":5})", "invalid type: integer `5`, expected struct variant Value::Other"},
        {R"({"power":[1]})", "invalid length 1, expected struct variant Value::Power with 2 elements"},
        // One member, no more, no less.
        {R"({"dword":1,"qword":2})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected enum Value"},
        {R"({"string":5})", "invalid type: integer `5`, expected a string"},
    });
}

// Every top-level member may be absent, but entries in the lists are stricter: an original needs
// its target and defaults only its value to null, while a revert needs both target and count. One
// bad entry refuses the whole text, so no partly read state comes back.
TEST(SettingsRecords, StateReadsWithDefaultsAndRefusesWhole) {
    // What a state with nothing in it writes: all three members appear even when null or empty, so
    // {} does not come back as {}.
    const std::string empty = R"({"user_sid":null,"originals":[],"reverts":[]})";
    // The long row puts value before target and count before target to show both being reordered,
    // and its count is the largest u64. In the last two rows, column 4 is the second opening brace
    // after {} and a space, and a leading byte order mark is refused rather than skipped.
    check_cases<State>({
        {R"({})", empty},
        {R"({"user_sid":null,"x":{"y":[]}})", empty},
        {R"({"originals":[{"target":{"kind":"time_zone"}}]})",
         R"({"user_sid":null,"originals":[{"target":{"kind":"time_zone"},"value":null}],"reverts":[]})"},
        {R"({"user_sid":"S-1-5-21-1","originals":[{"value":"present","target":{"kind":"logon_password"}}],)"
         R"("reverts":[{"count":18446744073709551615,"target":)" +
             edge + "}]}",
         R"({"user_sid":"S-1-5-21-1","originals":[{"target":{"kind":"logon_password"},"value":"present"}],)"
         R"("reverts":[{"target":)" +
             edge + R"(,"count":18446744073709551615}]})"},
        {R"({"originals":[{"value":null}]})", "missing field `target`"},
        {R"({"reverts":[{"target":{"kind":"time_zone"}}]})", "missing field `count`"},
        {R"({"reverts":[{"target":{"kind":"time_zone"},"count":-1}]})", "invalid value: integer `-1`, expected u64"},
        {R"({"user_sid":"a","user_sid":"b"})", "duplicate field `user_sid`"},
        {R"(5)", "invalid type: integer `5`, expected struct State"},
        {R"({"originals":[5]})", "invalid type: integer `5`, expected struct Original"},
        {R"({"reverts":["x"]})", "invalid type: string \"x\", expected struct Reverted"},
        {R"({} {})", "trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    });
}

// Compares the whole text exactly, so a change in indentation, member order or the one-line form
// of empty lists fails here.
TEST(SettingsRecords, StateWritesThePrettyLayout) {
    // user_sid is left unset and reverts empty, which brings null and [] into the layout. The four
    // originals use each target kind once, paired with a missing value, a nested object, a bare
    // string and an object holding an empty list.
    State state;
    state.originals.push_back({TimeZoneTarget{}, std::nullopt});
    state.originals.push_back({PowerTarget{"SUB_VIDEO", "VIDEOIDLE"}, Value{PowerValue{0, 0}}});
    state.originals.push_back({LogonPasswordTarget{}, Value{PresentValue{}}});
    state.originals.push_back({RegistryTarget{Hive::user, "P", "N"}, Value{OtherValue{3, {}}}});
    // The spaces and line breaks inside this raw literal are part of the expected text, so it must
    // not be reindented. It starts right after the opening parenthesis and ends at the last brace,
    // which means no newline at either end.
    EXPECT_EQ(json::encode_pretty(state), R"({
  "user_sid": null,
  "originals": [
    {
      "target": {
        "kind": "time_zone"
      },
      "value": null
    },
    {
      "target": {
        "kind": "power",
        "sub": "SUB_VIDEO",
        "setting": "VIDEOIDLE"
      },
      "value": {
        "power": {
          "ac": 0,
          "dc": 0
        }
      }
    },
    {
      "target": {
        "kind": "logon_password"
      },
      "value": "present"
    },
    {
      "target": {
        "kind": "registry",
        "hive": "user",
        "path": "P",
        "name": "N"
      },
      "value": {
        "other": {
          "kind": 3,
          "data": []
        }
      }
    }
  ],
  "reverts": []
})");
    // The indented form has to go through the same reader as the compact one.
    auto again = json::decode<State>(json::encode_pretty(state));
    // ASSERT stops the test here, because the next line dereferences the result and a failed read
    // holds no state.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, state);
}

// Equality is exact: no folding of case, no treating / as \, and no match between different types
// that hold the same content.
TEST(SettingsRecords, Equality) {
    using V = std::optional<Value>;
    // The baseline for the registry rows; each unequal row changes just one of its fields, so a
    // failure points at the field that was ignored.
    const RegistryTarget reg{Hive::machine, "SOFTWARE\\Policies", "X"};
    struct TargetCase {
        Target a, b;
        bool equal;
    } targets[] = {
        {reg, reg, true},
        {reg, RegistryTarget{Hive::machine, "Software\\Policies", "X"}, false},
        {reg, RegistryTarget{Hive::machine, "SOFTWARE/Policies", "X"}, false},
        {reg, RegistryTarget{Hive::user, "SOFTWARE\\Policies", "X"}, false},
        {reg, RegistryTarget{Hive::machine, "SOFTWARE\\Policies", "x"}, false},
        {PowerTarget{"SUB_SLEEP", "STANDBYIDLE"}, PowerTarget{"SUB_SLEEP", "STANDBYIDLE"}, true},
        {PowerTarget{"SUB_SLEEP", "STANDBYIDLE"}, PowerTarget{"SUB_SLEEP", "HIBERNATEIDLE"}, false},
        {TimeZoneTarget{}, TimeZoneTarget{}, true},
        {LogonPasswordTarget{}, LogonPasswordTarget{}, true},
        {TimeZoneTarget{}, LogonPasswordTarget{}, false},
    };
    // Comparing the result of == with the flag lets equal and unequal pairs share one loop. The
    // JSON of both sides is printed because it shows the kind as well as the content.
    for (const auto& c : targets) EXPECT_EQ(c.a == c.b, c.equal) << json::encode(c.a) << " " << json::encode(c.b);

    // The sides are optional, so a missing value equals another missing one but not a dword 0. The
    // text "a" is tried under several types, list order counts, and a trailing empty string makes
    // a list different.
    struct ValueCase {
        V a, b;
        bool equal;
    } values[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, Value{DwordValue{0}}, false},
        {Value{DwordValue{0}}, Value{QwordValue{0}}, false},
        {Value{StringValue{"0"}}, Value{DwordValue{0}}, false},
        {Value{StringValue{"a"}}, Value{ExpandStringValue{"a"}}, false},
        {Value{StringValue{"a"}}, Value{TimeZoneValue{"a"}}, false},
        {Value{StringValue{"a"}}, Value{StringValue{"A"}}, false},
        {Value{MultiStringValue{{"a", "b"}}}, Value{MultiStringValue{{"a", "b"}}}, true},
        {Value{MultiStringValue{{"a", "b"}}}, Value{MultiStringValue{{"b", "a"}}}, false},
        {Value{MultiStringValue{{"a"}}}, Value{MultiStringValue{{"a", ""}}}, false},
        {Value{OtherValue{3, {1, 2}}}, Value{OtherValue{3, {1, 2}}}, true},
        {Value{OtherValue{3, {1, 2}}}, Value{OtherValue{4, {1, 2}}}, false},
        {Value{PowerValue{60, 0}}, Value{PowerValue{60, 1}}, false},
        {Value{PresentValue{}}, Value{PresentValue{}}, true},
        {Value{QwordValue{18446744073709551615u}}, Value{QwordValue{18446744073709551615u}}, true},
    };
    for (const auto& c : values) EXPECT_EQ(c.a == c.b, c.equal) << json::encode(c.a) << " " << json::encode(c.b);
}

// The display texts lose information and cannot stand in for equality: dword 0 and string "0" both
// read 0. A user hive target shows a fixed placeholder where the account would go, since the
// target itself holds no account.
TEST(SettingsRecords, DisplayTexts) {
    struct {
        Target target;
        std::string text;
    } targets[] = {
        {RegistryTarget{Hive::machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\EdgeUI", "AllowEdgeSwipe"},
         "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\EdgeUI\\AllowEdgeSwipe"},
        {RegistryTarget{Hive::user, "Software\\Policies", "NoRun"}, "HKU\\<키오스크 계정>\\Software\\Policies\\NoRun"},
        {PowerTarget{"SUB_VIDEO", "VIDEOIDLE"}, "전원 SUB_VIDEO VIDEOIDLE"},
        {TimeZoneTarget{}, "시간대"},
        {LogonPasswordTarget{}, "LSA 비밀 DefaultPassword"},
    };
    for (const auto& c : targets) EXPECT_EQ(target_display(c.target), c.text);

    // Lists are shown in JSON style with escapes, so the real newline in the last element appears
    // as a backslash and an n. An other value shows its kind number and byte count instead of its
    // bytes: sixteen bytes of kind 3 give 16, and empty data gives 0.
    struct {
        Value value;
        std::string text;
    } values[] = {
        {DwordValue{0}, "0"},
        {StringValue{"0"}, "0"},
        {QwordValue{18446744073709551615u}, "18446744073709551615"},
        {ExpandStringValue{"%SystemRoot%\\x"}, "%SystemRoot%\\x"},
        {TimeZoneValue{"Korea Standard Time"}, "Korea Standard Time"},
        {MultiStringValue{}, "[]"},
        {MultiStringValue{{"a", "b\"c", "d\\e", "f\ng"}}, R"(["a", "b\"c", "d\\e", "f\ng"])"},
        {OtherValue{3, std::vector<std::uint8_t>(16, 0xAB)}, "(종류 3, 16바이트)"},
        {OtherValue{4, {}}, "(종류 4, 0바이트)"},
        {PowerValue{0, 0}, "전원 연결 0초, 배터리 0초"},
        {PowerValue{600, 300}, "전원 연결 600초, 배터리 300초"},
        {PresentValue{}, "(있음)"},
    };
    // The JSON is added to the message because two rows share the text 0, and the text alone would
    // not tell which one failed.
    for (const auto& c : values) EXPECT_EQ(value_display(c.value), c.text) << json::encode(c.value);
}

}  // namespace
}  // namespace hv::agent
