/*
 * Checks the identity texts of the system: kiosk IDs, confirmation codes, public keys, signatures,
 * session tokens, release versions, channels and IoT API addresses, and the signed challenge that
 * ties a key to a kiosk. Most tests run a table through a reader that gives back either a value or
 * a refusal; the refusal keeps the refused text or a fixed message, and can become an hv::Error.
 * Expected messages are mostly a fixed first part, the quoted input and a fixed last part, so the
 * quoting checked first underlies the later tables. The proof test at the end joins the pieces: a
 * key read from bytes, a challenge built from nonce and kiosk ID, and a signature read back from
 * hex. The tests share constants but no changing state, so their order does not matter.
 */
#include "hv/proto/identity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include "hv/crypto.hpp"
#include "hv/log.hpp"
#include "hv/proto/labels.hpp"

#include "samples.hpp"

namespace hv::proto {
namespace {

using namespace samples;

// Accepted when `refused` is empty; else refused with exactly that message.
struct Case {
    std::string input;
    // Most tests compare this with message(), while the session token test compares it with the
    // error's root(). The empty string stands for acceptance, so a refusal with an empty message
    // could not be written in such a table.
    std::string refused;
};

TEST(IdentityQuotedForm, EscapesWhatWouldBreakALine) {
    struct QuoteCase {
        // Two inputs depend on how their literal is written. The NUL row gives the length 3, since
        // a string built from the bare literal would end at the NUL. The line separator row splits
        // its literal, since \xa8 followed directly by b would be read as one longer hex escape.
        std::string input;
        std::string expected;
    } cases[] = {
        {"", R"("")"},
        {"ksk-1", R"("ksk-1")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"a\nb", R"("a\nb")"},
        {"a\rb", R"("a\rb")"},
        {"a\tb", R"("a\tb")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01", R"("\u{1}")"},
        {"\x1b[31m", R"("\u{1b}[31m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},  // next line
        {"a\xe2\x80\xa8"
         "b",
         R"("a\u{2028}b")"},                // line separator
        {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space
        {"\xe2\x80\xae", R"("\u{202e}")"},  // right-to-left override
        {"\xef\xbb\xbf", R"("\u{feff}")"},
        {"한글 키오스크", R"("한글 키오스크")"},
        {"'single'", R"("'single'")"},
        {"\xff", R"("\x{ff}")"},
        {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},  // an encoded surrogate is no character
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_form(c.input), c.expected) << c.input;
}

// The alphabet is the digits and upper-case letters without I, L, O and U, which have a row each.
// Case is not folded and blanks are not trimmed. The row ending in a newline has the right length
// of twelve bytes, so it fails on that character alone and not on its length.
TEST(IdentityKioskIdRule, AcceptsOnlyKskAndEightCrockfordCharacters) {
    const Case cases[] = {
        {"KSK-7QF2K3M9", ""},
        {"KSK-00000000", ""},
        {"KSK-ZZZZZZZZ", ""},
        {"KSK-04106105", ""},
        {"ksk-7QF2K3M9", kKioskFirst + R"("ksk-7QF2K3M9")" + kKioskLast},
        {"KSK-7qf2k3m9", kKioskFirst + R"("KSK-7qf2k3m9")" + kKioskLast},
        {"ksk-7qf2k3m9", kKioskFirst + R"("ksk-7qf2k3m9")" + kKioskLast},
        {"KSK-7QF2K3MI", kKioskFirst + R"("KSK-7QF2K3MI")" + kKioskLast},
        {"KSK-7QF2K3ML", kKioskFirst + R"("KSK-7QF2K3ML")" + kKioskLast},
        {"KSK-7QF2K3MO", kKioskFirst + R"("KSK-7QF2K3MO")" + kKioskLast},
        {"KSK-7QF2K3MU", kKioskFirst + R"("KSK-7QF2K3MU")" + kKioskLast},
        {"KSK-7QF2K3M9 ", kKioskFirst + R"("KSK-7QF2K3M9 ")" + kKioskLast},
        {" KSK-7QF2K3M9", kKioskFirst + R"(" KSK-7QF2K3M9")" + kKioskLast},
        {"KSK-7QF2K3M", kKioskFirst + R"("KSK-7QF2K3M")" + kKioskLast},
        {"KSK-7QF2K3M9A", kKioskFirst + R"("KSK-7QF2K3M9A")" + kKioskLast},
        {"KSK_7QF2K3M9", kKioskFirst + R"("KSK_7QF2K3M9")" + kKioskLast},
        {"KSK-7QF2-3M9", kKioskFirst + R"("KSK-7QF2-3M9")" + kKioskLast},
        {"", kKioskFirst + R"("")" + kKioskLast},
        {"KSK-7QF2K3M\n", kKioskFirst + R"("KSK-7QF2K3M\n")" + kKioskLast},
        {"KSK-\"QF2K3M9", kKioskFirst + R"("KSK-\"QF2K3M9")" + kKioskLast},
        {"KSK-7QF2K3한", kKioskFirst + R"("KSK-7QF2K3한")" + kKioskLast},
    };
    for (const auto& c : cases) {
        // Both ways of making an ID run on the same input and must agree, in the value when it is
        // accepted and in the error when it is refused. A rule changed in one of them alone fails
        // here.
        auto owned = kiosk_id_new(c.input);
        auto borrowed = kiosk_id_from_str(c.input);
        if (c.refused.empty()) {
            // ASSERT and not EXPECT, because the lines below dereference the result; a failure
            // ends the whole test, so later rows are not tried.
            ASSERT_TRUE(owned) << c.input;
            ASSERT_TRUE(borrowed) << c.input;
            EXPECT_EQ(owned->str(), c.input);
            EXPECT_EQ(*owned, *borrowed);
        } else {
            ASSERT_FALSE(owned) << c.input;
            ASSERT_FALSE(borrowed) << c.input;
            EXPECT_EQ(owned.error().text, c.input);
            EXPECT_EQ(owned.error().message(), c.refused);
            EXPECT_EQ(borrowed.error(), owned.error());
            // The input may itself hold a newline, as one row does, but the message must stay on
            // one line. This holds because the message carries the quoted form and not the raw
            // text.
            EXPECT_EQ(owned.error().message().find('\n'), std::string::npos);
        }
    }
}

TEST(IdentityKioskIdRule, DebugFormNamesTheKindAndQuotesTheText) {
    EXPECT_EQ(kiosk_id_new("ksk-1").error().debug_text(), R"(InvalidKioskId("ksk-1"))");
}

TEST(IdentityKioskIdRule, GeneratedIdsPassTheCheck) {
    // Fifty IDs give 400 characters after the prefix, so a generator whose alphabet differs from
    // the reader's has many chances to show it.
    for (int i = 0; i < 50; ++i) {
        KioskId id = kiosk_id_generate();
        EXPECT_TRUE(kiosk_id_from_str(id.str())) << id.str();
    }
}

// Each digit takes five bits, and bits above 5 * n are dropped: 32 is binary 100000, so one digit
// gives "0" and two give "10". The value 0x0102030405 splits into the groups 0, 4, 1, 0, 6, 1, 0,
// 5. Thirteen digits cover 65 bits, so the first digit of the largest value holds only four bits
// and is F; a fourteenth lies wholly above the number and must be 0, although shifting a 64-bit
// value that far is undefined in C++.
TEST(IdentityCrockford, EncodesTheLowBitsMostSignificantFirst) {
    struct EncodeCase {
        std::uint64_t value;
        unsigned n;
        std::string expected;
    } cases[] = {
        {0, 12, "000000000000"},
        {31, 1, "Z"},
        {(std::uint64_t{1} << 40) - 1, 8, "ZZZZZZZZ"},
        {0x0102030405, 8, "04106105"},  // the bytes 01 02 03 04 05 make KSK-04106105
        {32, 1, "0"},
        {32, 2, "10"},
        {12345, 0, ""},
        {~std::uint64_t{0}, 13, "FZZZZZZZZZZZZ"},
        {~std::uint64_t{0}, 14, "0FZZZZZZZZZZZZ"},
    };
    for (const auto& c : cases) EXPECT_EQ(crockford_encode(c.value, c.n), c.expected) << c.value;
}

// A code must be typed exactly as shown: lower case is refused and missing dashes are not filled
// in. "M4T-8W2QD-9KXR" has the right 14 characters and two dashes, so it is refused only because
// the first dash stands one place too early.
TEST(IdentityConfirmationCodeRule, AcceptsThreeGroupsOfFourWithNothingFolded) {
    const Case cases[] = {
        {"M4T8-W2QD-9KXR", ""},
        {"0000-0000-0000", ""},
        {"ZZZZ-ZZZZ-ZZZZ", ""},
        {"m4t8-w2qd-9kxr", kCodeFirst + R"("m4t8-w2qd-9kxr")" + kCodeLast},
        {"M4T8W2QD9KXR", kCodeFirst + R"("M4T8W2QD9KXR")" + kCodeLast},
        {"M4T8-W2QD-9KXR-", kCodeFirst + R"("M4T8-W2QD-9KXR-")" + kCodeLast},
        {"M4T8--W2QD-9KXR", kCodeFirst + R"("M4T8--W2QD-9KXR")" + kCodeLast},
        {" M4T8-W2QD-9KXR", kCodeFirst + R"(" M4T8-W2QD-9KXR")" + kCodeLast},
        {"M4T8-W2QD-9KXU", kCodeFirst + R"("M4T8-W2QD-9KXU")" + kCodeLast},
        {"M4T8-W2QD-9KX0-", kCodeFirst + R"("M4T8-W2QD-9KX0-")" + kCodeLast},
        {"M4T-8W2QD-9KXR", kCodeFirst + R"("M4T-8W2QD-9KXR")" + kCodeLast},
        {"M4T8-W2QD", kCodeFirst + R"("M4T8-W2QD")" + kCodeLast},
        {"M4T8-W2QD-9KXR-ABCD", kCodeFirst + R"("M4T8-W2QD-9KXR-ABCD")" + kCodeLast},
        {"M4T8_W2QD_9KXR", kCodeFirst + R"("M4T8_W2QD_9KXR")" + kCodeLast},
        {"", kCodeFirst + R"("")" + kCodeLast},
    };
    for (const auto& c : cases) {
        auto r = confirmation_code_from_str(c.input);
        if (c.refused.empty()) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(r->str(), c.input);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().text, c.input);
            EXPECT_EQ(r.error().message(), c.refused);
        }
    }
}

// 66 digits, which is 33 bytes: the prefix 03 and 32 more bytes. The tables below cut, extend or
// alter this text to break one part of the rule at a time.
const std::string kGeneratorHex = "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";

TEST(IdentityPublicKeyRule, ReadsCompressedKeysInEitherCase) {
    std::string upper = kGeneratorHex;
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF, and char may be signed.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string mixed = kGeneratorHex;
    // Index 3 is the b of "036b", so this changes the case of one digit and leaves the key's value
    // as it was.
    mixed[3] = 'B';
    struct KeyCase {
        std::string input;
        bool accepted;
    } cases[] = {
        {kGeneratorHex, true},
        {upper, true},
        {mixed, true},
        {"02" + std::string(64, '0'), true},  // the curve is the signature check's business
        {kGeneratorHex.substr(0, 64), false},
        {kGeneratorHex.substr(0, 65), false},
        {kGeneratorHex + "00", false},
        {"04" + kGeneratorHex.substr(2), false},
        {"00" + kGeneratorHex.substr(2), false},
        {kGeneratorHex.substr(0, 10) + "g" + kGeneratorHex.substr(11), false},
        {kGeneratorHex.substr(0, 10) + " " + kGeneratorHex.substr(11), false},
        {"", false},
        {"04" + kGeneratorHex.substr(2) + std::string(64, '0'), false},  // uncompressed form
    };
    for (const auto& c : cases) {
        auto r = public_key_from_hex(c.input);
        if (c.accepted) {
            ASSERT_TRUE(r) << c.input;
            std::string lower = c.input;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // Whatever the case of the input, the key is written in lower case, so the expected
            // text is the input lowered.
            EXPECT_EQ(r->to_hex(), lower);
            EXPECT_EQ(fmt::format("{}", *r), lower);
        } else {
            ASSERT_FALSE(r) << c.input;
            // Wrong length, wrong prefix and wrong digit all give this one message. Unlike the
            // refusals of IDs and codes, it does not repeat the input.
            EXPECT_EQ(r.error().message(), kKeyMessage);
            EXPECT_EQ(r.error().debug_text(), "InvalidPublicKey");
        }
    }
    // Equality is by the key's bytes, not by the text it was read from.
    EXPECT_EQ(*public_key_from_hex(upper), *public_key_from_hex(kGeneratorHex));
}

// Only the length and the first byte decide. The row that starts with 03 fills the other 32 bytes
// with ab to show that their values are not looked at, and the 65 bytes of 04 have the size and
// prefix of an uncompressed key.
TEST(IdentityPublicKeyRule, ReadsThirtyThreeBytesStartingWithTwoOrThree) {
    struct BytesCase {
        hv::Bytes input;
        bool accepted;
    } cases[] = {
        {hv::Bytes(33, 0x02), true},
        {[] {
             hv::Bytes b(33, 0xAB);
             b[0] = 0x03;
             return b;
         }(),
         true},
        {hv::Bytes(33, 0x04), false},
        {hv::Bytes(32, 0x02), false},
        {hv::Bytes(34, 0x02), false},
        {hv::Bytes(65, 0x04), false},
        {hv::Bytes{}, false},
    };
    for (const auto& c : cases) {
        auto r = public_key_from_bytes(c.input);
        ASSERT_EQ(r.has_value(), c.accepted) << hv::hex_encode(c.input);
        if (r) {
            // This form of std::equal takes its length from the input alone. An accepted input has
            // 33 bytes, so the comparison covers the whole key.
            EXPECT_TRUE(std::equal(c.input.begin(), c.input.end(), r->bytes().begin()));
        }
    }
}

// Twelve digits of five bits make the sixty bits. The expected codes are written out, so a change
// to the tag, the hash or the order of the digits fails here.
TEST(IdentityFingerprint, IsTheFirstSixtyBitsOfTheTaggedKeyHash) {
    struct FingerprintCase {
        std::string key_hex;
        std::string code;
    } cases[] = {
        {kGeneratorHex, "ER6X-HEDX-2BXJ"},
        {"02" + std::string(64, '0'), "W6GN-V685-49BC"},
    };
    for (const auto& c : cases) {
        Fingerprint code = key_fingerprint(*public_key_from_hex(c.key_hex));
        EXPECT_EQ(code.str(), c.code);
        // A computed code has the form operators type, and matches it exactly.
        EXPECT_EQ(*confirmation_code_from_str(c.code), code);
    }
}

// Signature length is not checked at this stage: no digits at all give empty bytes, and 126 digits
// give 63 bytes. The proof check is what refuses a wrong length. An odd count is reported before a
// bad character, so "zzz" is called odd while "zz" names the z at position 0.
TEST(IdentitySignatureText, DecodesAnyEvenNumberOfDigits) {
    struct SigCase {
        std::string input;
        // Optional because empty bytes are a valid result here: the row for "" expects success,
        // which an empty value alone could not tell from a refusal.
        std::optional<hv::Bytes> bytes;
        std::string refused;
    } cases[] = {
        {"", hv::Bytes{}, ""},
        {"0aFF", hv::Bytes{0x0a, 0xff}, ""},
        {std::string(126, 'a'), hv::Bytes(63, 0xaa), ""},
        {"abc", std::nullopt, "Odd number of digits"},
        {"zzz", std::nullopt, "Odd number of digits"},
        {"zz", std::nullopt, "Invalid character 'z' at position 0"},
        {"00x0", std::nullopt, "Invalid character 'x' at position 2"},
    };
    for (const auto& c : cases) {
        auto r = signature_from_hex(c.input);
        if (c.bytes) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(*r, *c.bytes);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().root(), c.refused);
        }
    }
}

// The rows fix the order of the checks: odd count, then length, then characters. The 63 digits
// ending in "zz" are reported as odd, "zz" alone as a wrong length, and only a text of 64
// characters gets as far as having its bad character named, with positions counted from 0.
TEST(IdentitySessionTokenText, NeedsExactlySixtyFourDigits) {
    const std::string good = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const Case cases[] = {
        {good, ""},
        {good.substr(0, 63), "Odd number of digits"},
        {good.substr(0, 61) + "zz", "Odd number of digits"},
        {good.substr(0, 62), "Invalid string length"},
        {good + "00", "Invalid string length"},
        {"", "Invalid string length"},
        {"zz", "Invalid string length"},
        {good.substr(0, 10) + "g" + good.substr(11), "Invalid character 'g' at position 10"},
    };
    for (const auto& c : cases) {
        auto r = session_token_from_hex(c.input);
        if (c.refused.empty()) {
            ASSERT_TRUE(r) << c.input;
            // The input mixes cases, and the token writes itself back in lower case.
            EXPECT_EQ(r->to_hex(), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().root(), c.refused);
        }
    }
}

TEST(IdentitySessionTokenText, DebugAndLogFormsHideTheToken) {
    std::array<std::uint8_t, 32> bytes{};
    // In lower-case hex this fill is an unbroken run of "abab", so the search of the log line
    // below would find even a small part of a leaked token.
    bytes.fill(0xAB);
    SessionToken token(bytes);
    EXPECT_EQ(debug_text(token), "SessionToken(…)");
    EXPECT_EQ(fmt::format("{}", token), "SessionToken(…)");
    std::string line = hv::log::format_event(hv::log::Level::info, "hv_server::operator", "로그인", {{"token", token}});
    EXPECT_EQ(line.find("abab"), std::string::npos) << line;
    // The line must hold the masked form as well; without this check, a logger that simply dropped
    // the field would pass.
    EXPECT_NE(line.find("SessionToken(…)"), std::string::npos) << line;

    SessionToken same(bytes);
    // Both tokens were built before this change. Only the last byte differs now, so the inequality
    // below shows that the comparison reaches the end of the 32 bytes.
    bytes[31] = 0;
    EXPECT_EQ(token, same);
    EXPECT_NE(token, SessionToken(bytes));
}

// The first character must be an ASCII letter or digit; dots, dashes and underscores may only
// follow it. Hangul is refused although it consists of letters.
TEST(IdentityReleaseVersionRule, AcceptsLettersDigitsDotsDashesUnderscores) {
    // 1 + 39 characters make exactly 40, the longest version accepted; the row that adds one more
    // character is refused.
    const std::string forty = "a" + std::string(39, '9');
    const Case cases[] = {
        {"1", ""},
        {"2026.11.09-1", ""},
        {"v1.2.3_rc-4", ""},
        {"Z", ""},
        {forty, ""},
        {".1", kVersionFirst + R"(".1")" + kVersionLast},
        {"-1", kVersionFirst + R"("-1")" + kVersionLast},
        {"_1", kVersionFirst + R"("_1")" + kVersionLast},
        {"", kVersionFirst + R"("")" + kVersionLast},
        {forty + "0", kVersionFirst + "\"" + forty + "0\"" + kVersionLast},
        {"1.0 beta", kVersionFirst + R"("1.0 beta")" + kVersionLast},
        {"1.0/2", kVersionFirst + R"("1.0/2")" + kVersionLast},
        {"버전1", kVersionFirst + R"("버전1")" + kVersionLast},
        {"1.0\r\n", kVersionFirst + R"("1.0\r\n")" + kVersionLast},
    };
    for (const auto& c : cases) {
        auto owned = release_version_new(c.input);
        auto borrowed = release_version_from_str(c.input);
        if (c.refused.empty()) {
            ASSERT_TRUE(owned) << c.input;
            EXPECT_EQ(owned->str(), c.input);
            EXPECT_EQ(*owned, *borrowed);
        } else {
            ASSERT_FALSE(owned) << c.input;
            EXPECT_EQ(owned.error().text, c.input);
            EXPECT_EQ(owned.error().message(), c.refused);
            EXPECT_EQ(borrowed.error(), owned.error());
        }
    }
}

TEST(IdentityReleaseVersionRule, DebugFormsQuoteTheText) {
    EXPECT_EQ(debug_text(*release_version_new("2026.11.09-1")), R"(ReleaseVersion("2026.11.09-1"))");
    EXPECT_EQ(release_version_new("a b").error().debug_text(), R"(InvalidVersion("a b"))");
}

// The first part that differs decides. For "1.10.0" and "1.9.0" that is 10 against 9, so the first
// is newer, although by bytes '1' comes before '9'. When one text runs out first, the longer one
// is newer, as with "1.0.0" and "1.0".
TEST(IdentityReleaseVersionOrder, ComparesRunsOfDigitsAsNumbers) {
    // One more than the largest 64-bit number. A run that does not fit is ranked as text, above
    // each run that does, and two such runs are compared by bytes.
    const std::string too_long = "18446744073709551616";  // 2^64
    struct Case {
        std::string a, b;
        // Strictly newer: equal texts give false. Different texts with equal numbers are still
        // ordered, so "1" is newer than "01" and not the other way round.
        bool newer;
    } cases[] = {
        {"1.10.0", "1.9.0", true},
        {"1.9.0", "1.10.0", false},
        {"1.2.0", "1.2.0", false},
        {"2026.11.09-1", "2026.11.09", true},
        {"2026.11.09", "2026.11.09-1", false},
        {"1.0.0", "1.0", true},
        {"1", "01", true},  // equal numbers: the digits' bytes
        {"01", "1", false},
        {"1.0b", "1.0a", true},
        {"1.a", "1.1", true},  // a number before a non-number
        {"1.1", "1.a", false},
        {"a", "1", true},
        {"18446744073709551615", "18446744073709551614", true},
        {too_long, "18446744073709551615", true},  // too long for the number: a non-number
        {"18446744073709551615", too_long, false},
        {"99999999999999999999", too_long, true},  // two such runs by their bytes
        {"1.0-rc", "1.0_rc", false},               // '-' before '_'
        {"A", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(release_version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The match is exact, with no trimming and no folding of case, so "prod " and "PROD" are refused
// like an unknown word.
TEST(IdentityChannelRule, AcceptsExactlyDevAndProd) {
    struct ChannelCase {
        std::string input;
        std::optional<Channel> channel;
        std::string refused;
    } cases[] = {
        {"dev", Channel::Dev, ""},
        {"prod", Channel::Prod, ""},
        {"Dev", std::nullopt, R"(채널은 dev 나 prod 다: "Dev")"},
        {" prod", std::nullopt, R"(채널은 dev 나 prod 다: " prod")"},
        {"prod ", std::nullopt, R"(채널은 dev 나 prod 다: "prod ")"},
        {"PROD", std::nullopt, R"(채널은 dev 나 prod 다: "PROD")"},
        {"", std::nullopt, R"(채널은 dev 나 prod 다: "")"},
        {"staging", std::nullopt, R"(채널은 dev 나 prod 다: "staging")"},
    };
    for (const auto& c : cases) {
        auto r = channel_from_str(c.input);
        if (c.channel) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(*r, *c.channel);
            EXPECT_EQ(channel_text(*r), c.input);
            EXPECT_EQ(fmt::format("{}", *r), c.input);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().text, c.input);
            EXPECT_EQ(r.error().message(), c.refused);
        }
    }
    // The order of the two channels is part of what is promised here, so swapping the enumerators
    // would fail.
    EXPECT_LT(Channel::Dev, Channel::Prod);
    EXPECT_EQ(channel_from_str("Dev").error().debug_text(), R"(InvalidChannel("Dev"))");
}

// Narrower than the rule for versions: upper case and dots are refused. A dash or underscore may
// not come first, and the longest name has 20 characters, which is the 1 + 19 built below.
TEST(IdentityIotApiNameRule, AcceptsLowerCaseDigitsDashesUnderscores) {
    const std::string twenty = "a" + std::string(19, 'b');
    const Case cases[] = {
        {"dev", ""},
        {"0", ""},
        {"site-2_b", ""},
        {twenty, ""},
        {"Dev", kNameFirst + R"("Dev")" + kNameLast},
        {"-dev", kNameFirst + R"("-dev")" + kNameLast},
        {"_x", kNameFirst + R"("_x")" + kNameLast},
        {"", kNameFirst + R"("")" + kNameLast},
        {twenty + "c", kNameFirst + "\"" + twenty + "c\"" + kNameLast},
        {"dev site", kNameFirst + R"("dev site")" + kNameLast},
        {"dev.1", kNameFirst + R"("dev.1")" + kNameLast},
        {"개발", kNameFirst + R"("개발")" + kNameLast},
    };
    for (const auto& c : cases) {
        auto owned = iot_api_name_new(c.input);
        auto borrowed = iot_api_name_from_str(c.input);
        if (c.refused.empty()) {
            ASSERT_TRUE(owned) << c.input;
            EXPECT_EQ(owned->str(), c.input);
            EXPECT_EQ(fmt::format("{}", *owned), c.input);
            EXPECT_EQ(*owned, *borrowed);
        } else {
            ASSERT_FALSE(owned) << c.input;
            EXPECT_EQ(owned.error().text, c.input);
            EXPECT_EQ(owned.error().message(), c.refused);
            EXPECT_EQ(borrowed.error(), owned.error());
        }
    }
}

TEST(IdentityIotApiUrlRule, AcceptsVisibleHttpAddressesWithoutTrailingSlash) {
    // "https://" and 192 characters: 200 bytes.
    const std::string max = "https://" + std::string(192, 'a');
    struct UrlCase {
        std::string input;
        std::string kept;  // empty: refused
    } cases[] = {
        {"https://x", "https://x"},
        {"https://x/", "https://x"},
        {"https://x///", "https://x"},
        {"http://10.0.0.5:8080/api/", "http://10.0.0.5:8080/api"},
        {"https://x/a?b=c", "https://x/a?b=c"},
        {max, max},
        {max + "/", max},
        {max + "a", ""},
        {"https://", ""},
        {"http://", ""},
        {"https:///", ""},
        {"HTTPS://x", ""},
        {"https://a b", ""},
        {"ftp://x", ""},
        {"", ""},
        {"/", ""},
        {" https://x", ""},
        {"https://x\n", ""},
        {"https://\x7f", ""},
        {"https://한국", ""},
    };
    for (const auto& c : cases) {
        auto r = iot_api_url_new(c.input);
        if (!c.kept.empty()) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(r->str(), c.kept);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().text, c.input);
            // The expected text is built with quoted_form itself, so this checks the frame of the
            // message and which text is quoted. The two checks after the loop compare with fully
            // written messages.
            EXPECT_EQ(r.error().message(), kUrlFirst + quoted_form(c.input) + kUrlLast);
        }
    }
    // The refused text stands as it was given, slashes included.
    EXPECT_EQ(iot_api_url_new("https:///").error().message(), kUrlFirst + R"("https:///")" + kUrlLast);
    EXPECT_EQ(iot_api_url_new("https://a b").error().message(), kUrlFirst + R"("https://a b")" + kUrlLast);
}

TEST(IdentityIotApiSpecRule, ReadsNameEqualsAddress) {
    const std::string no_equals_last = " (예: dev=https://iot.example.com)";
    struct SpecCase {
        std::string input;
        std::string name;  // empty: refused
        std::string url;
        std::string refused;
    } cases[] = {
        {"dev=https://x", "dev", "https://x", ""},
        {" dev = https://x/ ", "dev", "https://x", ""},
        {"\tprod\t=\thttp://iot.local/v1//\n", "prod", "http://iot.local/v1", ""},
        {"\xe3\x80\x80site\xc2\xa0=https://x\xe2\x80\xa8", "site", "https://x", ""},
        {"dev=https://x/?a=b", "dev", "https://x/?a=b", ""},
        {"dev", "", "", "`이름=주소` 꼴이 아니다: \"dev\"" + no_equals_last},
        {"", "", "", "`이름=주소` 꼴이 아니다: \"\"" + no_equals_last},
        {"dev https://x", "", "", "`이름=주소` 꼴이 아니다: \"dev https://x\"" + no_equals_last},
        {"=https://x", "", "", kNameFirst + R"("")" + kNameLast},
        {"Dev=https://x", "", "", kNameFirst + R"("Dev")" + kNameLast},
        {"dev=", "", "", kUrlFirst + R"("")" + kUrlLast},
        {"dev= ", "", "", kUrlFirst + R"("")" + kUrlLast},
        {"dev=ftp://x", "", "", kUrlFirst + R"("ftp://x")" + kUrlLast},
        {"dev=https://", "", "", kUrlFirst + R"("https://")" + kUrlLast},
    };
    for (const auto& c : cases) {
        auto r = parse_iot_api_spec(c.input);
        if (!c.name.empty()) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(r->name.str(), c.name);
            EXPECT_EQ(r->url.str(), c.url);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().message(), c.refused) << c.input;
        }
    }
}

// A caller can tell from the variant which part failed, and the variant keeps the refused part
// rather than the whole input: for "dev=" the address variant holds an empty text.
TEST(IdentityIotApiSpecRule, EachFailureKeepsItsVariant) {
    auto no_equals = parse_iot_api_spec("dev").error();
    ASSERT_TRUE(std::holds_alternative<InvalidIotApiSpec::NoEquals>(no_equals.reason));
    EXPECT_EQ(std::get<InvalidIotApiSpec::NoEquals>(no_equals.reason).text, "dev");
    EXPECT_EQ(no_equals.debug_text(), R"(InvalidIotApiSpec::NoEquals("dev"))");

    auto name = parse_iot_api_spec("=https://x").error();
    ASSERT_TRUE(std::holds_alternative<InvalidIotApiSpec::Name>(name.reason));
    EXPECT_EQ(std::get<InvalidIotApiSpec::Name>(name.reason).text, "");

    auto url = parse_iot_api_spec("dev=").error();
    ASSERT_TRUE(std::holds_alternative<InvalidIotApiSpec::Url>(url.reason));
    EXPECT_EQ(std::get<InvalidIotApiSpec::Url>(url.reason).text, "");
    // The address failure wraps the debug form of the inner refusal, while NoEquals above quotes
    // its text directly.
    EXPECT_EQ(url.debug_text(), R"(InvalidIotApiSpec::Url(InvalidIotApiUrl("")))");
}

TEST(IdentityRefusal, BecomesAnErrorWithItsMessageAsRoot) {
    // The reader's own refusal turns into an hv::Error without an explicit call. A chain of length
    // one shows that the message is the root itself, with no context added around it.
    hv::Result<KioskId> r = kiosk_id_from_str("ksk-7qf2k3m9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), kKioskFirst + R"("ksk-7qf2k3m9")" + kKioskLast);
    EXPECT_EQ(r.error().chain().size(), 1u);

    hv::Error e = public_key_from_hex("00").error();
    EXPECT_EQ(e.root(), kKeyMessage);
    hv::Error spec = parse_iot_api_spec("dev").error().to_error();
    EXPECT_EQ(spec.root(), parse_iot_api_spec("dev").error().message());
}

TEST(IdentityValues, OrderAndHashByExactBytes) {
    // Inserted out of order, with each value giving the expected rank. The order follows the
    // bytes, where digits come before letters, so 0, A and Z are visited as 0, 1 and 2.
    std::map<KioskId, int> by_id;
    by_id.emplace(*kiosk_id_new("KSK-ZZZZZZZZ"), 2);
    by_id.emplace(*kiosk_id_new("KSK-00000000"), 0);
    by_id.emplace(*kiosk_id_new("KSK-A0000000"), 1);
    int expected = 0;
    for (const auto& [id, n] : by_id) EXPECT_EQ(n, expected++) << id.str();

    // A code read from text serves directly as a fingerprint. Two equal ones must leave a single
    // element, which needs the hash and the equality to agree.
    std::unordered_set<Fingerprint> codes{*confirmation_code_from_str("M4T8-W2QD-9KXR"),
                                          *confirmation_code_from_str("M4T8-W2QD-9KXR")};
    EXPECT_EQ(codes.size(), 1u);
    EXPECT_EQ(fmt::format("{}", *kiosk_id_new("KSK-7QF2K3M9")), "KSK-7QF2K3M9");
}

// Times before 1970 are shown as the epoch, and milliseconds are dropped, so the 123 in the last
// row leaves no trace. The row in the year 2000 is a leap day in a century year, which a simple
// rule about hundreds would get wrong.
TEST(IdentityTimeAndVersionText, FollowTheSharedForms) {
    struct TimeCase {
        std::int64_t ms;
        std::string text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-5, "1970-01-01T00:00:00Z"},
        {951'782'400'000, "2000-02-29T00:00:00Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_utc_ms(c.ms), c.text) << c.ms;
    // Also checks the unit: a clock counting seconds would give a number about a thousand times
    // too small.
    EXPECT_GT(now_ms(), 1'700'000'000'000);
    EXPECT_EQ(version_text("hv-server", "0.1.0"), "hv-server 0.1.0 (proto v1)");
}

// The layout is 34 bytes of tag, one zero byte, 32 bytes of nonce and 12 of kiosk ID, 79 in all,
// which puts the nonce at offset 35 and the ID at 67. The device signs these bytes and the checker
// rebuilds them, so both sides must keep the same layout.
TEST(IdentityChallengeMessage, IsTagZeroNonceAndKioskId) {
    std::array<std::uint8_t, 32> nonce{};
    // Counting bytes make a reversed or shifted nonce visible, which a uniform fill would hide.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    auto kiosk = *kiosk_id_new("KSK-7QF2K3M9");
    hv::Bytes m = challenge_message(nonce, kiosk);
    ASSERT_EQ(m.size(), 79u);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 34), labels::challenge_tag);
    EXPECT_EQ(m[34], 0);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), m.begin() + 35));
    EXPECT_EQ(std::string(m.begin() + 67, m.end()), "KSK-7QF2K3M9");
    auto digest = hv::crypto::sha256(m);
    EXPECT_EQ(hv::hex_encode(digest), "192f631f6afb190d702796378b535ba3e7d5523a15806b613097b9b963a4ff77");
    // The fingerprint tag must not begin with the challenge tag, so the inputs hashed for the two
    // purposes already differ within their first 34 bytes.
    EXPECT_NE(labels::challenge_tag, labels::fingerprint_tag.substr(0, 34));
}

