/*
 * Covers the chain of trust from the built-in key text through single signatures to whole
 * manifests. Both manifest verifiers check the signature over the exact bytes first, then read the
 * text, then compare component and version with what was asked for; the media one goes on to check
 * the entries against each other. Rows are mostly wrong in more than one way, so the text returned
 * shows which check came first. Helpers build the JSON and sign it with either the trusted
 * development key or another one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/release/fixtures.hpp"
#include "hv/release/verify.hpp"

namespace hv::release {
namespace {

using test::dev_key;
using test::dev_public;
using test::other_key;
using test::version;

// Signs the message bytes as they are, with no label in front, and gives the 128 hex digits that
// verify_signature takes.
std::string hex_sig(const crypto::Ed25519KeyPair& key, std::string_view message) {
    auto sig = crypto::ed25519_sign(
        key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    return hex_encode(sig);
}

// Used to show that hex digits are read in either case, for keys as well as signatures.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(ReleaseKey, DevelopmentDefaultIsTheFixtureSeed) {
    // Ties the test key pair to the build's default public key. This line holds in any build,
    // while the rest of the test applies only if that default was built in.
    EXPECT_EQ(hex_encode(dev_key().public_key), HV_RELEASE_DEV_PUBLIC_KEY);
    const std::string built = std::string(HV_RELEASE_DEV_PUBLIC_KEY) + "\n";
    // A build with its own signing key is legitimate, so the test is skipped and not failed.
    // GTEST_SKIP returns at once, and the checks on trusted_key below are not reached.
    if (builtin_key_text() != built) GTEST_SKIP() << "built with another release-signing key";
    auto key = trusted_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, dev_key().public_key);
}

TEST(ReleaseKey, BuiltInTextIsSixtyFourDigitsAndALineFeed) {
    // 64 digits and the line feed make 65. The line feed stays in the text, so it has to be
    // trimmed before the digits are read.
    EXPECT_EQ(builtin_key_text().size(), 65u);
    EXPECT_EQ(builtin_key_text().back(), '\n');
}

TEST(ReleaseKey, TextRules) {
    const std::string digits = std::string(HV_RELEASE_DEV_PUBLIC_KEY);
    struct Case {
        std::string name;
        std::string text;
        bool usable;
    };
    // White space is dropped at the ends only, including the Unicode kinds U+3000, U+00A0 and
    // U+2028, but not between digits. The row with "g" replaces the first digit, so its length
    // stays 64 and only the character can be the reason.
    const std::vector<Case> cases = {
        {"plain", digits, true},
        {"line feed", digits + "\n", true},
        {"white space around", " \t\r\n" + digits + "\n\n  ", true},
        {"Unicode white space", "\xe3\x80\x80" + digits + "\xc2\xa0\xe2\x80\xa8", true},
        {"upper case", upper(digits), true},
        {"63 digits", digits.substr(1), false},
        {"65 digits", digits + "a", false},
        {"space inside", digits.substr(0, 32) + " " + digits.substr(32), false},
        {"not hex", "g" + digits.substr(1), false},
        {"all zero", std::string(64, '0'), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto key = key_from_text(c.text);
        EXPECT_EQ(key.has_value(), c.usable) << c.name;
        // Every spelling that is accepted must give the same 32 bytes, not merely some key.
        if (key) {
            EXPECT_EQ(*key, dev_key().public_key) << c.name;
        }
    }
}

// Malformed hex, a wrong length and a wrong key all give a plain false, so a caller cannot tell
// the causes apart. The row that starts with "x" keeps the length at 128, and the message without
// its line feed shows that each byte counts.
TEST(Signature, Rules) {
    const std::string message = "a message\n";
    const std::string sig = hex_sig(dev_key(), message);
    EXPECT_TRUE(verify_signature(dev_public(), message, sig));
    EXPECT_TRUE(verify_signature(dev_public(), message, upper(sig)));
    EXPECT_FALSE(verify_signature(dev_public(), message, sig.substr(1)));
    EXPECT_FALSE(verify_signature(dev_public(), message, sig + "0"));
    EXPECT_FALSE(verify_signature(dev_public(), message, "x" + sig.substr(1)));
    EXPECT_FALSE(verify_signature(dev_public(), message, ""));
    EXPECT_FALSE(verify_signature(dev_public(), "a message", sig));
    EXPECT_FALSE(verify_signature(other_key().public_key, message, sig));
    std::array<std::uint8_t, 32> not_a_key{};
    // As a compressed point this is a y coordinate above the field prime, so it is no canonical
    // key. It has to yield false like any other mismatch.
    not_a_key.fill(0xff);
    EXPECT_FALSE(verify_signature(not_a_key, message, sig));
}

TEST(Signature, ScalarHalfMustBeCanonical) {
    const std::string message = "m";
    // An Ed25519 signature is 32 bytes of R followed by 32 bytes of the scalar S, lowest byte
    // first. The test changes only the second half.
    auto sig = crypto::ed25519_sign(
        dev_key(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), 1));
    // S + L, the group order: the same point equation, but not the canonical encoding.
    static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    // Adds byte by byte from the lowest end. If a signature byte is 0x20, adding 0xed gives 0x10d:
    // 0x0d is stored and 1 is carried into the next byte.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L and L is below 2^253, so the sum fits in 32 bytes. A carry left over would mean
    // the value had wrapped and was no longer S + L.
    ASSERT_EQ(carry, 0u);
    // Without a range check on S, the changed bytes would be a second signature for the same
    // message, made without the private key.
    EXPECT_FALSE(verify_signature(dev_public(), message, hex_encode(sig)));
}

const std::string digest(64, 'a');

// Component, version and files are pasted in raw. The files argument has to be a full JSON value,
// and by default it is an empty list.
std::string inner(std::string_view component, std::string_view v, std::string_view files = "[]") {
    return std::string(R"({"component":")") + std::string(component) + R"(","version":")" + std::string(v) +
           R"(","created_at":1,"files":)" + std::string(files) + "}";
}

SignedManifest signed_by(const crypto::Ed25519KeyPair& key, std::string text) {
    return sign_manifest_text(key, std::move(text));
}

TEST(ReleaseError, Texts) {
    EXPECT_EQ(ReleaseError{ReleaseError::BadSignature{}}.message(),
              "목록의 서명이 맞지 않는다. 이 프로그램이 믿는 열쇠로 서명된 릴리스가 아니다");
    EXPECT_EQ(ReleaseError{ReleaseError::Unreadable{"x"}}.message(), "목록을 해석할 수 없다: x");
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces. The wanted release comes first in the struct, but the message
    // puts the found one first.
    EXPECT_EQ((ReleaseError{ReleaseError::WrongRelease{"app 1.0", "launcher 1.0"}}.message()),
              "달라고 한 것과 다른 릴리스다: launcher 1.0 (달라고 한 것: app 1.0)");
    EXPECT_EQ(ReleaseError{ReleaseError::Missing{"a/b"}}.message(), "파일이 없다: a/b");
    EXPECT_EQ(ReleaseError{ReleaseError::Corrupt{"a/b"}}.message(), "파일의 내용이 목록과 다르다: a/b");
    EXPECT_EQ(ReleaseError{ReleaseError::Missing{"a/b"}}.debug_text(), "Missing(\"a/b\")");
    EXPECT_EQ((ReleaseError{ReleaseError::WrongRelease{"app 1.0", "launcher 1.0"}}.debug_text()),
              "WrongRelease { wanted: \"app 1.0\", found: \"launcher 1.0\" }");
    // The conversion to the general error type is implicit and must keep the message, not the
    // debug text.
    hv::Error as_error = ReleaseError{ReleaseError::Missing{"x"}};
    EXPECT_EQ(as_error.text(), "파일이 없다: x");
}

// Each failure in the order the checks run: every row also breaks every later check, so the
// text shows which check ran first.
TEST(VerifyManifest, ChecksRunInOrderWithTheirTexts) {
    // Wrong in path, component and version at once. Only the path may be reported, because the
    // text is read before the release is compared.
    const std::string bad_path = inner("launcher", "9.9", R"([{"path":"../x","size":1,"sha256":"a"}])");
    struct Case {
        std::string name;
        SignedManifest input;
        std::string text;
    };
    // Component and version are compared with case, so "App" and "1.0A" count as other releases.
    // Both are readable and signed with the right key, which leaves the comparison as the only
    // check that can refuse them.
    const std::vector<Case> cases = {
        {"wrong key, unreadable inside", signed_by(other_key(), "not json"),
         "목록의 서명이 맞지 않는다. 이 프로그램이 믿는 열쇠로 서명된 릴리스가 아니다"},
        {"good signature, unreadable inside", signed_by(dev_key(), "not json"), "목록을 해석할 수 없다: "},
        {"good signature, bad path and wrong release", signed_by(dev_key(), bad_path),
         "목록을 해석할 수 없다: 릴리스 안의 파일 경로로 쓸 수 없다: ../x"},
        {"wrong component", signed_by(dev_key(), inner("launcher", "1.0")),
         "달라고 한 것과 다른 릴리스다: launcher 1.0 (달라고 한 것: app 1.0)"},
        {"wrong version", signed_by(dev_key(), inner("app", "1.1")),
         "달라고 한 것과 다른 릴리스다: app 1.1 (달라고 한 것: app 1.0)"},
        {"version case counts", signed_by(dev_key(), inner("app", "1.0A")),
         "달라고 한 것과 다른 릴리스다: app 1.0A (달라고 한 것: app 1.0)"},
        {"component case counts", signed_by(dev_key(), inner("App", "1.0")),
         "달라고 한 것과 다른 릴리스다: App 1.0 (달라고 한 것: app 1.0)"},
    };
    for (const auto& c : cases) {
        auto r = verify_manifest(c.input, dev_public(), "app", version("1.0"));
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared because the reader's own detail follows the text for
        // unreadable content.
        EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
    }
    // The texts above are for people. Callers can also branch on the kind, so that is checked
    // separately.
    auto unreadable = verify_manifest(signed_by(dev_key(), "not json"), dev_public(), "app", version("1.0"));
    EXPECT_TRUE(std::holds_alternative<ReleaseError::Unreadable>(unreadable.error().kind));
    auto wrong = verify_manifest(signed_by(dev_key(), inner("launcher", "1.0")), dev_public(), "app", version("1.0"));
    EXPECT_EQ(wrong.error(), (ReleaseError{ReleaseError::WrongRelease{"app 1.0", "launcher 1.0"}}));
}

TEST(VerifyManifest, AcceptsTheExactSignedBytes) {
    // The spacing differs from the writer's, which would break the signature if the manifest were
    // written anew before checking. The upper-case digest passes too: unlike the media check,
    // verify_manifest does not refuse it.
    const std::string text =
        "{\n  \"component\": \"app\", \"version\": \"1.0\",\n  \"created_at\": 1, \"files\": [{\"path\": \"a\", "
        "\"size\": 1, \"sha256\": \"" +
        std::string(64, 'A') + "\"}]\n}\n";
    auto ok = verify_manifest(signed_by(dev_key(), text), dev_public(), "app", version("1.0"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->files.at(0).path, "a");
    // One byte more, even white space, and the signature no longer holds.
    SignedManifest changed = signed_by(dev_key(), text);
    changed.manifest += " ";
    EXPECT_EQ(verify_manifest(changed, dev_public(), "app", version("1.0")).error(),
              ReleaseError{ReleaseError::BadSignature{}});
    // The signature decides, not the text being read again: read through manifest.json.
    auto through_file = parse_signed_manifest(test::signed_text(text));
    ASSERT_TRUE(through_file);
    // The text was escaped into manifest.json and unescaped again. The signature still holds
    // because that round trip returns the same bytes.
    EXPECT_TRUE(verify_manifest(*through_file, dev_public(), "app", version("1.0")));
}

std::string media_inner(std::string_view component, std::string_view files) {
    return std::string(R"({"component":")") + std::string(component) + R"(","version":"m1","created_at":1,"files":)" +
           std::string(files) + "}";
}

TEST(VerifyMediaManifest, ChecksRunInOrderWithTheirTexts) {
    const std::string entry_a = R"({"path":"music/A.mp3","size":1,"sha256":")" + digest + R"("})";
    // Each entry is acceptable alone. Together they clash, as their paths are equal once
    // lower-cased.
    const std::string entry_a2 = R"({"path":"music/a.mp3","size":1,"sha256":")" + digest + R"("})";
    const std::string entry_up = R"({"path":"music/b.mp3","size":1,"sha256":")" + std::string(64, 'A') + R"("})";
    struct Case {
        std::string name;
        SignedManifest input;
        std::string text;
    };
    // The row with the capital M also holds the clashing pair, yet gets the wrong-release text, so
    // entries are checked after the comparison. Failures from check_entries are reported under the
    // same prefix as unreadable text.
    const std::vector<Case> cases = {
        {"wrong key", signed_by(other_key(), media_inner("media", "[" + entry_a + "," + entry_a2 + "]")),
         "목록의 서명이 맞지 않는다. 이 프로그램이 믿는 열쇠로 서명된 릴리스가 아니다"},
        {"unreadable", signed_by(dev_key(), media_inner("media", "{}")), "목록을 해석할 수 없다: invalid type"},
        {"capital M", signed_by(dev_key(), media_inner("Media", "[" + entry_a + "," + entry_a2 + "]")),
         "달라고 한 것과 다른 릴리스다: Media m1 (달라고 한 것: media m1)"},
        {"two at one place", signed_by(dev_key(), media_inner("media", "[" + entry_a + "," + entry_a2 + "]")),
         "목록을 해석할 수 없다: 같은 자리의 파일이 둘이다: music/a.mp3"},
        {"upper-case digest", signed_by(dev_key(), media_inner("media", "[" + entry_up + "]")),
         "목록을 해석할 수 없다: 해시의 꼴이 아니다: " + std::string(64, 'A') + " (music/b.mp3)"},
    };
    for (const auto& c : cases) {
        auto r = verify_media_manifest(c.input, dev_public(), version("m1"));
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
    }
    // The component matches and the list is empty, so only the version can be at fault.
    auto wrong_version =
        verify_media_manifest(signed_by(dev_key(), media_inner("media", "[]")), dev_public(), version("m2"));
    EXPECT_EQ(wrong_version.error(), (ReleaseError{ReleaseError::WrongRelease{"media m2", "media m1"}}));
    // The same entry as in the clashing pair, now on its own: it was the pairing that caused the
    // refusal.
    auto ok = verify_media_manifest(signed_by(dev_key(), media_inner("media", "[" + entry_a + "]")), dev_public(),
                                    version("m1"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->files.size(), 1u);
}

}  // namespace
}  // namespace hv::release
