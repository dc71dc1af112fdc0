/*
 * Checks the messages exchanged with the kiosk app over its pipe. Messages to the app are encoded,
 * compared with an exact text, and read back into an equal value. Messages from the app are read
 * and written back, so a table can show which inputs are tolerated, what is dropped from them, and
 * which are unreadable. The remaining tests fix the pipe's name and the deepest nesting the reader
 * accepts.
 */
#include "hv/proto/app_pipe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hv/proto/identity.hpp"

namespace hv::proto {
namespace {

TEST(AppPipeName, IsThePipePrefixAndTheKioskId) {
    EXPECT_EQ(app_pipe_name(*kiosk_id_new("KSK-7QF2K3M9")), "\\\\.\\pipe\\halvora-kiosk-KSK-7QF2K3M9");
}

// The screen object carries its own tag, also called screen, inside the message's screen member.
// The id 18446744073709551615 is the largest u64 and must survive without passing through a
// floating-point number. A music command without a track leaves that member out.
TEST(AppDownCodec, WritesKindFirstAndTheScreenTaggedInside) {
    struct Case {
        AppDown message;
        const char* text;
    } cases[] = {
        {AppDownShow{ScreenWaitingForApproval{"KSK-7QF2K3M9", "ABCD-EFGH-JKMN"}},
         R"({"kind":"show","screen":{"screen":"waiting_for_approval","kiosk_id":"KSK-7QF2K3M9","code":"ABCD-EFGH-JKMN"}})"},
        {AppDownShow{ScreenConnecting{"KSK-7QF2K3M9"}},
         R"({"kind":"show","screen":{"screen":"connecting","kiosk_id":"KSK-7QF2K3M9"}})"},
        {AppDownShow{ScreenReady{"KSK-7QF2K3M9"}},
         R"({"kind":"show","screen":{"screen":"ready","kiosk_id":"KSK-7QF2K3M9"}})"},
        {AppDownMedia{1, MediaCommandPlayMusic{"calm", std::nullopt}},
         R"({"kind":"media","id":1,"media":{"do":"play_music","style":"calm"}})"},
        {AppDownMedia{18446744073709551615u, MediaCommandStatus{}},
         R"({"kind":"media","id":18446744073709551615,"media":{"do":"status"}})"},
        {json::Unknown{}, R"({"kind":"unknown"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_app_down(c.message), c.text);
        auto back = read_app_down_text(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text();
        EXPECT_EQ(*back, c.message) << c.text;
    }
}

TEST(AppUpCodec, ReadsAsTheLauncherDoes) {
    // Blanks and line ends after the object are accepted, but a second object or a stray letter is
    // not. An unfamiliar kind or reply status becomes unknown, so the message stays readable; with
    // status "later" the answer still keeps its id 2. The id itself must be a whole number from 0
    // to 18446744073709551615, so one more than that, -1, 1.5 and "1" all make the message
    // unreadable.
    struct Case {
        const char* text;
        const char* read;  // the message written back, or nullptr: unreadable
    } cases[] = {
        {R"({"kind":"hello","app_version":"1.4.0"})", R"({"kind":"hello","app_version":"1.4.0"})"},
        {R"({"app_version":"1.4.0","kind":"hello"})", R"({"kind":"hello","app_version":"1.4.0"})"},
        {R"({"kind":"hello"})", nullptr},
        {R"({"kind":"hello","app_version":7})", nullptr},
        {R"({"kind":"hello","app_version":"1","app_version":"2"})", nullptr},
        {R"({"kind":"hello","kind":"hello","app_version":"1"})", nullptr},
        {R"({"kind":"alive"})", R"({"kind":"alive"})"},
        {R"({"kind":"alive","uptime":5,"extra":{"a":[1]}})", R"({"kind":"alive"})"},
        {R"({"kind":"alive"}   )", R"({"kind":"alive"})"},
        {"{\"kind\":\"alive\"}\t\r\n", R"({"kind":"alive"})"},
        {R"({"kind":"alive"} {"kind":"alive"})", nullptr},
        {R"({"kind":"alive"}x)", nullptr},
        {"", nullptr},
        {R"({"kind":"alive")", nullptr},
        {R"({"kind":7})", nullptr},
        {R"({"alive":true})", nullptr},
        {R"(["alive"])", R"({"kind":"alive"})"},
        {R"({"kind":"dance","app_version":"1"})", R"({"kind":"unknown"})"},
        {R"({"kind":"unknown"})", R"({"kind":"unknown"})"},
        {R"({"kind":"answer","id":1,"reply":{"status":"done","output":"{\"music\":\"on\"}"}})",
         R"({"kind":"answer","id":1,"reply":{"status":"done","output":"{\"music\":\"on\"}"}})"},
        {R"({"reply":{"status":"failed","reason":"x"},"kind":"answer","id":18446744073709551615})",
         R"({"kind":"answer","id":18446744073709551615,"reply":{"status":"failed","reason":"x"}})"},
        {R"({"kind":"answer","id":2,"reply":{"status":"later"}})",
         R"({"kind":"answer","id":2,"reply":{"status":"unknown"}})"},
        {R"({"kind":"answer","id":-1,"reply":{"status":"unsupported"}})", nullptr},
        {R"({"kind":"answer","id":1.5,"reply":{"status":"unsupported"}})", nullptr},
        {R"({"kind":"answer","id":"1","reply":{"status":"unsupported"}})", nullptr},
        {R"({"kind":"answer","id":18446744073709551616,"reply":{"status":"unsupported"}})", nullptr},
        {R"({"kind":"answer","reply":{"status":"unsupported"}})", nullptr},
        {R"({"kind":"answer","id":1})", nullptr},
        {R"({"kind":"answer","id":1,"reply":{"status":"failed"}})", nullptr},
    };
    for (const auto& c : cases) {
        auto up = read_app_up_text(c.text);
        if (!c.read) {
            // The streamed part is evaluated only when the expectation fails, which is when up
            // holds a message, so dereferencing it there is valid.
            EXPECT_FALSE(up) << c.text << " read as " << encode_app_up(*up);
            continue;
        }
        ASSERT_TRUE(up) << c.text << ": " << up.error().text();
        EXPECT_EQ(encode_app_up(*up), c.read) << c.text;
    }
}

// The member x is of no use to an alive message, yet its depth still counts: skipping a value does
// not exempt it from the limit.
TEST(AppUpCodec, NestingBeyond128LevelsIsUnreadable) {
    auto nested = [](std::size_t levels) {
        // The message's own object is the first level.
        return R"({"kind":"alive","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // With 128 levels the text has the outer object and 127 arrays inside it, which is exactly the
    // limit; 129 adds one more array and must fail.
    EXPECT_TRUE(read_app_up_text(nested(128)));
    EXPECT_FALSE(read_app_up_text(nested(129)));
}

}  // namespace
}  // namespace hv::proto
