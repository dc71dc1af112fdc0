// The slot files' JSON text, byte for byte, and what the reader takes and refuses.
#include "hv/slots/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hv/slots/files.hpp"
#include "support.hpp"

namespace hv::slots {
namespace {

using testing::v;

// Empty fields are written out as null and not left away, so the file shows all five names even
// when nothing has happened yet.
TEST(SlotText, DefaultSlotsAreTheBundledBuildAndNothingElse) {
    EXPECT_EQ(hv::json::encode_pretty(Slots{}),
              "{\n"
              "  \"current\": {\n"
              "    \"kind\": \"bundled\"\n"
              "  },\n"
              "  \"previous\": null,\n"
              "  \"trial\": null,\n"
              "  \"last\": null,\n"
              "  \"refused\": null\n"
              "}");
}

TEST(SlotText, EveryFieldInItsOrderIndentedByTwo) {
    // Each optional field is filled, so none can drop out of the text unnoticed. The quotation
    // marks in detail must come out escaped while the Korean text stays as it is, and the time of
    // -5 shows that the field is signed.
    Slots slots{
        .current = AppSlot(AppSlotRelease{v("2026.11.09-1")}),
        .previous = AppSlot(AppSlotBundled{}),
        .trial = Trial{v("2026.12.01-1"), 3},
        .last = Outcome{v("2026.10.01-1"), TrialResult::Reverted, "시험 빌드가 \"확인\" 전에 끝났다", 1767225600000},
        .refused = Refusal{v("2026.11.09-1"), "이미 쓰고 있는 버전이다", -5},
    };
    const std::string text =
        "{\n"
        "  \"current\": {\n"
        "    \"kind\": \"release\",\n"
        "    \"version\": \"2026.11.09-1\"\n"
        "  },\n"
        "  \"previous\": {\n"
        "    \"kind\": \"bundled\"\n"
        "  },\n"
        "  \"trial\": {\n"
        "    \"version\": \"2026.12.01-1\",\n"
        "    \"launches\": 3\n"
        "  },\n"
        "  \"last\": {\n"
        "    \"version\": \"2026.10.01-1\",\n"
        "    \"result\": \"reverted\",\n"
        "    \"detail\": \"시험 빌드가 \\\"확인\\\" 전에 끝났다\",\n"
        "    \"at\": 1767225600000\n"
        "  },\n"
        "  \"refused\": {\n"
        "    \"version\": \"2026.11.09-1\",\n"
        "    \"detail\": \"이미 쓰고 있는 버전이다\",\n"
        "    \"at\": -5\n"
        "  }\n"
        "}";
    EXPECT_EQ(hv::json::encode_pretty(slots), text);
    // The same text has to read back to an equal record, so writing and reading are held to one
    // form.
    EXPECT_EQ(*hv::json::decode<Slots>(text), slots);

    Slots confirmed = slots;
    // The other result, with no detail: a missing detail is written as null in its place between
    // result and at.
    confirmed.last = Outcome{v("1.0"), TrialResult::Confirmed, std::nullopt, 0};
    // Searches for a piece of the text, so EXPECT_NE with npos means that it was found,
    // indentation and the comma after it included.
    EXPECT_NE(hv::json::encode_pretty(confirmed).find("  \"last\": {\n"
                                                      "    \"version\": \"1.0\",\n"
                                                      "    \"result\": \"confirmed\",\n"
                                                      "    \"detail\": null,\n"
                                                      "    \"at\": 0\n"
                                                      "  },\n"),
              std::string::npos);
}

TEST(SlotText, RequestsAsTheAgentWritesThem) {
    EXPECT_EQ(hv::json::encode_pretty(TryRequest{v("2026.12.01-1"), true}),
              "{\n  \"version\": \"2026.12.01-1\",\n  \"retry\": true\n}");
    EXPECT_EQ(hv::json::encode_pretty(ConfirmRequest{v("2026.12.01-1")}), "{\n  \"version\": \"2026.12.01-1\"\n}");
}

// What a file's text reads as, written back compactly, or the reader's failure. Failures in
// the text carry their position; those of a record's fields name the field or value.
template <class T>
std::string read_back(const std::string& text) {
    // The depth limit is passed explicitly; DeepNestingStopsAtItsLimit relies on this value of
    // 128.
    auto r = hv::json::decode<T>(text, {.max_depth = 128});
    if (!r) return r.error().text();
    return hv::json::encode(*r);
}

// expected is either the compact text of the record or the message of the failure. read_back gives
// both as a string, so one table can hold either kind.
struct Case {
    std::string input;
    std::string expected;
};

// Slots{} in compact form, spelled out by hand instead of encoded, so the tables do not depend on
// the writer they test.
const std::string defaults =
    R"({"current":{"kind":"bundled"},"previous":null,"trial":null,"last":null,"refused":null})";

// The refused text stands in the message exactly as it was read, so one helper serves empty, too
// long and badly formed versions alike.
std::string version_refusal(const std::string& text) {
    return "릴리스 버전 형식이 아니다: \"" + text +
           "\" (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)";
}

TEST(SlotReader, AbsentNullAndUnknownFields) {
    // Absent fields take their defaults, null counts as absent for the optional ones, and unknown
    // names are skipped at the top level and inside records. Result names are matched by exact
    // case: "Confirmed" reads as unknown. 4294967295 is the largest launches value that fits in 32
    // bits. Writing back is not always lossless: "sideloaded" and "abandoned" both come back as
    // "unknown".
    const Case cases[] = {
        {"{}", defaults},
        {R"({"current":{"kind":"bundled"},"previous":null,"trial":null,"last":null,"refused":null})", defaults},
        {R"({"refused":null,"comment":"사람이 적은 말","current":{"kind":"bundled"}})", defaults},
        {" \n{}\r\n\t ", defaults},
        // a bundled slot's version is dropped; another kind reads as unknown and is written so
        {R"({"current":{"version":"1.0","kind":"bundled"}})", defaults},
        {R"({"current":{"kind":"sideloaded","path":"x"}})",
         R"({"current":{"kind":"unknown"},"previous":null,"trial":null,"last":null,"refused":null})"},
        {R"({"previous":{"kind":"release","version":"1.0","signed":true}})",
         R"({"current":{"kind":"bundled"},"previous":{"kind":"release","version":"1.0"},"trial":null,"last":null,"refused":null})"},
        {R"({"trial":{"version":"2.0"}})",
         R"({"current":{"kind":"bundled"},"previous":null,"trial":{"version":"2.0","launches":0},"last":null,"refused":null})"},
        {R"({"trial":{"launches":4294967295,"version":"2.0"}})",
         R"({"current":{"kind":"bundled"},"previous":null,"trial":{"version":"2.0","launches":4294967295},"last":null,"refused":null})"},
        {R"({"last":{"version":"2.0","result":"abandoned","at":7}})",
         R"({"current":{"kind":"bundled"},"previous":null,"trial":null,"last":{"version":"2.0","result":"unknown","detail":null,"at":7},"refused":null})"},
        {R"({"last":{"version":"2.0","result":"Confirmed","detail":"d","at":-7}})",
         R"({"current":{"kind":"bundled"},"previous":null,"trial":null,"last":{"version":"2.0","result":"unknown","detail":"d","at":-7},"refused":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back<Slots>(c.input), c.expected) << c.input;
}

TEST(SlotReader, RefusesTheWholeFile) {
    // One character more than the 40 a version may have.
    const std::string v41(41, 'a');
    // One bad field refuses the whole file; no part of the record is kept. The numbers sit just
    // past their ranges: 4294967296 is one more than u32 holds, 9223372036854775808 one more than
    // i64. A repeated field is refused even when both values are the same. detail may be missing
    // in last but not in refused, where null is refused too. An unknown kind is readable, as the
    // table above shows, but a missing one is not.
    const Case cases[] = {
        {R"({"current":null})", "invalid type: unit value, expected internally tagged enum AppSlot"},
        {R"({"current":{"version":"1.0"}})", "missing field `kind`"},
        {R"({"current":{"kind":"release"}})", "missing field `version`"},
        {R"({"current":"bundled"})", "invalid type: string \"bundled\", expected internally tagged enum AppSlot"},
        {R"({"trial":{"version":"2.0","launches":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"trial":{"version":"2.0","launches":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"trial":{"version":"2.0","launches":1.0}})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"trial":{"launches":1}})", "missing field `version`"},
        {R"({"current":{"kind":"release","version":"1 0"}})", version_refusal("1 0")},
        {R"({"previous":{"kind":"release","version":""}})", version_refusal("")},
        {R"({"trial":{"version":")" + v41 + R"("}})", version_refusal(v41)},
        {R"({"last":{"version":"-1","result":"confirmed","at":1}})", version_refusal("-1")},
        {R"({"refused":{"version":"2.0","detail":"d","at":1,"version":"3.0"}})", "duplicate field `version`"},
        {R"({"trial":null,"trial":null})", "duplicate field `trial`"},
        {R"({"current":{"kind":"bundled","kind":"bundled"}})", "duplicate field `kind`"},
        {R"({"last":{"version":"2.0","result":"reverted"}})", "missing field `at`"},
        {R"({"refused":{"version":"2.0","at":1}})", "missing field `detail`"},
        {R"({"refused":{"version":"2.0","detail":null,"at":1}})", "invalid type: unit value, expected a string"},
        {R"({"last":{"version":"2.0","result":"reverted","at":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({} {})", "trailing characters at line 1 column 4"},
        {R"({"current":{"kind":"bundled"})", "EOF while parsing an object at line 1 column 29"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected struct Slots"},
        // The array form of records stays the codec's: the fields in order.
        {"[]", "invalid length 1, expected struct Slots with 5 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back<Slots>(c.input), c.expected) << c.input;
}

TEST(SlotReader, DeepNestingStopsAtItsLimit) {
    // Members of other names are skipped, however deep, up to the limit of 128 levels.
    auto nested = [](int depth) {
        // The outer object is the first level and the brackets make up the rest: nested(3) is
        // {"x":[[]]}.
        return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_EQ(read_back<Slots>(nested(128)), defaults);
    // Column 133 is the bracket that opens level 129: five characters of {"x": come first, then
    // 128 opening brackets.
    EXPECT_EQ(read_back<Slots>(nested(129)), "recursion limit exceeded at line 1 column 133");
}

TEST(RequestReader, RetryDefaultsToFalse) {
    // An absent retry reads as false, but null does not: the field has a default and is not
    // optional. The compact output then writes false out, so the default becomes visible in the
    // text.
    const Case tries[] = {
        {R"({"version":"2.0"})", R"({"version":"2.0","retry":false})"},
        {R"({"retry":true,"version":"2.0","from":"agent"})", R"({"version":"2.0","retry":true})"},
        {R"({"version":"2.0","retry":null})", "invalid type: unit value, expected a boolean"},
        {R"({"retry":true})", "missing field `version`"},
        {R"({"version":"2.0","version":"2.0"})", "duplicate field `version`"},
        {R"({"version":"../2.0"})", version_refusal("../2.0")},
    };
    for (const auto& c : tries) EXPECT_EQ(read_back<TryRequest>(c.input), c.expected) << c.input;
    // A confirm request has no retry field, so here the name is skipped like an unknown one and is
    // gone from the output.
    const Case confirms[] = {
        {R"({"version":"2.0","retry":true})", R"({"version":"2.0"})"},
        {R"({})", "missing field `version`"},
    };
    for (const auto& c : confirms) EXPECT_EQ(read_back<ConfirmRequest>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace hv::slots
