/*
 * Tests operator login from the password rules up to many logins at once. The lower layers are
 * checked alone: rules, hashes, token digests and the list of recent failures. LoginFailures then
 * adds places for verifications still running, and the PasswordLogin fixture joins it to a real
 * store through check_operator_password. Most cases are tables of steps that run in order on
 * shared state, so a step's expected result depends on those before it. Times are plain
 * millisecond values handed in, so nothing waits for a real minute to pass.
 */
#include "hv/server/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "hv/hex.hpp"
#include "hv/server/store.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/time.hpp"

namespace hv::server {
namespace {

// The login time of each step comes from this clock, read once per login as the server does.
using ::hv::testing::ManualClock;

// ---- password rules ----

TEST(PasswordRules, LengthInCharactersThenBlanksAtEitherEnd) {
    // The messages are compared word for word, so a change of wording in the rules has to be made
    // here too.
    const std::string too_short = "비밀번호는 12자 이상이어야 합니다.";
    const std::string blank_end = "비밀번호의 앞뒤에 공백을 둘 수 없습니다.";
    // The length rule goes first: " abcdefghij" breaks both rules, being 11 characters with a
    // blank in front, and gets only the length error. Twelve blanks are long enough and so fail on
    // the blanks. Length counts characters, not bytes: four Hangul syllables fill 12 bytes and are
    // still too short.
    struct Case {
        const char* what;
        std::string password;
        std::string error;  // empty: accepted
    } cases[] = {
        {"empty", "", too_short},
        {"11 characters", "abcdefghijk", too_short},
        {"12 characters", "abcdefghijkl", ""},
        {"12 Hangul syllables, 36 bytes", "가나다라마바사아자차카타", ""},
        {"4 Hangul syllables, 12 bytes", "가나다라", too_short},
        {"11 characters with a leading space: length first", " abcdefghij", too_short},
        {"leading space", " abcdefghijkl", blank_end},
        {"trailing space", "abcdefghijkl ", blank_end},
        {"trailing tab", "abcdefghijkl\t", blank_end},
        {"trailing line feed", "abcdefghijkl\n", blank_end},
        {"leading no-break space", "\u00A0abcdefghijkl", blank_end},
        {"trailing ideographic space", "abcdefghijkl\u3000", blank_end},
        {"leading line separator", "\u2028abcdefghijkl", blank_end},
        {"trailing next line", "abcdefghijkl\u0085", blank_end},
        {"only blanks", "            ", blank_end},
        {"space inside", "correct horse battery", ""},
        {"zero-width space is no white space", "abcdefghijk\u200B", ""},
        {"long", std::string(500, 'x'), ""},
    };
    for (const auto& c : cases) {
        auto r = check_password_rules(c.password);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.what;
            // The whole chain is compared, so the error must hold this one message with no context
            // wrapped around it.
            EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << c.what;
        }
    }
}

// ---- hashing ----

// "$argon2id$v=19$m=19456,t=2,p=1$" then a 16-byte salt and a 32-byte output in unpadded base64.
bool is_expected_phc(std::string_view phc) {
    constexpr std::string_view head = "$argon2id$v=19$m=19456,t=2,p=1$";
    if (!phc.starts_with(head)) return false;
    auto rest = phc.substr(head.size());
    auto dollar = rest.find('$');
    if (dollar == std::string_view::npos) return false;
    auto salt = rest.substr(0, dollar);
    auto hash = rest.substr(dollar + 1);
    auto base64 = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        });
    };
    // Unpadded base64 takes 22 characters for 16 bytes (128 bits at 6 a character) and 43 for 32
    // bytes (256 bits). A further '$' section would fail here as well, since '$' is not in the
    // alphabet.
    return salt.size() == 22 && hash.size() == 43 && base64(salt) && base64(hash);
}

