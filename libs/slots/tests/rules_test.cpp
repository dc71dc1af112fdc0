// Opening, confirming and reverting trials: each rule's edge cases as one table.
#include "hv/slots/rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support.hpp"

namespace hv::slots {
namespace {

using testing::v;

// Passed in as an argument and never read from a clock, so the at fields below can be compared
// exactly.
constexpr std::int64_t now = 1767225600000;

AppSlot release(const char* version) { return AppSlot(AppSlotRelease{v(version)}); }
// Slots{} has the bundled build as current too, so rows that leave current out start from this
// same state.
const AppSlot bundled = AppSlot(AppSlotBundled{});

// after is the whole record and not just the fields a rule should change, so a field changed by
// mistake fails the row as well.
struct TryCase {
    const char* name;
    Slots before;
    TryRequest request;
    std::optional<std::string> refusal;
    Slots after;
};

TEST(CheckTryRequest, RefusesOrOpensTheTrial) {
    // Its version and time differ from those used in the requests, so a refusal left over from
    // before cannot pass for a new one.
    const Refusal old_refusal{v("0.9"), "이미 쓰고 있는 버전이다", 1};
    const Outcome reverted_b{v("B"), TrialResult::Reverted, "시험 빌드가 확인 전에 끝났다", 5};
    const Outcome confirmed_b{v("B"), TrialResult::Confirmed, std::nullopt, 5};
    // The checks run in a fixed order: an open trial first, then the current release, then the
    // reverted outcome. retry lifts just the last of these, so the rows that pass true against an
    // open trial or the current release are still refused. Accepting clears refused but keeps
    // last, and the new trial starts with 0 launches. The request for version "bundled" shows that
    // a current which is not a release has no version to compare with.
    const TryCase cases[] = {
        {"A on trial refuses B, naming A",
         {.current = release("C"), .trial = Trial{v("A"), 2}},
         {v("B"), false},
         "A 을 시험하는 중이다",
         {.current = release("C"), .trial = Trial{v("A"), 2}, .refused = Refusal{v("B"), "A 을 시험하는 중이다", now}}},
        {"a trial open refuses even with retry and even its own version",
         {.trial = Trial{v("A"), 0}},
         {v("A"), true},
         "A 을 시험하는 중이다",
         {.trial = Trial{v("A"), 0}, .refused = Refusal{v("A"), "A 을 시험하는 중이다", now}}},
        {"the current release is refused",
         {.current = release("B"), .previous = release("A")},
         {v("B"), true},
         "이미 쓰고 있는 버전이다",
         {.current = release("B"),
          .previous = release("A"),
          .refused = Refusal{v("B"), "이미 쓰고 있는 버전이다", now}}},
        {"a version equal to previous only is accepted",
         {.current = release("B"), .previous = release("A"), .refused = old_refusal},
         {v("A"), false},
         std::nullopt,
         {.current = release("B"), .previous = release("A"), .trial = Trial{v("A"), 0}}},
        {"a bundled current never refuses by version",
         {.current = bundled},
         {v("bundled"), false},
         std::nullopt,
         {.current = bundled, .trial = Trial{v("bundled"), 0}}},
        {"an unknown current never refuses by version",
         {.current = AppSlot(hv::json::Unknown{})},
         {v("B"), false},
         std::nullopt,
         {.current = AppSlot(hv::json::Unknown{}), .trial = Trial{v("B"), 0}}},
        {"a reverted version without retry is refused",
         {.current = release("A"), .last = reverted_b},
         {v("B"), false},
         "시험했다가 되돌린 버전이다. 다시 시험하려면 retry 를 준다",
         {.current = release("A"),
          .last = reverted_b,
          .refused = Refusal{v("B"), "시험했다가 되돌린 버전이다. 다시 시험하려면 retry 를 준다", now}}},
        {"a reverted version with retry is accepted and the refusal cleared",
         {.current = release("A"), .last = reverted_b, .refused = Refusal{v("B"), "x", 3}},
         {v("B"), true},
         std::nullopt,
         {.current = release("A"), .trial = Trial{v("B"), 0}, .last = reverted_b}},
        {"another version than the reverted one is accepted",
         {.current = release("A"), .last = reverted_b},
         {v("C"), false},
         std::nullopt,
         {.current = release("A"), .trial = Trial{v("C"), 0}, .last = reverted_b}},
        {"a confirmed version that is no longer current is accepted",
         {.current = release("A"), .previous = release("B"), .last = confirmed_b},
         {v("B"), false},
         std::nullopt,
         {.current = release("A"), .previous = release("B"), .trial = Trial{v("B"), 0}, .last = confirmed_b}},
        {"versions are compared as exact texts",
         {.current = release("b")},
         {v("B"), false},
         std::nullopt,
         {.current = release("b"), .trial = Trial{v("B"), 0}}},
        {"a later refusal replaces an earlier one",
         {.trial = Trial{v("A"), 1}, .refused = old_refusal},
         {v("C"), false},
         "A 을 시험하는 중이다",
         {.trial = Trial{v("A"), 1}, .refused = Refusal{v("C"), "A 을 시험하는 중이다", now}}},
    };
    for (const auto& c : cases) {
        // Works on a copy, since the call changes its argument and the table is const.
        Slots slots = c.before;
        // The returned text and the record are checked separately: a refusal must reach the caller
        // and also be kept in refused with the request's version and time.
        EXPECT_EQ(check_try_request(slots, c.request, now), c.refusal) << c.name;
        EXPECT_EQ(slots, c.after) << c.name;
    }
}

// change runs one call on the record. For confirm_trial, changed is what the call itself returns,
// true when it closed the trial.
struct ChangeCase {
    const char* name;
    Slots before;
    std::function<bool(Slots&)> change;
    bool changed;
    Slots after;
};

TEST(ConfirmAndRevert, CloseOnlyTheOpenTrial) {
    const Refusal refusal{v("D"), "이미 쓰고 있는 버전이다", 2};
    // current, previous, trial and refused hold four different versions, so a mix-up of slots
    // shows. After a confirm A has moved to previous and C is gone; after a revert both stay where
    // they were. The refusal of D lasts through either, since closing a trial does not clear it.
    const Slots b_on_trial{
        .current = release("A"), .previous = release("C"), .trial = Trial{v("B"), 2}, .refused = refusal};
    // The row with the trial's own version object passes a reference into the record being
    // changed. Resetting the trial destroys that object, so confirm_trial has to copy the version
    // first or the outcome would be written from a dead string.
    const ChangeCase cases[] = {
        {"confirm of trial B: current B, previous A",
         b_on_trial,
         [](Slots& s) { return confirm_trial(s, v("B"), now); },
         true,
         {.current = release("B"),
          .previous = release("A"),
          .last = Outcome{v("B"), TrialResult::Confirmed, std::nullopt, now},
          .refused = refusal}},
        {"confirm with the trial's own version object",
         b_on_trial,
         [](Slots& s) { return confirm_trial(s, s.trial->version, now); },
         true,
         {.current = release("B"),
          .previous = release("A"),
          .last = Outcome{v("B"), TrialResult::Confirmed, std::nullopt, now},
          .refused = refusal}},
        {"confirm from the bundled build keeps it as previous",
         {.trial = Trial{v("B"), 0}},
         [](Slots& s) { return confirm_trial(s, v("B"), now); },
         true,
         {.current = release("B"),
          .previous = bundled,
          .last = Outcome{v("B"), TrialResult::Confirmed, std::nullopt, now}}},
        {"confirm of another version changes nothing", b_on_trial,
         [](Slots& s) { return confirm_trial(s, v("C"), now); }, false, b_on_trial},
        {"confirm without a trial changes nothing",
         {.current = release("A")},
         [](Slots& s) { return confirm_trial(s, v("A"), now); },
         false,
         {.current = release("A")}},
        {"revert of trial B records it and keeps current and previous",
         b_on_trial,
         [](Slots& s) {
             // revert_trial returns nothing, so the lambda supplies the flag itself and the row
             // rests on comparing after.
             revert_trial(s, "시험 빌드가 확인 전에 끝났다", now);
             return true;
         },
         true,
         {.current = release("A"),
          .previous = release("C"),
          .last = Outcome{v("B"), TrialResult::Reverted, "시험 빌드가 확인 전에 끝났다", now},
          .refused = refusal}},
        {"revert without a trial changes nothing",
         {.current = release("A"), .last = Outcome{v("Z"), TrialResult::Confirmed, std::nullopt, 1}},
         [](Slots& s) {
             // With no trial open there is nothing to record: last must still hold the outcome of
             // Z with its time of 1.
             revert_trial(s, "d", now);
             return false;
         },
         false,
         {.current = release("A"), .last = Outcome{v("Z"), TrialResult::Confirmed, std::nullopt, 1}}},
    };
    for (const auto& c : cases) {
        Slots slots = c.before;
        EXPECT_EQ(c.change(slots), c.changed) << c.name;
        EXPECT_EQ(slots, c.after) << c.name;
    }
}

// Runs the rules on one record in sequence, where the tables above start each call afresh. The
// times 1 to 5 show which call wrote what.
TEST(TrialRules, AReversionBlocksTheVersionUntilRetry) {
    Slots slots{.current = release("A")};
    ASSERT_EQ(check_try_request(slots, {v("B"), false}, 1), std::nullopt);
    // Leaves B in last as reverted, which is what the next request runs into.
    revert_trial(slots, "시험 빌드가 확인 전에 끝났다", 2);
    EXPECT_EQ(check_try_request(slots, {v("B"), false}, 3),
              "시험했다가 되돌린 버전이다. 다시 시험하려면 retry 를 준다");
    ASSERT_EQ(check_try_request(slots, {v("B"), true}, 4), std::nullopt);
    // The request at time 3 was recorded as refused; accepting the one at time 4 has to wipe that
    // again.
    EXPECT_EQ(slots.refused, std::nullopt);
    ASSERT_TRUE(confirm_trial(slots, v("B"), 5));
    // The confirmation overwrites the reverted outcome, so nothing of the first trial is left: B
    // is current, A is previous, and last carries time 5.
    EXPECT_EQ(slots, (Slots{.current = release("B"),
                            .previous = release("A"),
                            .last = Outcome{v("B"), TrialResult::Confirmed, std::nullopt, 5}}));
}

}  // namespace
}  // namespace hv::slots