// The first row is a valid proof, and the refused rows each change one of its four parts. A wrong
// length or a key that is no curve point must give a plain false, just like a signature that does
// not match.
TEST(IdentityProofCheck, AcceptsOnlyTheKeysSignatureOverThisNonceAndKioskId) {
    auto device = hv::crypto::P256SigningKey::generate();
    auto other_device = hv::crypto::P256SigningKey::generate();
    auto key = *public_key_from_bytes(device.public_key_compressed());
    auto other_key = *public_key_from_bytes(other_device.public_key_compressed());
    // x = 1 gives no point of P-256, yet passes the key's text rule.
    hv::Bytes off_curve(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 0x01;
    auto no_point = *public_key_from_bytes(off_curve);

    std::array<std::uint8_t, 32> nonce{};
    hv::crypto::random_bytes(nonce);
    std::array<std::uint8_t, 32> other_nonce = nonce;
    // A single changed bit is enough to make this another challenge.
    other_nonce[0] ^= 0x01;
    auto kiosk = *kiosk_id_new("KSK-7QF2K3M9");
    // Differs from the first ID only in its last character, which is also the last byte of the
    // signed message.
    auto other_kiosk = *kiosk_id_new("KSK-7QF2K3MA");

    hv::Bytes signature = device.sign(challenge_message(nonce, kiosk));
    // The fixed 64-byte form, two 32-byte numbers for P-256. The rows of 63 and 65 bytes are made
    // from it.
    ASSERT_EQ(signature.size(), 64u);
    hv::Bytes short_signature(signature.begin(), signature.end() - 1);
    hv::Bytes long_signature = signature;
    long_signature.push_back(0);
    hv::Bytes flipped = signature;
    flipped[10] ^= 0x80;
    // The proof as it arrives on the wire: hexadecimal text.
    hv::Bytes from_wire = *signature_from_hex(hv::hex_encode(signature));

    // The rows point at the locals above instead of copying them, so those must stay alive until
    // the loop ends.
    struct ProofCase {
        const char* what;
        const DevicePublicKey* key;
        const std::array<std::uint8_t, 32>* nonce;
        const KioskId* kiosk;
        const hv::Bytes* signature;
        bool matches;
    } cases[] = {
        {"the signed challenge", &key, &nonce, &kiosk, &signature, true},
        {"the same read from hex", &key, &nonce, &kiosk, &from_wire, true},
        {"another nonce", &key, &other_nonce, &kiosk, &signature, false},
        {"another kiosk ID", &key, &nonce, &other_kiosk, &signature, false},
        {"another key", &other_key, &nonce, &kiosk, &signature, false},
        {"a 63-byte signature", &key, &nonce, &kiosk, &short_signature, false},
        {"a 65-byte signature", &key, &nonce, &kiosk, &long_signature, false},
        {"an altered signature", &key, &nonce, &kiosk, &flipped, false},
        {"a key that is no curve point", &no_point, &nonce, &kiosk, &signature, false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_proof(*c.key, *c.nonce, *c.kiosk, *c.signature), c.matches) << c.what;
}

}  // namespace
}  // namespace hv::proto