// Two hashes of one password must differ because each has its own salt. Both still verify, since
// the salt is read back from the stored string.
TEST(PasswordHash, IsArgon2idPhcWithTheFixedSettingsAndAFreshSalt) {
    auto first = hash_password("correct horse battery").value();
    auto second = hash_password("correct horse battery").value();
    EXPECT_TRUE(is_expected_phc(first)) << first;
    EXPECT_TRUE(is_expected_phc(second)) << second;
    EXPECT_NE(first, second);
    EXPECT_TRUE(verify_password("correct horse battery", first));
    EXPECT_TRUE(verify_password("correct horse battery", second));
    EXPECT_FALSE(verify_password("correct horse batterY", first));
    // Verification does not trim: one trailing space makes it a different password.
    EXPECT_FALSE(verify_password("correct horse battery ", first));
}

// Algorithm, memory, passes and lanes come from the stored string, so hashes made with settings
// other than those of hash_password still verify. A string that cannot be parsed counts as a
// mismatch and gives false. In the altered output only the last character changes, from 4 to 5.
// The 43rd character holds four bits of output and two spare ones, and these two differ just in a
// spare bit, so even that must not pass as the same hash.
TEST(PasswordHash, StoredSettingsDecideTheVerification) {
    // Reference vectors of the argon2 reference implementation: "password", salt "somesalt".
    struct Case {
        const char* what;
        const char* stored;
        const char* password;
        bool matches;
    } cases[] = {
        {"argon2i 64 MiB", "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA",
         "password", true},
        {"argon2i two lanes", "$argon2i$v=19$m=256,t=2,p=2$c29tZXNhbHQ$T/XOJ2mh1/TIpJHfCdQan76Q5esCFVoT5MAeIM1Oq2E",
         "password", true},
        {"argon2id 256 KiB", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
         "password", true},
        {"argon2d", "$argon2d$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$lV5dWxY6G2C7o1/DbQSWR0+6T2tZrVNihmbwf7L5Pq8", "password",
         true},
        {"wrong password", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
         "Password", false},
        {"altered output", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/5",
         "password", false},
        {"unknown version", "$argon2id$v=18$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
         "password", false},
        {"unknown algorithm", "$argon2x$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
         "password", false},
        {"no hash output", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ", "password", false},
        {"no PHC string", "not a hash", "password", false},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_password(c.password, c.stored), c.matches) << c.what;
}

// ---- tokens ----

TEST(SessionTokens, AreRandomAndStoredOnlyAsTheDigestOfTheRawBytes) {
    auto a = random_token().value();
    auto b = random_token().value();
    EXPECT_FALSE(a == b);

    struct Case {
        std::array<std::uint8_t, 32> bytes;
        const char* digest;
    } cases[] = {
        {{}, "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"},
        {[] {
             // Bytes 0 to 31 in ascending order, so a digest taken over them in another order
             // would not match.
             std::array<std::uint8_t, 32> v{};
             for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i);
             return v;
         }(),
         "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd"},
    };
    for (const auto& c : cases) {
        proto::SessionToken token(c.bytes);
        EXPECT_EQ(hex_encode(token_digest(token)), c.digest);
        // Hashing the 64-character hex text gives another value, so whoever stores or looks up a
        // session must digest the raw bytes.
        EXPECT_NE(token_digest(token), crypto::sha256(token.to_hex()));
    }
    // 30 days of 86,400,000 ms each. The product is beyond a signed 32-bit integer, so the
    // constant needs a 64-bit type.
    EXPECT_EQ(session_lifetime_ms, 2'592'000'000);
}

// ---- lock-out ----

TEST(LockOut, WrongPasswordsCountForSixtySeconds) {
    struct Step {
        enum { Record, Check } op;
        std::int64_t now;
        bool locked;            // for Check
        std::size_t remaining;  // entries left after the step
    } steps[] = {
        {Step::Check, 0, false, 0},
        {Step::Record, 0, false, 1},
        {Step::Record, 1000, false, 2},
        {Step::Record, 2000, false, 3},
        {Step::Record, 3000, false, 4},
        {Step::Check, 3500, false, 4},
        {Step::Record, 4000, false, 5},
        {Step::Check, 4000, true, 5},
        {Step::Check, 59'999, true, 5},
        {Step::Check, 60'000, false, 4},  // exactly 60 s old no longer counts
        {Step::Check, 60'999, false, 4},
        {Step::Check, 61'000, false, 3},
        {Step::Check, 64'000, false, 0},
        // A clock set back: entries later than now count as recent and stay.
        {Step::Record, 100'000, false, 1},
        {Step::Record, 100'000, false, 2},
        {Step::Record, 100'000, false, 3},
        {Step::Record, 100'000, false, 4},
        {Step::Record, 100'000, false, 5},
        {Step::Check, 50'000, true, 5},
    };
    // One list goes through all the steps, so inserting or moving a step changes the expected
    // counts after it.
    FailureList list;
    for (const auto& s : steps) {
        if (s.op == Step::Record) {
            record_login_failure(list, s.now);
        } else {
            EXPECT_EQ(login_locked_out(list, s.now), s.locked) << "at " << s.now;
        }
        // The size shows that a check also removes what has aged out. At 60'000 the entry of 0
        // goes and four are left; at 64'000 those of 2000, 3000 and 4000 go together, the last
        // being exactly 60 s old.
        EXPECT_EQ(list.size(), s.remaining) << "at " << s.now;
    }
}

TEST(LockOut, ALoginWaitsWhileVerificationsInProgressCouldUseUpTheLimit) {
    using Turn = LoginFailures::Turn;
    LoginFailures failures;
    ManualClock clock;
    std::vector<LoginFailures::Attempt> running;
    // Recorded failures and running attempts together may reach five. At 40 there are three
    // running and one recorded, so a login may begin; at 50 the sum is five and the next must
    // wait. At 100 four are recorded and none is running, so one more goes. Only five recorded
    // failures give Locked; a sum of five that includes running attempts gives Wait. In steps
    // other than Begin the turn is not looked at.
    struct Step {
        std::int64_t now;
        enum { Begin, Wrong, Right, Release, Drop } op;
        Turn turn;    // for Begin
        bool locked;  // locked_out() after the step
    } steps[] = {
        // Five logins verify at once; a sixth waits, since all five may turn out wrong. Nothing
        // is locked yet: a right password is never refused for attempts still running.
        {0, Step::Begin, Turn::Go, false},
        {0, Step::Begin, Turn::Go, false},
        {0, Step::Begin, Turn::Go, false},
        {0, Step::Begin, Turn::Go, false},
        {0, Step::Begin, Turn::Go, false},
        {10, Step::Begin, Turn::Wait, false},
        // A right password frees its place; a wrong one keeps it as a recorded failure, at its
        // own login time (0 here).
        {20, Step::Right, Turn::Go, false},
        {30, Step::Wrong, Turn::Go, false},
        {40, Step::Begin, Turn::Go, false},
        {50, Step::Begin, Turn::Wait, false},
        // An attempt ended without verdict (no password set) frees its place unrecorded.
        {60, Step::Release, Turn::Go, false},
        // One that ends unsettled (its worker failed) counts as wrong.
        {70, Step::Drop, Turn::Go, false},
        {80, Step::Wrong, Turn::Go, false},
        {90, Step::Wrong, Turn::Go, false},
        {100, Step::Begin, Turn::Go, false},
        {105, Step::Begin, Turn::Wait, false},
        {110, Step::Wrong, Turn::Go, true},
        // Failures recorded at 0, 0, 0, 0 and 100: locked until the four age out.
        {120, Step::Begin, Turn::Locked, true},
        {59'999, Step::Begin, Turn::Locked, true},
        {60'000, Step::Begin, Turn::Go, false},
        {60'000, Step::Right, Turn::Go, false},
    };
    for (const auto& s : steps) {
        clock.set(s.now);
        const std::int64_t now = clock.now_ms();
        switch (s.op) {
            case Step::Begin: {
                auto attempt = failures.try_begin_attempt(now);
                // try_begin_attempt does not block: it gives either an attempt or, as its error,
                // the reason there is none. That lets one thread play through the whole table.
                EXPECT_EQ(attempt ? Turn::Go : attempt.error(), s.turn) << "at " << now;
                // The attempt must be kept, since its place is held only while it lives or until
                // it is settled.
                if (attempt) running.push_back(std::move(*attempt));
                break;
            }
            case Step::Wrong:
                // Steps settle the attempt begun last, so the release at 60 ends the one begun at
                // 40, not one of the first five. Destroying an attempt after its verdict must not
                // count it a second time.
                running.back().wrong();
                running.pop_back();
                break;
            case Step::Right:
                running.back().right();
                running.pop_back();
                break;
            case Step::Release:
                running.back().release();
                running.pop_back();
                break;
            // Destroying the attempt without a verdict is the point here: its destructor records a
            // failure, which takes the recorded ones from one to two at step 70.
            case Step::Drop: running.pop_back(); break;
        }
        EXPECT_EQ(failures.locked_out(now), s.locked) << "at " << now;
        // A place is taken by a successful Begin alone and given back exactly once, whichever way
        // the attempt ends.
        EXPECT_EQ(failures.in_progress(), running.size()) << "at " << now;
    }
}

TEST(LockOut, AWaitingLoginGoesOnWhenAVerificationIsFoundRight) {
    LoginFailures failures;
    std::vector<LoginFailures::Attempt> running;
    // The first five attempts fit within the limit, so each result holds an attempt and can be
    // dereferenced.
    for (int i = 0; i < 5; ++i) running.push_back(std::move(*failures.try_begin_attempt(0)));
    std::promise<bool> went_on;
    // begin_attempt blocks until there is a place or a lock-out. The test holds in either order:
    // if right() comes first, the waiter finds four running and goes on at once.
    std::thread waiter([&] { went_on.set_value(failures.begin_attempt(0).has_value()); });
    running.back().right();
    running.pop_back();
    EXPECT_TRUE(went_on.get_future().get());
    waiter.join();
}

TEST(LockOut, AWaitingLoginIsLockedOutWhenTheVerificationsAreAllWrong) {
    LoginFailures failures;
    std::vector<LoginFailures::Attempt> running;
    for (int i = 0; i < 5; ++i) running.push_back(std::move(*failures.try_begin_attempt(0)));
    std::promise<bool> went_on;
    std::thread waiter([&] { went_on.set_value(failures.begin_attempt(0).has_value()); });
    // Each wrong verdict turns a running attempt into a recorded failure, so the sum stays at five
    // and no place comes free on the way. The waiter gets its answer when the fifth is recorded.
    // All times are 0, so none ages out meanwhile.
    for (auto& attempt : running) attempt.wrong();
    EXPECT_FALSE(went_on.get_future().get());
    waiter.join();
}

// A real store in a temporary folder, with one failure list and one clock for the whole test.
// Members are destroyed in reverse order, so the store closes before its folder is removed.
class PasswordLogin : public ::testing::Test {
protected:
    PasswordLogin() { store_.emplace(open_store(dir_ / "control.db").value()); }
    Store& store() { return *store_; }

    // Each step's verdict at its time.
    template <class Steps>
    void expect_verdicts(const Steps& steps) {
        for (const auto& s : steps) {
            clock_.set(s.now);
            // value() throws when the store or the hashing reports an error, so such an error
            // fails the test and is not mistaken for a verdict.
            EXPECT_EQ(check_operator_password(failures_, store(), s.password, clock_.now_ms()).value(), s.verdict)
                << "at " << s.now;
        }
    }

    // The verdicts of `logins` checks let go at the same moment, login i with password(i).
    std::vector<PasswordVerdict> simultaneous(int logins, const std::function<std::string(int)>& password) {
        // The latch opens once as many threads have arrived as it was made for, so its count must
        // equal the number of threads started.
        std::latch start(logins);
        std::vector<PasswordVerdict> verdicts(static_cast<std::size_t>(logins));
        std::vector<std::thread> workers;
        for (int i = 0; i < logins; ++i) {
            workers.emplace_back([&, i] {
                start.arrive_and_wait();
                // The vector has its full size beforehand and each thread writes only its own
                // element, so no lock is needed. All logins carry the time 1000, so no failure
                // ages out between them.
                verdicts[static_cast<std::size_t>(i)] =
                    check_operator_password(failures_, store(), password(i), 1000).value();
            });
        }
        for (auto& w : workers) w.join();
        return verdicts;
    }

    ::hv::testing::TempDir dir_;
    std::optional<Store> store_;
    LoginFailures failures_;
    ManualClock clock_;
};

TEST_F(PasswordLogin, TimelineOfWrongAndRightPasswords) {
    using V = PasswordVerdict;
    const std::string right = "correct horse battery";
    struct Step {
        std::int64_t now;
        const char* password;
        V verdict;
    } before_set[] = {
        // No password set: nothing is recorded, whatever is typed.
        {0, "a", V::NotConfigured}, {1, "b", V::NotConfigured}, {2, "c", V::NotConfigured},
        {3, "d", V::NotConfigured}, {4, "e", V::NotConfigured}, {5, "f", V::NotConfigured},
    };
    // Six tries are one more than the limit, so a single recorded failure for each would show up
    // as Locked on the last.
    expect_verdicts(before_set);

    // The failures of 2000, 3000, 4000, 6000 and 7000 make five, so at 7001 even the right
    // password is refused. At 62'000 the oldest is 60 s old and drops out, which leaves room for
    // one verification; it is wrong and the list is full again. At 63'000 the failure of 3000 goes
    // too and the right password gets in.
    ASSERT_TRUE(set_operator_password(store(), right));
    // One step a line; clang-format 14 misreads the digit separators and never settles.
    // clang-format off
    Step after_set[] = {
        {1000, right.c_str(), V::Right},
        {2000, "wrong 1", V::Wrong},
        {3000, "wrong 2", V::Wrong},
        {4000, "wrong 3", V::Wrong},
        {5000, right.c_str(), V::Right},  // a right password does not clear the list
        {6000, "wrong 4", V::Wrong},
        {7000, "wrong 5", V::Wrong},
        {7001, right.c_str(), V::Locked},
        {61'999, right.c_str(), V::Locked},
        {62'000, "wrong 6", V::Wrong},  // the failure of 2000 aged out
        {62'001, right.c_str(), V::Locked},
        {63'000, right.c_str(), V::Right},
    };
    // clang-format on
    expect_verdicts(after_set);
    // Logins that were refused or found no password set must leave no place taken either.
    EXPECT_EQ(failures_.in_progress(), 0u);
}

// Five logins verify while the others wait. Each wrong verdict keeps its place as a failure, so
// the waiting five end as Locked without a verification, however the threads are scheduled.
TEST_F(PasswordLogin, SimultaneousWrongPasswordsCannotGetPastTheLimit) {
    ASSERT_TRUE(set_operator_password(store(), "correct horse battery"));
    auto verdicts = simultaneous(10, [](int i) { return "guess " + std::to_string(i); });
    auto wrong = std::count(verdicts.begin(), verdicts.end(), PasswordVerdict::Wrong);
    auto locked = std::count(verdicts.begin(), verdicts.end(), PasswordVerdict::Locked);
    EXPECT_EQ(wrong, 5);
    EXPECT_EQ(locked, 5);
    // One millisecond later all five failures still count, so the right password is refused as
    // well.
    EXPECT_EQ(check_operator_password(failures_, store(), "correct horse battery", 1001).value(),
              PasswordVerdict::Locked);
}

// Ten logins exceed the five places, so some may have to wait, but a full house of running
// attempts must never turn a right password away. Each right verdict frees a place for the next.
TEST_F(PasswordLogin, SimultaneousRightPasswordsAllGetIn) {
    ASSERT_TRUE(set_operator_password(store(), "correct horse battery"));
    auto verdicts = simultaneous(10, [](int) { return std::string("correct horse battery"); });
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), PasswordVerdict::Right), 10);
    EXPECT_EQ(failures_.in_progress(), 0u);
}

}  // namespace
}  // namespace hv::server
