/*
 * Checks how requests and answers on the agent pipe become JSON lines and are read back. Tables
 * pair a text with the value, canonical text or error it must give: requests go through
 * read_agent_ask and encode_agent_ask, answers through read_agent_answer. Status answers go one
 * step further, since report_of puts the decoded status into an AgentReport and encodes that,
 * which makes the defaults filled in while reading visible in the expected text. Where reading
 * must fail, the cases compare at most the start of the error message. The cases share nothing but
 * the constant strings that expected reports are built from.
 */
#include "hv/proto/agent_pipe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hv/proto/identity.hpp"

namespace hv::proto {
namespace {

// Dereferences the result without a check, so the text must already be a valid release version; it
// is meant for literals in the tables.
ReleaseVersion version(const char* text) { return *release_version_new(text); }

// The second and third values of TryAgent and TryLauncher are retry and allow_older. A false retry
// is still written, while a false allow_older is left out: {"2.0.0", false, true} gives
// "retry":false,"allow_older":true, and {"2.0.0", false, false} ends after retry.
TEST(AgentAskCodec, WritesKindFirstAndAllowOlderOnlyWhenSet) {
    struct Case {
        AgentAsk ask;
        const char* text;
    } cases[] = {
        {AgentAskStatus{}, R"({"kind":"status"})"},
        {TryAgent{version("2026.11.09-1"), false, false},
         R"({"kind":"try_agent","version":"2026.11.09-1","retry":false})"},
        {TryLauncher{version("2026.11.09-1"), true, true},
         R"({"kind":"try_launcher","version":"2026.11.09-1","retry":true,"allow_older":true})"},
        {TryLauncher{version("2.0.0"), false, false}, R"({"kind":"try_launcher","version":"2.0.0","retry":false})"},
        {TryAgent{version("2.0.0"), false, true},
         R"({"kind":"try_agent","version":"2.0.0","retry":false,"allow_older":true})"},
        {ConfirmLauncher{version("2.0.0")}, R"({"kind":"confirm_launcher","version":"2.0.0"})"},
        {json::Unknown{}, R"({"kind":"unknown"})"},
    };
    for (const auto& c : cases) {
        // The comparison is on the exact text, so member order and the absence of spaces are part
        // of what is fixed here.
        EXPECT_EQ(encode_agent_ask(c.ask), c.text);
        // Reading the expected text rather than the encoder's output keeps the two directions
        // independent: a mistake made the same way in both would still show.
        auto back = read_agent_ask(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text();
        EXPECT_EQ(*back, c.ask) << c.text;
    }
}

// The agent's reading of a request line.
TEST(AgentAskCodec, ReadsAsTheAgentDoes) {
    // Accepted rows cover members in a different order, members without a use, a trailing newline
    // and the array form, where the kind comes first and the fields follow by position. A kind
    // that is not known, including "Status" with a capital, reads as unknown and its other members
    // are not judged, so "version":7 passes there. Absent retry and allow_older count as false,
    // but an explicit null for either is an error.
    struct Case {
        const char* text;
        // An empty string here matches whatever error text comes back, so such a row only requires
        // that reading fails.
        const char* read;  // the request written back, or the start of the reading error
        bool ok;
    } cases[] = {
        {R"({"version":"1.0","kind":"try_launcher"})", R"({"kind":"try_launcher","version":"1.0","retry":false})",
         true},
        {R"({"kind":"try_agent","version":"1.0","retry":true,"allow_older":false,"x":[1]})",
         R"({"kind":"try_agent","version":"1.0","retry":true})", true},
        {"{\"kind\":\"status\",\"since\":5}\n", R"({"kind":"status"})", true},
        {R"({"kind":"Status"})", R"({"kind":"unknown"})", true},
        {R"({"kind":"restart","version":7})", R"({"kind":"unknown"})", true},
        {R"(["try_launcher","1.0"])", R"({"kind":"try_launcher","version":"1.0","retry":false})", true},
        {R"(["try_agent","1.0",true,true])", R"({"kind":"try_agent","version":"1.0","retry":true,"allow_older":true})",
         true},
        {R"(["confirm_launcher","1.0"])", R"({"kind":"confirm_launcher","version":"1.0"})", true},
        {R"({"kind":"try_launcher"})", "missing field `version`", false},
        {R"({"kind":"confirm_launcher"})", "missing field `version`", false},
        {R"({"kind":"try_launcher","version":"1.0","retry":null})", "invalid type: unit value, expected a boolean",
         false},
        {R"({"kind":"try_launcher","version":"1.0","retry":"yes"})", "invalid type: string", false},
        {R"({"kind":"try_launcher","version":"1.0","allow_older":null})", "invalid type: unit value", false},
        {R"({"kind":"try_launcher","version":"1.0","version":"1.0"})", "duplicate field `version`", false},
        {R"({"kind":"try_launcher","version":"12345678901234567890123456789012345678901"})",
         "릴리스 버전 형식이 아니다", false},
        {R"({"kind":"confirm_launcher","version":".1"})", "릴리스 버전 형식이 아니다", false},
        {R"({"kind":"status","kind":"status"})", "duplicate field `kind`", false},
        {R"({"version":"1.0"})", "missing field `kind`", false},
        {R"({"kind":1.5})", "", false},
        {R"(["confirm_launcher","1.0",true])", "invalid length", false},
        {R"({"kind":"status"} x)", "", false},
    };
    for (const auto& c : cases) {
        // Release versions are checked during this call, so a 41-character version or one starting
        // with a dot fails the whole request instead of giving a command with a bad version.
        auto r = read_agent_ask(c.text);
        if (c.ok) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            // Comparing the re-encoded request shows what was understood: "allow_older":false in
            // the input disappears, and a missing retry comes back as false.
            EXPECT_EQ(encode_agent_ask(*r), c.read) << c.text;
        } else {
            // The assertion must stop the test here, because the next line calls error(), which is
            // meaningful only on a failed read.
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().text().starts_with(c.read)) << c.text << ": " << r.error().text();
        }
    }
}

// The status as an answer carries it, written back into the launcher's report.
std::string report_of(const std::string& line) {
    // Failures come back as text with an "error: " prefix, so one string column in the table can
    // describe both outcomes.
    auto r = read_agent_answer(line);
    if (!r) return "error: " + r.error().text();
    // The pointer refers into r, so r has to stay alive until the report is encoded.
    const auto* status = std::get_if<AgentAnswerStatus>(&*r);
    if (!status) return "not a status";
    return json::encode(AgentReport(status->status));
}

// Holds the members that follow agent_version when nothing was sent for them. The drift list is
// written as an empty array, not as null. It has to be defined before minimal_report, which is
// built from it during static initialisation in order of definition.
const std::string nulls_after_version =
    R"("release":null,"role":null,"note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,)";
