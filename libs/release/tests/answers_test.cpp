// The packing tool's answers and the order inside a signed move, read strictly: each case
// with the exact text a failure reports, its position included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/release/answers.hpp"

namespace hv::release {
namespace {

// The base point of P-256 in compressed form: a valid device key.
constexpr std::string_view key_hex = "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";

// Adds the closing brace itself, so `tail` is either empty or starts with a comma. The members
// before it have a fixed layout, which the column numbers in the order table depend on.
std::string order(std::string_view kiosk, std::string_view device, std::string_view tail) {
    return std::string(R"({"kiosk":")") + std::string(kiosk) + R"(","device":")" + std::string(device) +
           R"(","server":"wss://b.example")" + std::string(tail) + "}";
}
std::string good_order(std::string_view tail = R"(,"releases":null,"issued_at":5,"expires_at":6)") {
    return order("KSK-7QF2K3M9", key_hex, tail);
}

// Folds success and failure into one string so a table can compare either. "<ok>" says nothing
// about the values read, which is why each test also checks some of them after its table.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "<ok>" : r.error().text();
}

struct Case {
    std::string name;
    std::string text;
    std::string expected;  // "<ok>" or the failure's text
};

TEST(ToolAnswers, PackedReadingTable) {
    // The outer object is one level, so 127 arrays inside it make 128, the deepest that is
    // accepted. The text before the first bracket is 34 characters long, so with 128 arrays the
    // bracket that goes too deep is at column 34 + 128 = 162.
    const std::string deep_ok =
        R"({"version":"v","trusted":true,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::string too_deep =
        R"({"version":"v","trusted":true,"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    // Columns count from 1 and point at the last character read. A missing member shows only at
    // the closing brace: `{"version":"2026.11.09-1"}` is 26 characters long, so column 26. A value
    // of the wrong type is reported at its end, and surplus text at its first character. Empty
    // input has read nothing, hence column 0.
    const std::vector<Case> cases = {
        {"extra member, any order", R"({"trusted":true,"components":["app"],"version":"2026.11.09-1"})", "<ok>"},
        {"missing trusted", R"({"version":"2026.11.09-1"})", "missing field `trusted` at line 1 column 26"},
        {"missing version", R"({"trusted":true})", "missing field `version` at line 1 column 16"},
        {"duplicate version", R"({"version":"a","version":"b","trusted":true})",
         "duplicate field `version` at line 1 column 28"},
        {"array form", R"(["2026.11.09-1",true])", "<ok>"},
        {"array too short", R"(["2026.11.09-1"])",
         "invalid length 1, expected struct Packed with 2 elements at line 1 column 16"},
        {"array too long", R"(["2026.11.09-1", true, 3])", "trailing characters at line 1 column 24"},
        {"array with a trailing comma", R"(["2026.11.09-1",true,])", "trailing comma at line 1 column 22"},
        {"a second line", "{\"version\":\"v\",\"trusted\":true}\n{\"version\":\"v\",\"trusted\":true}",
         "trailing characters at line 2 column 1"},
        {"log line first", "packing...\n{\"version\":\"v\",\"trusted\":true}", "expected value at line 1 column 1"},
        {"line ends after it", "{\"version\":\"v\",\"trusted\":true}\r\n", "<ok>"},
        {"trusted as text", R"({"version":"v","trusted":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
        {"version as number", R"({"version":1,"trusted":true})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {"not a record", "5", "invalid type: integer `5`, expected struct Packed at line 1 column 1"},
        {"nothing", "", "EOF while parsing a value at line 1 column 0"},
        {"128 levels", deep_ok, "<ok>"},
        {"129 levels", too_deep, "recursion limit exceeded at line 1 column 162"},
    };
    // EXPECT_EQ lets the remaining cases run after a failure, and the name tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(outcome(read_packed(c.text)), c.expected) << c.name;
    // The table only shows that this text is accepted; here the values are compared, with the
    // members out of order and an extra one among them.
    auto packed = read_packed(R"({"trusted":true,"components":["app"],"version":"2026.11.09-1"})");
    ASSERT_TRUE(packed);
    EXPECT_EQ(*packed, (Packed{"2026.11.09-1", true}));
}

TEST(ToolAnswers, SignedReadingTable) {
    // The inner record is judged by the same rules, and its failures carry its own name and place.
    // In `[["o"],true]` the inner array closes at column 6, so the length is reported there and
    // not at the end of the outer one.
    const std::vector<Case> cases = {
        {"object", R"({"signed":{"order":"o","signature":"s"},"trusted":false})", "<ok>"},
        {"arrays", R"([["o","s"],true])", "<ok>"},
        {"inner array too long", R"([["o","s","t"],true])", "trailing characters at line 1 column 11"},
        {"inner array too short", R"([["o"],true])",
         "invalid length 1, expected struct SignedMove with 2 elements at line 1 column 6"},
        {"missing signature", R"({"signed":{"order":"o"},"trusted":true})",
         "missing field `signature` at line 1 column 23"},
        {"missing signed", R"({"trusted":true})", "missing field `signed` at line 1 column 16"},
        {"signed not a record", R"({"signed":"x","trusted":true})",
         "invalid type: string \"x\", expected struct SignedMove at line 1 column 13"},
        {"trailing text", R"({"signed":["o","s"],"trusted":true} x)", "trailing characters at line 1 column 37"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_signed(c.text)), c.expected) << c.name;
    // Members are swapped in both objects, and the texts have spaces at their ends that trimming
    // would remove.
    auto s = read_signed(R"({"trusted":true,"signed":{"signature":" s ","order":" {o} "}})");
    ASSERT_TRUE(s);
    // Both texts are kept byte for byte.
    EXPECT_EQ(s->signed_move, (proto::SignedMove{" {o} ", " s "}));
    EXPECT_TRUE(s->trusted);
}

TEST(ToolAnswers, MoveOrderReadingTable) {
    std::string upper(key_hex);
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // stay as they are, so only the letters of the key change.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The kiosk refusal quotes the text it was given, while the key refusal does not. Both are
    // followed by the position where the string ended.
    const std::string kiosk_text = "키오스크 ID 형식이 아니다: \"ksk-7qf2k3m9\" (예: KSK-7QF2K3M9)";
    const std::string key_text = "기기 공개키 형식이 아니다 (P-256 SEC1 압축 33바이트, 16진수)";
    // The kiosk value starts after 10 characters and has 12, so its closing quote is column 23.
    // The device value starts at column 35; with 66 digits its quote is column 101, with 65 it is
    // 100 and with 64 it is 99. A compressed point starts with 02 or 03, so 04 is refused at full
    // length. 9223372036854775808 still fits an unsigned 64-bit integer and is reported as an
    // integer out of range, while one below the smallest i64 fits neither kind and is reported as
    // floating point.
    const std::vector<Case> cases = {
        {"complete", good_order(), "<ok>"},
        {"without releases", good_order(R"(,"issued_at":5,"expires_at":6)"), "<ok>"},
        {"without expires_at", good_order(R"(,"issued_at":5)"), "missing field `expires_at` at line 1 column 143"},
        {"lower-case kiosk ID", order("ksk-7qf2k3m9", key_hex, R"(,"issued_at":5,"expires_at":6)"),
         kiosk_text + " at line 1 column 23"},
        {"64 digits", order("KSK-7QF2K3M9", key_hex.substr(0, 64), R"(,"issued_at":5,"expires_at":6)"),
         key_text + " at line 1 column 99"},
        {"odd digits", order("KSK-7QF2K3M9", key_hex.substr(0, 65), R"(,"issued_at":5,"expires_at":6)"),
         key_text + " at line 1 column 100"},
        {"starts 04", order("KSK-7QF2K3M9", "04" + std::string(key_hex.substr(2)), R"(,"issued_at":5,"expires_at":6)"),
         key_text + " at line 1 column 101"},
        {"upper case starting 03", order("KSK-7QF2K3M9", upper, R"(,"issued_at":5,"expires_at":6)"), "<ok>"},
        // The kiosk is refused before the device key and before a member that is missing.
        {"kiosk before the rest", order("ksk-7qf2k3m9", "04", ""), kiosk_text + " at line 1 column 23"},
        {"i64 too large", good_order(R"(,"issued_at":9223372036854775808,"expires_at":6)"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 160"},
        {"i64 smallest", good_order(R"(,"issued_at":-9223372036854775808,"expires_at":6)"), "<ok>"},
        {"i64 too small", good_order(R"(,"issued_at":-9223372036854775809,"expires_at":6)"),
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 161"},
        {"minus one", good_order(R"(,"issued_at":-1,"expires_at":6)"), "<ok>"},
        {"a fraction", good_order(R"(,"issued_at":1.0,"expires_at":6)"),
         "invalid type: floating point `1.0`, expected i64 at line 1 column 144"},
        {"releases a number", good_order(R"(,"releases":1,"issued_at":5,"expires_at":6)"),
         "invalid type: integer `1`, expected a string at line 1 column 141"},
        {"array of five", R"(["KSK-7QF2K3M9",")" + std::string(key_hex) + R"(","wss://b",null,5])",
         "invalid length 5, expected struct MoveOrder with 6 elements at line 1 column 102"},
        {"array of seven", R"(["KSK-7QF2K3M9",")" + std::string(key_hex) + R"(","wss://b",null,5,6,7])",
         "trailing characters at line 1 column 105"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_move_order(c.text)), c.expected) << c.name;

    // A missing `releases` and an explicit null both have to read as no value.
    auto without = read_move_order(good_order(R"(,"issued_at":5,"expires_at":6)"));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->releases);
    auto null = read_move_order(good_order());
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->releases);
    // Covers what the table cannot show: a given `releases` is kept, a negative time keeps its
    // sign, and the kiosk and device turn back into the texts they were read from.
    auto given = read_move_order(good_order(R"(,"releases":"https://r.example","issued_at":-1,"expires_at":6)"));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->releases, "https://r.example");
    EXPECT_EQ(given->issued_at, -1);
    EXPECT_EQ(given->expires_at, 6);
    EXPECT_EQ(given->kiosk.str(), "KSK-7QF2K3M9");
    EXPECT_EQ(given->device.to_hex(), key_hex);
}

}  // namespace
}  // namespace hv::release
