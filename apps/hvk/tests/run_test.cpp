// The run frame's rules: which exit code an error gives, and how its report reads.
#include <gtest/gtest.h>

#include "hv/client/errors.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/run.hpp"

namespace {

using namespace hv::hvk;
using hv::Error;
using hv::proto::ErrorCode;

// The text is the same for each code, so a different exit code in the cases below can come only
// from the code itself.
Error refused(ErrorCode code) { return hv::client::api_error({code, "서버가 거절했습니다"}); }

// A required login wins at any depth, giving 3 both inside and outside a stop that carries 6. Next
// comes a stop's own number, so a stop of 5 around a not_found gives 5 and not 7. Then the
// server's code decides, and whatever is left, such as conflict or internal, gives 1.
TEST(ExitCode, FirstRuleThatHoldsDecides) {
    struct Case {
        const char* name;
        Error error;
        int code;
    } cases[] = {
        {"plain", Error("무엇인가 틀렸습니다"), 1},
        {"login required", hv::client::login_required(), 3},
        {"login required under contexts", hv::client::login_required().context("b").context("a"), 3},
        {"login required outside a stop", stop(6, "기기가 거절했습니다").context("x").kind(hv::client::LoginRequired{}),
         3},
        {"a stop inside the login", hv::client::login_required().context("y").kind(Stop{6, "y"}), 3},
        {"stop", stop(4, "KSK-7QF2K3M9 는 지금 연결돼 있지 않습니다."), 4},
        {"stop under a context", stop(2, "--yes 가 없습니다").context("옮기지 않았습니다"), 2},
        {"stop before a refusal", refused(ErrorCode::NotFound).context("z").kind(Stop{5, "z"}), 5},
        {"not_found", refused(ErrorCode::NotFound), 7},
        {"offline", refused(ErrorCode::Offline).context("보내지 못했습니다"), 4},
        {"timeout", refused(ErrorCode::Timeout), 5},
        {"device_failed", refused(ErrorCode::DeviceFailed), 6},
        {"conflict", refused(ErrorCode::Conflict), 1},
        {"unsupported", refused(ErrorCode::Unsupported), 1},
        {"internal", refused(ErrorCode::Internal), 1},
        {"unknown", refused(ErrorCode::Unknown), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_code(c.error), c.code) << c.name;
}

// Help, the version and a usage error print and end before any work starts.
TEST(Run, WorkStartsOnlyForASubcommand) {
    // Static storage lets the lambda count without a capture. The value outlives each case, so the
    // loop sets it back to 0 before every run.
    static int started = 0;
    auto count = [] { ++started; };
    struct Case {
        std::vector<std::string> words;
        int starts;
    } cases[] = {
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"-V"}, 0},
        {{"--version"}, 0},
        {{"status", "--help"}, 0},
        {{"no-such-command"}, 0},
        {{"--server", "http://127.0.0.1:1", "status"}, 1},
    };
    for (const auto& c : cases) {
        started = 0;
        // Both streams are captured to keep help and usage texts out of the test's own output.
        // They are dropped along with run's result, because only the number of starts is judged.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run(c.words, count);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, c.starts) << c.words.front();
    }
}

TEST(FailureReport, ChainOnOneLineAndTheLoginHint) {
    // Contexts are printed from the outermost inwards, joined by a colon and ended by one newline.
    // Of the errors below only the missing login adds a second line, and a stop's number, such as
    // the 7, is not shown.
    EXPECT_EQ(failure_report(Error("원인").context("바깥")), "오류: 바깥: 원인\n");
    EXPECT_EQ(failure_report(hv::client::login_required()),
              "오류: 로그인이 필요합니다.\n`hvk login` 으로 로그인한 뒤 다시 실행하세요.\n");
    EXPECT_EQ(failure_report(refused(ErrorCode::Internal)), "오류: 서버 오류: 서버가 거절했습니다\n");
    EXPECT_EQ(failure_report(stop(7, "없습니다")), "오류: 없습니다\n");
    // Pins the program version and the protocol version, so raising either one means changing this
    // line too.
    EXPECT_EQ(client_label(), "hvk 0.1.0 (proto v1)");
}

}  // namespace
