// One-line fields: each key as the window hands it over, on texts of Latin, Korean and emoji
// characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hv/monitor/state.hpp"

namespace {

using namespace hv::monitor;

// One case: the field before, the key press, and the expected text and outcome. key is the key's
// name and typed the text it produces; they differ with an input method, as in the row where "g"
// types "한".
struct Key {
    const char* name;
    std::string before;
    std::string key;
    bool modifier = false;
    std::optional<std::string> typed;
    std::optional<std::string> clipboard;
    std::string after;
    EditOutcome outcome;
};

class EditField : public ::testing::TestWithParam<Key> {};

TEST_P(EditField, ChangesTheTextAsTheKeySays) {
    const Key& k = GetParam();
    std::string text = k.before;
    // Passed as a function, so edit_field asks for the clipboard itself; an empty result stands
    // for nothing to paste.
    auto clipboard = [&]() { return k.clipboard; };
    // Views the string inside the parameter, which lives until the test ends.
    std::optional<std::string_view> typed;
    if (k.typed) typed = *k.typed;
    // edit_field changes text in place, so the outcome is checked first and the text after it.
    EXPECT_EQ(edit_field(text, k.key, k.modifier, typed, clipboard), k.outcome);
    EXPECT_EQ(text, k.after);
}

// Exactly at the limit of 256 characters, so one more must be refused.
const std::string full(256, 'x');

// The limit counts characters: 250 plus a paste of 10 keeps 6, and 255 plus "한한" keeps one
// syllable, though that makes 258 bytes. The control-character text is split after \x7f because
// the d that follows would otherwise be read as part of the hex escape. The first field becomes
// the test's name, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, EditField,
    ::testing::Values(
        Key{"EnterSubmits", "abc", "enter", false, std::nullopt, std::nullopt, "abc", EditOutcome::Submit},
        Key{"EnterWithModifierSubmits", "abc", "enter", true, std::nullopt, std::nullopt, "abc", EditOutcome::Submit},
        Key{"EscapeEmpties", "abc", "escape", false, std::nullopt, std::nullopt, "", EditOutcome::Changed},
        Key{"EscapeOnEmptyIsAChange", "", "escape", false, std::nullopt, std::nullopt, "", EditOutcome::Changed},
        Key{"BackspaceOnEmpty", "", "backspace", false, std::nullopt, std::nullopt, "", EditOutcome::Unchanged},
        Key{"BackspaceTakesAWholeSyllable", "a한", "backspace", false, std::nullopt, std::nullopt, "a",
            EditOutcome::Changed},
        Key{"BackspaceTakesAWholeEmoji", "a😀", "backspace", false, std::nullopt, std::nullopt, "a",
            EditOutcome::Changed},
        Key{"BackspaceTakesALatinLetter", "ab", "backspace", false, std::nullopt, std::nullopt, "a",
            EditOutcome::Changed},
        Key{"TypedText", "ab", "c", false, "c", std::nullopt, "abc", EditOutcome::Changed},
        Key{"TypedKorean", "", "g", false, "한", std::nullopt, "한", EditOutcome::Changed},
        Key{"SpaceTypesASpace", "a", "space", false, std::nullopt, std::nullopt, "a ", EditOutcome::Changed},
        Key{"KeyWithoutText", "a", "left", false, std::nullopt, std::nullopt, "a", EditOutcome::Unchanged},
        Key{"PasteDropsTabsAndLineFeeds", "", "v", true, std::nullopt,
            "a\tb\nc\r\x7f"
            "d\u0085e",
            "abcde", EditOutcome::Changed},
        Key{"PasteWithEmptyClipboard", "a", "v", true, std::nullopt, std::nullopt, "a", EditOutcome::Unchanged},
        Key{"PasteOfControlsOnly", "a", "v", true, std::nullopt, "\t\n", "a", EditOutcome::Unchanged},
        Key{"ModifierWithALetterTypesNothing", "a", "c", true, "c", "clip", "a", EditOutcome::Unchanged},
        Key{"ModifierWithSpaceTypesNothing", "a", "space", true, " ", std::nullopt, "a", EditOutcome::Unchanged},
        Key{"The257thCharacterIsRefused", full, "y", false, "y", std::nullopt, full, EditOutcome::Unchanged},
        Key{"APasteFillsUpTo256", std::string(250, 'x'), "v", true, std::nullopt, std::string(10, 'y'),
            std::string(250, 'x') + std::string(6, 'y'), EditOutcome::Changed},
        Key{"TheCapCountsCharactersNotBytes", std::string(255, 'x'), "v", true, std::nullopt, "한한",
            std::string(255, 'x') + "한", EditOutcome::Changed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