const std::string minimal_report =
    R"({"state":"answered","agent_version":"a",)" + nulls_after_version +
    R"("launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null})";

// Puts extra members right after agent_version, so a non-empty argument must start with a comma.
// An empty one gives {"kind":"status","status":{"agent_version":"a"}} and a newline.
std::string status_line(const std::string& members) {
    return R"({"kind":"status","status":{"agent_version":"a")" + members + "}}\n";
}

TEST(AgentAnswerCodec, StatusReachesTheReportAsTheLauncherUnderstoodIt) {
    // Expected when a launcher object is sent without any member that is understood: the current
    // slot defaults to bundled and the rest to null. Leaving current out is therefore fine, while
    // sending it as null is an error in the table below.
    const std::string seat_bundled =
        R"({"state":"answered","agent_version":"a",)" + nulls_after_version +
        R"("launcher":{"current":{"kind":"bundled"},"previous":null,"trial":null,"last_trial":null,"refused":null,"staging":null,"running":null},)"
        R"("agent_staging":null,"agent_refused":null,"console_return":null})";
    // Several rows sit on a limit: a release of exactly 40 characters passes and one of 41 fails,
    // session 4294967296 is one more than a u32 holds, and at 9223372036854775808 is one more than
    // an i64 holds. An unfamiliar role such as "pending" becomes "unknown" instead of failing the
    // status.
    struct Case {
        std::string line;
        std::string report;  // the report written, or "error: " and the start of the error
    } cases[] = {
        {status_line(""), minimal_report},
        {status_line(R"(,"future":{"deep":[1,2]},"drift":[])"), minimal_report},
        {"{\"status\":{\"agent_version\":\"a\"},\"kind\":\"status\",\"extra\":1}  \r\n", minimal_report},
        {status_line(R"(,"launcher":{"staged_by":"x"})"), seat_bundled},
        {status_line(R"(,"role":"pending")"),
         R"({"state":"answered","agent_version":"a","release":null,"role":"unknown",)" +
             std::string(
                 R"("note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,)") +
             R"("launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null})"},
        {status_line(R"(,"release":"1234567890123456789012345678901234567.-_")"),
         R"({"state":"answered","agent_version":"a","release":"1234567890123456789012345678901234567.-_",)" +
             std::string(
                 R"("role":null,"note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,)") +
             R"("launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null})"},
        {R"({"kind":"status","status":{}})", "error: missing field `agent_version`"},
        {R"({"kind":"status"})", "error: missing field `status`"},
        {R"({"kind":"status","status":null})", "error: invalid type: unit value"},
        {status_line(R"(,"drift":null)"), "error: invalid type: unit value, expected a sequence"},
        {status_line(R"(,"note":"x","note":"x")"), "error: duplicate field `note`"},
        {status_line(R"(,"release":"")"), "error: 릴리스 버전 형식이 아니다"},
        {status_line(R"(,"release":".1")"), "error: 릴리스 버전 형식이 아니다"},
        {status_line(R"(,"release":"12345678901234567890123456789012345678901")"), "error: 릴리스 버전 형식이 아니다"},
        {status_line(R"(,"drift":[{"setting":"s","count":-1}])"), "error: invalid value: integer `-1`, expected u64"},
        {status_line(R"(,"console_return":{"at":1,"session":4294967296,"attempt":1})"),
         "error: invalid value: integer `4294967296`, expected u32"},
        {status_line(R"(,"launcher":{"current":null})"), "error: invalid type: unit value"},
        {status_line(R"(,"launcher":{"running":{"slot":{"kind":"bundled"}}})"), "error: missing field `role`"},
        {status_line(R"(,"launcher":{"running":{"role":"current"}})"), "error: missing field `slot`"},
        {status_line(R"(,"launcher":{"running":{"role":null,"slot":{"kind":"bundled"}}})"), "error: invalid type"},
        {status_line(R"(,"last_trial":{"version":"1.0","result":"confirmed","at":9223372036854775808})"),
         "error: invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : cases) {
        const std::string got = report_of(c.line);
        // Errors are matched by their beginning, since the reader may add what it expected or
        // where it stopped; reports must match in full.
        if (c.report.starts_with("error: "))
            EXPECT_TRUE(got.starts_with(c.report)) << c.line << "\n" << got;
        else
            EXPECT_EQ(got, c.report) << c.line;
    }
}

