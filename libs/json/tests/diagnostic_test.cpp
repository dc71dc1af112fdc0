/*
 * Declares records, a tagged variant and an enumeration through the library's macros, then
 * compares the diagnostic text of their values with exact expected strings. The declared names
 * drive the output: a plain record prints under its macro string, while an alternative of Down
 * prints under a name made from its wire tag. Tables of value and text pairs cover the variants,
 * the quoting of strings and the number formats, and single checks cover the rest. The tests share
 * no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hv/json/diagnostic.hpp"

namespace demo {

struct ProtoVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
};
HV_RECORD(ProtoVersion, "ProtoVersion", HV_FIELD(major), HV_FIELD(minor));

struct Empty {};
// A record without fields prints as its bare declared name, with no braces: LoginRequired.
HV_RECORD(Empty, "LoginRequired");

struct Snapshot {
    std::int64_t at = 0;
    std::vector<ProtoVersion> versions;
};
// The macro string, not the C++ type name, reaches the output, so a Snapshot prints as
// FleetSnapshot.
HV_RECORD(Snapshot, "FleetSnapshot", HV_FIELD(at), HV_FIELD(versions));

struct Welcome {
    ProtoVersion proto;
    std::optional<std::string> session;
};
HV_VARIANT_RECORD(Welcome, "Down::Welcome", HV_FIELD(proto), HV_FIELD(session));

struct Done {};
HV_VARIANT_RECORD(Done, "Down::Done");

struct CommandDone {
    std::optional<std::string> output;
};
HV_VARIANT_RECORD(CommandDone, "Down::CommandDone", HV_FIELD(output));

struct Nothing {};
// Inside Down this prints as CrashLoopingNow, from its tag crash_looping_now, and not as Nothing.
HV_VARIANT_RECORD(Nothing, "Down::Nothing");

// A password must never show: its own form wins over the generated one.
struct Secret {
    std::string password;
};
HV_VARIANT_RECORD(Secret, "Down::Secret", HV_FIELD(password));
// The record parameter is unnamed, so no field can leak into the text. It stays in Secret's
// namespace, where argument-dependent lookup finds it.
inline void hv_json_diagnostic(std::string& out, const Secret&) { out += "Secret(…)"; }

struct Down : std::variant<Snapshot, Welcome, Done, CommandDone, Nothing, Secret, hv::json::Unknown> {
    using variant::variant;
};
// The alternatives stand in the same order as the variant's types. An inline alternative prints as
// a wrapper around its record, as in Fleet(FleetSnapshot { … }), a member alternative prints its
// fields straight after its own name, and a unit prints the name alone.
HV_TAGGED(Down, "Down", "kind", hv::json::inline_alt<Snapshot>("fleet"), hv::json::member_alt<Welcome>("welcome"),
          hv::json::unit_alt<Done>("done"), hv::json::member_alt<CommandDone>("command_done"),
          hv::json::member_alt<Nothing>("crash_looping_now"), hv::json::member_alt<Secret>("secret"),
          hv::json::unknown_alt());

enum class Code { not_found, device_failed, unknown };
HV_NAMES(Code, "not_found", "device_failed", "unknown");

struct Metrics {
    float cpu_pct = 0;
    double load = 0;
};
HV_RECORD(Metrics, "HostMetrics", HV_FIELD(cpu_pct), HV_FIELD(load));

}  // namespace demo

namespace {

using hv::json::diagnostic_text;
using namespace demo;

TEST(Diagnostic, RecordsAndVariantsByTheirDeclaredNames) {
    struct Case {
        Down value;
        std::string text;
    } cases[] = {
        {Snapshot{5, {{1, 0}, {2, 3}}},
         "Fleet(FleetSnapshot { at: 5, versions: [ProtoVersion { major: 1, minor: 0 }, "
         "ProtoVersion { major: 2, minor: 3 }] })"},
        {Snapshot{-7, {}}, "Fleet(FleetSnapshot { at: -7, versions: [] })"},
        {Welcome{{1, 0}, std::nullopt}, "Welcome { proto: ProtoVersion { major: 1, minor: 0 }, session: None }"},
        {Done{}, "Done"},
        {CommandDone{std::nullopt}, "CommandDone { output: None }"},
        {CommandDone{"a\n"}, "CommandDone { output: Some(\"a\\n\") }"},
        {Nothing{}, "CrashLoopingNow"},
        {Secret{"hunter2"}, "Secret(…)"},
        {hv::json::Unknown{}, "Unknown"},
    };
    // The expected text is streamed as well, so a failure tells which row it came from.
    for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.value), c.text) << c.text;

    EXPECT_EQ(diagnostic_text(Empty{}), "LoginRequired");
    EXPECT_EQ(diagnostic_text(ProtoVersion{1, 0}), "ProtoVersion { major: 1, minor: 0 }");
    // A variant's record shown on its own goes by its variant name.
    EXPECT_EQ(diagnostic_text(Welcome{{1, 0}, "t"}),
              "Welcome { proto: ProtoVersion { major: 1, minor: 0 }, session: Some(\"t\") }");
    EXPECT_EQ(diagnostic_text(Code::not_found), "NotFound");
    EXPECT_EQ(diagnostic_text(Code::device_failed), "DeviceFailed");
    EXPECT_EQ(diagnostic_text(Code::unknown), "Unknown");
    EXPECT_EQ(diagnostic_text(std::optional<Code>(Code::not_found)), "Some(NotFound)");
    EXPECT_EQ(diagnostic_text(std::vector<std::uint32_t>{1, 2}), "[1, 2]");
    EXPECT_EQ(diagnostic_text(true), "true");
    EXPECT_EQ(diagnostic_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(diagnostic_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(Diagnostic, TextsInQuotationMarks) {
    struct Case {
        std::string value;
        std::string text;
    } cases[] = {
        {"KSK-7QF2K3M9", R"("KSK-7QF2K3M9")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"it's", R"("it's")"},
        {"발라드 곡", R"("발라드 곡")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.value), c.text) << c.text;
}

// Digits are the fewest that read back to the same float: 123456789 is stored as 123456792, and
// 12345679 padded with one zero is enough to find it again. Plain notation covers 0.0001 but not
// 1.5e-5, and gives way to an exponent at 1e16.
TEST(Diagnostic, FloatsShortestWithAPointOrAnExponent) {
    struct Case {
        float value;
        std::string text;
    } floats[] = {
        {12.0f, "12.0"},
        {12.5f, "12.5"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {-3.0f, "-3.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1e16f, "1e16"},
        {1.5e-5f, "1.5e-5"},
        {1e-4f, "0.0001"},
        {123456789.0f, "123456790.0"},
        {3.4028235e38f, "3.4028235e38"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : floats) EXPECT_EQ(hv::json::float_diagnostic(c.value), c.text) << c.text;

    // Doubles have their own table because the shortest digits depend on the width: 0.1f widened
    // to double would need many more digits than 0.1.
    struct DoubleCase {
        double value;
        std::string text;
    } doubles[] = {
        {9999999999999998.0, "9999999999999998.0"}, {1e16, "1e16"}, {2.5e-7, "2.5e-7"}, {0.1, "0.1"}, {1e300, "1e300"},
    };
    for (const auto& c : doubles) EXPECT_EQ(hv::json::float_diagnostic(c.value), c.text) << c.text;

    EXPECT_EQ(diagnostic_text(Metrics{12, 0.25}), "HostMetrics { cpu_pct: 12.0, load: 0.25 }");
}

// Underscores vanish and the letter after each becomes a capital. Initialisms get no special care,
// so set_iot_api gives SetIotApi.
TEST(Diagnostic, UpperCamelOfWireNames) {
    EXPECT_EQ(hv::json::upper_camel("command_done"), "CommandDone");
    EXPECT_EQ(hv::json::upper_camel("crash_looping"), "CrashLooping");
    EXPECT_EQ(hv::json::upper_camel("dev"), "Dev");
    EXPECT_EQ(hv::json::upper_camel("set_iot_api"), "SetIotApi");
}

}  // namespace
