/*
 * Builds release and media manifests as JSON text, runs them through the parsers and compares
 * either the value read or the wording of the refusal. The helpers paste their arguments into the
 * text unescaped, so a row can carry numbers and types that a FileEntry could not hold. Reading
 * stops at the first failure in text order, so the order of keys in the built text decides which
 * error is expected. Path and version refusals must come through unchanged from the shared rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/release/fixtures.hpp"
#include "hv/release/manifest.hpp"
#include "hv/release/paths.hpp"

namespace hv::release {
namespace {

using test::version;

// As long as a SHA-256 in hex. The parsers tested here do not look at the digest's form, so it
// need not be the hash of anything.
const std::string digest(64, 'a');

// The files argument must be a complete JSON value with its own brackets: inner("{}") puts an
// object where the list belongs. The version is placed before the files, and
// FirstFailureInTextOrderWins relies on that.
std::string inner(std::string_view files, std::string_view version_text = "1.0") {
    return std::string(R"({"component":"app","version":")") + std::string(version_text) +
           R"(","created_at":5,"files":)" + std::string(files) + "}";
}

// The path is JSON source, not the final path: the literal "a\\\\b" puts a\\b into the text, which
// the reader turns into a\b. The size goes in without quotes, so "1e3" arrives as a number in
// exponent form.
std::string file(std::string_view path, std::string_view size = "3") {
    return std::string(R"({"path":")") + std::string(path) + R"(","size":)" + std::string(size) + R"(,"sha256":")" +
           digest + R"("})";
}

TEST(Manifest, WriterKeepsDeclarationOrderAndReadsBack) {
    Manifest m{"app", version("2026.11.09-1"), -7, {FileEntry{"a/b.txt", 3, digest}, FileEntry{"c", 0, digest}}};
    const std::string text = write_manifest(m);
    EXPECT_EQ(text, R"({"component":"app","version":"2026.11.09-1","created_at":-7,"files":[)"
                    R"({"path":"a/b.txt","size":3,"sha256":")" +
                        digest +
                        R"("},)"
                        R"({"path":"c","size":0,"sha256":")" +
                        digest + R"("}]})");
    auto back = parse_manifest(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
}

TEST(Manifest, SignedManifestForm) {
    // The inner manifest travels as a JSON string. Its quotes and its line feed have to be escaped
    // on writing and come back byte for byte, because the signature is made over exactly those
    // bytes.
    SignedManifest s{R"({"x":"y"})"
                     "\n",
                     std::string(128, 'b')};
    EXPECT_EQ(write_signed_manifest(s),
              R"({"manifest":"{\"x\":\"y\"}\n","signature":")" + std::string(128, 'b') + R"("})");
    auto back = parse_signed_manifest(write_signed_manifest(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(Manifest, WhiteSpaceAroundAndInsideIsRead) {
    // The keys stand in the reverse of the writer's order, so this also shows that the reader does
    // not depend on key order.
    std::string pretty = "{\n  \"files\": [\n    " + file("a") +
                         "\n  ],\n  \"created_at\": 1,\n"
                         "  \"version\": \"1.0\",\n  \"component\": \"app\"\n}\n";
    auto m = parse_manifest(pretty);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->files.size(), 1u);
    EXPECT_TRUE(parse_manifest(" \t\r\n" + inner("[]") + " \t\r\n"));
}

struct ReadCase {
    std::string name;
    std::string text;
    std::string error;  // empty: reads; otherwise a text the error must contain
};

TEST(Manifest, ReadingRules) {
    const std::string max_u64 = "18446744073709551615";
    // The number rows sit on both sides of the type limits: 18446744073709551615 is the largest
    // unsigned 64-bit value and one more is refused, while created_at is signed and already fails
    // at 9223372036854775808. The row with extra keys also has the digest "ab", which is accepted.
    const std::vector<ReadCase> cases = {
        {"empty files", inner("[]"), ""},
        {"extra keys at every level",
         R"({"component":"app","x":1,"version":"1.0","created_at":5,"files":[{"path":"a","q":[1,{}],"size":1,"sha256":"ab"}],"y":null})",
         ""},
        {"largest size", inner("[" + file("a", max_u64) + "]"), ""},
        {"created_at smallest", R"({"component":"app","version":"1.0","created_at":-9223372036854775808,"files":[]})",
         ""},
        {"files twice", R"({"component":"app","version":"1.0","created_at":5,"files":[],"files":[]})",
         "duplicate field `files`"},
        {"files as object", inner("{}"), "invalid type"},
        {"files as null", inner("null"), "invalid type: unit value"},
        {"size minus one", inner("[" + file("a", "-1") + "]"), "invalid value"},
        {"size with a point", inner("[" + file("a", "1.0") + "]"), "invalid type"},
        {"size with an exponent", inner("[" + file("a", "1e3") + "]"), "invalid type"},
        {"size too large", inner("[" + file("a", "18446744073709551616") + "]"), ""},
        {"created_at too large", R"({"component":"app","version":"1.0","created_at":9223372036854775808,"files":[]})",
         "invalid value"},
        {"missing created_at", R"({"component":"app","version":"1.0","files":[]})", "missing field `created_at`"},
        {"null component", R"({"component":null,"version":"1.0","created_at":5,"files":[]})",
         "invalid type: unit value"},
        {"not an object", "[1]", ""},
        {"string instead of record", R"("x")", "expected struct Manifest"},
        {"entry not a record", inner("[5]"), "expected struct FileEntry"},
        {"trailing characters", inner("[]") + " x", "trailing characters"},
        {"second value", inner("[]") + inner("[]"), "trailing characters"},
        {"climbing path", inner("[" + file("a/../b") + "]"), "릴리스 안의 파일 경로로 쓸 수 없다: a/../b"},
        {"backslash path", inner("[" + file("a\\\\b") + "]"), "릴리스 안의 파일 경로로 쓸 수 없다: a\\b"},
        {"version of 41", inner("[]", std::string(41, 'a')), "릴리스 버전 형식이 아니다: "},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        // These two rows are picked out by name and have an empty error text. Renaming one without
        // changing this condition would send it to the branch that expects a successful read.
        if (c.name == "size too large" || c.name == "not an object") {
            EXPECT_FALSE(m) << c.name;  // the wording is the reader's own
            continue;
        }
        if (c.error.empty()) {
            EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error().text());
        } else {
            // Must be an ASSERT, since the next line takes the error. It also ends the whole test,
            // so rows after a wrongly accepted one are not run.
            ASSERT_FALSE(m) << c.name;
            EXPECT_NE(m.error().text().find(c.error), std::string::npos) << c.name << ": " << m.error().text();
        }
    }
}

// ReadingRules looks for part of a text; here the comparison is exact, so nothing may be added
// around the refusal, such as a position or a prefix. The first entry is good, so the error comes
// from the second.
TEST(Manifest, PathRefusalIsTheWholeError) {
    auto m = parse_manifest(inner("[" + file("ok") + "," + file("../up") + "]"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "릴리스 안의 파일 경로로 쓸 수 없다: ../up");
}

// The expected text is taken from release_version_new itself, so a change in that rule's wording
// needs no change here.
TEST(Manifest, VersionRefusalUsesTheSharedRule) {
    const std::string v41(41, '1');
    auto m = parse_manifest(inner("[]", v41));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), proto::release_version_new(v41).error().message());
}

TEST(Manifest, FirstFailureInTextOrderWins) {
    // The version is read before the files, so its refusal wins over a bad path after it.
    auto m = parse_manifest(inner("[" + file("../x") + "]", "-bad"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), proto::release_version_new("-bad").error().message());
}

TEST(MediaManifest, ReadsAndHoldsMediaPaths) {
    const std::string ok =
        R"({"component":"media","version":"m1","created_at":0,"files":[{"path":"music/a.mp3","size":1,"sha256":")" +
        std::string(64, 'A') + R"("}]})";
    auto m = parse_media_manifest(ok);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->files[0].sha256, std::string(64, 'A'));  // the digest's form is check_entries'
    // Compares two results, not two manifests, so a failed second read counts as a difference.
    EXPECT_EQ(parse_media_manifest(write_media_manifest(*m)), m);

    // The path has the right top folder and extension, so only the reserved name CON can be the
    // cause.
    auto bad = parse_media_manifest(
        R"({"component":"media","version":"m1","created_at":0,"files":[{"path":"music/CON.mp3","size":1,"sha256":"a"}]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), media_path_refusal("music/CON.mp3"));
    // A release path rule is not the media rule.
    EXPECT_FALSE(parse_media_manifest(
        R"({"component":"media","version":"m1","created_at":0,"files":[{"path":"a.mp3","size":1,"sha256":"a"}]})"));
}

}  // namespace
}  // namespace hv::release