// Only the members that belong to the kind are judged: "unsupported" ignores a numeric reason and
// a null status, and unfamiliar kinds become json::Unknown whatever else they carry.
TEST(AgentAnswerCodec, ReadsTheOtherKindsExactly) {
    struct Case {
        const char* line;
        AgentAnswer answer;
    } cases[] = {
        {R"({"kind":"done","message":"m"})", AgentAnswerDone{"m"}},
        {R"({"message":"m","kind":"done","x":null})", AgentAnswerDone{"m"}},
        {R"({"kind":"failed","reason":"x"})", AgentAnswerFailed{"x"}},
        {R"({"kind":"unsupported"})", AgentAnswerUnsupported{}},
        {R"({"kind":"unsupported","reason":7,"status":null})", AgentAnswerUnsupported{}},
        {R"({"kind":"unknown"})", json::Unknown{}},
        {R"({"kind":"Done","message":"m"})", json::Unknown{}},
        {R"({"kind":"restarted","when":[1]})", json::Unknown{}},
    };
    for (const auto& c : cases) {
        auto r = read_agent_answer(c.line);
        ASSERT_TRUE(r) << c.line << ": " << r.error().text();
        EXPECT_EQ(*r, c.answer) << c.line;
    }
    // These must fail: a required text that is missing or null, no kind at all, a repeated kind,
    // characters after the object, empty input, an unclosed object, and a bare string in place of
    // an object.
    for (const char* bad : {R"({"kind":"done"})", R"({"kind":"failed","reason":null})", R"({"message":"m"})",
                            R"({"kind":"done","kind":"done","message":"m"})", R"({"kind":"done","message":"m"}x)", "",
                            R"({"kind":"done","message":"m")", R"("done")"})
        EXPECT_FALSE(read_agent_answer(bad)) << bad;
}

TEST(AgentAnswerCodec, WritesKindFirst) {
    EXPECT_EQ(encode_agent_answer(AgentAnswerDone{"m"}), R"({"kind":"done","message":"m"})");
    EXPECT_EQ(encode_agent_answer(AgentAnswerFailed{"r"}), R"({"kind":"failed","reason":"r"})");
    EXPECT_EQ(encode_agent_answer(AgentAnswerUnsupported{}), R"({"kind":"unsupported"})");
    // Only two members are set, so the expected text also fixes how the unset ones look: they are
    // written as null, and drift as [], rather than being left out as allow_older is in a request.
    AgentStatus status;
    status.agent_version = "0.1.0";
    status.role = AgentRole::Current;
    EXPECT_EQ(
        encode_agent_answer(AgentAnswerStatus{status}),
        R"({"kind":"status","status":{"agent_version":"0.1.0","release":null,"role":"current","note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,"launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null}})");
}

}  // namespace
}  // namespace hv::proto
