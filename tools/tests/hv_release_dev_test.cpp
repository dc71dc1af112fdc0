// The packing tool's stand-in, driven as the operators' tool drives `hv-release`: fixed
// command lines, one JSON answer on standard output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/release/answers.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/move_order.hpp"
#include "hv/release/verify.hpp"

namespace hv::release {
namespace {

using test::dev_seed_hex;
using test::read_text;
using test::TempDir;
using test::version;
using test::write_text;

// A code of -1 means that the tool could not be started or did not exit by itself, for example
// because a signal ended it.
struct Run {
    int code = -1;
    std::string out;
    std::string err;
};

// Wraps an argument for the shell. Inside single quotes nothing but the quote itself is special,
// so each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the tool with the key file in HV_RELEASE_KEY_FILE (none when empty).
Run run_tool(const std::vector<std::string>& args, const fs::path& key_file, const TempDir& dir) {
    // Leaving the variable out of the command would not be enough, since the tool would inherit
    // one set in the tester's own environment; env -u removes it.
    std::string cmd =
        key_file.empty() ? "env -u HV_RELEASE_KEY_FILE" : "HV_RELEASE_KEY_FILE=" + quote(key_file.string());
    cmd += " " + quote(HV_RELEASE_DEV_TOOL);
    for (const auto& a : args) cmd += " " + quote(a);
    const fs::path err = dir / "stderr";
    // popen gives one pipe, which carries standard output, so standard error goes to a file. Input
    // comes from /dev/null so that the tool cannot wait for a terminal. The next run in the same
    // folder overwrites the file.
    cmd += " 2>" + quote(err.string()) + " </dev/null";
    Run r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the tool to end, so it has to come before the error file is read; otherwise
    // the text could be incomplete.
    int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_text(err);
    return r;
}

// dir must stay declared before key and store, because members are initialised in that order and
// both paths are built from it. The key file holds the development seed; the store is merely named
// here, and the first pack has to create it.
struct ToolTest : ::testing::Test {
    TempDir dir;
    fs::path key = dir / "dev.key";
    fs::path store = dir / "store";
    void SetUp() override { write_text(key, std::string(dev_seed_hex) + "\n"); }
};

// Follows one release through its life: packed, verified in the store, installed on a kiosk,
// checked by the tool, then damaged and refused. The app is given as a single file and the
// launcher as a folder, so both kinds of input are covered.
TEST_F(ToolTest, PacksComponentsAndAnswersInJson) {
    write_text(dir / "build/hv-kiosk.exe", "kiosk");
    write_text(dir / "launcher/hv-launcher.exe", "launcher");
    write_text(dir / "launcher/data/x.dat", "x");
    auto r = run_tool({"pack", "--json", "--store", store.string(), "--app", (dir / "build/hv-kiosk.exe").string(),
                       "--launcher", (dir / "launcher").string(), "--version", "2026.11.09-1"},
                      key, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"version\":\"2026.11.09-1\",\"trusted\":true}\n");
    auto key_bytes = test::dev_public();
    auto app = verify_release_dir(join_path(store, "app", "2026.11.09-1"), key_bytes, "app", version("2026.11.09-1"));
    ASSERT_TRUE(app) << app.error().text();
    EXPECT_EQ(app->files.at(0).path, "hv-kiosk.exe");
    auto launcher = verify_release_dir(join_path(store, "launcher", "2026.11.09-1"), key_bytes, "launcher",
                                       version("2026.11.09-1"));
    ASSERT_TRUE(launcher) << launcher.error().text();
    // The program and data/x.dat: files in subfolders are listed too.
    EXPECT_EQ(launcher->files.size(), 2u);

    // A kiosk places it from the store.
    TempDir kiosk;
    auto placed = install_release(std::make_shared<FolderSource>(store), key_bytes, "app", version("2026.11.09-1"),
                                  kiosk / "releases");
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(read_text(kiosk / "releases/app/2026.11.09-1/files/hv-kiosk.exe"), "kiosk");

    // No key file is passed, because `check` uses the key built into the tool.
    EXPECT_EQ(run_tool({"check", "--version", "2026.11.09-1", "--store", store.string()}, {}, dir).code, 0);
    // The new content is as long as the old, one byte, so comparing sizes could not reveal the
    // change; the content itself has to be checked.
    write_text(store / "launcher/2026.11.09-1/files/data/x.dat", "y");
    auto broken = run_tool({"check", "--version", "2026.11.09-1", "--store", store.string()}, {}, dir);
    EXPECT_EQ(broken.code, 1);
    EXPECT_NE(broken.err.find(
                  "오류: launcher 2026.11.09-1 이 확인을 통과하지 못했다: 파일의 내용이 목록과 다르다: data/x.dat"),
              std::string::npos)
        << broken.err;
    // A version the store does not hold must fail, not pass because there was nothing to check.
    EXPECT_EQ(run_tool({"check", "--version", "9.9", "--store", store.string()}, {}, dir).code, 1);
}

// A build folder names its programs without the suffix the kiosk side starts them by; packed one
// by one they are listed under the kiosk side's names, while a folder keeps its files' own names.
TEST_F(ToolTest, APackedProgramFileIsListedUnderTheNameTheKioskSideRuns) {
    struct Case {
        const char* component;
        const char* built;
        const char* listed;
    };
    const Case cases[] = {
        {"app", "hv-kiosk", "hv-kiosk.exe"},
        {"launcher", "hv-launcher", "hv-launcher.exe"},
        {"agent", "hv-agent", "hv-agent.exe"},
    };
    // All three are packed into the same store as version 3.0 in separate runs, so this also shows
    // that a later run can add another component to a version that is already there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        // The file's content is the component's name, so the last comparison in the loop shows
        // that the right bytes ended up under the listed name.
        write_text(dir / "build" / c.built, c.component);
        auto r = run_tool({"pack", "--json", "--store", store.string(), std::string("--") + c.component,
                           (dir / "build" / c.built).string(), "--version", "3.0"},
                          key, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        auto m =
            verify_release_dir(join_path(store, c.component, "3.0"), test::dev_public(), c.component, version("3.0"));
        ASSERT_TRUE(m) << m.error().text();
        ASSERT_EQ(m->files.size(), 1u);
        EXPECT_EQ(m->files[0].path, c.listed);
        EXPECT_EQ(read_text(store / c.component / "3.0/files" / c.listed), c.component);
    }
    // The same program name, now inside a folder: no suffix is added.
    write_text(dir / "folder/hv-kiosk", "kiosk");
    auto r =
        run_tool({"pack", "--json", "--store", store.string(), "--app", (dir / "folder").string(), "--version", "3.1"},
                 key, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    auto m = verify_release_dir(join_path(store, "app", "3.1"), test::dev_public(), "app", version("3.1"));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->files.at(0).path, "hv-kiosk");
}

// Packs media alone and without --version. The version comes from the clock, so the test cannot
// expect a fixed text; it takes the version from the JSON answer and proves it by parsing it and
// finding the release under it.
TEST_F(ToolTest, PicksAVersionWhenNoneIsAsked) {
    write_text(dir / "media/music/a/01.mp3", "tune");
    auto r = run_tool({"pack", "--json", "--store", store.string(), "--media", (dir / "media").string()}, key, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    auto packed = read_packed(r.out);
    ASSERT_TRUE(packed) << r.out;
    const std::string picked = packed->version;
    auto v = proto::release_version_new(picked);
    ASSERT_TRUE(v) << picked;
    EXPECT_TRUE(verify_stored_media(store, test::dev_public(), *v));
    EXPECT_EQ(run_tool({"check", "--version", picked, "--store", store.string()}, {}, dir).code, 0);
}

// The order is verified with the same kiosk ID and device key it was signed for. The device key is
// generated anew in each run, so nothing can depend on a particular one.
TEST_F(ToolTest, SignsMoveOrdersAKioskAccepts) {
    const auto device = *proto::public_key_from_bytes(crypto::P256SigningKey::generate().public_key_compressed());
    const auto kiosk = *proto::kiosk_id_new("KSK-7QF2K3M9");
    auto r = run_tool({"sign-move", "--kiosk", kiosk.str(), "--device", device.to_hex(), "--server",
                       "wss://new.example", "--releases", "https://store.example"},
                      key, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    // The raw members are looked at before read_signed is used, to pin the names and their order
    // in the text itself, which a reader of the whole answer might not insist on.
    const auto& members = doc->root.items();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key(), "signed");
    EXPECT_EQ(members[1].key(), "trusted");
    EXPECT_TRUE(members[1].as_bool());
    auto answer = read_signed(r.out);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->trusted);
    auto order = verify_signed_move(answer->signed_move, test::dev_public(), kiosk, device);
    ASSERT_TRUE(order) << order.error().text();
    EXPECT_EQ(order->server, "wss://new.example");
    EXPECT_EQ(order->releases, "https://store.example");
    EXPECT_EQ(order->expires_at - order->issued_at, 3'600'000);

    // Leaving out --releases must arrive as no value, not as an empty address.
    auto no_store =
        run_tool({"sign-move", "--kiosk", kiosk.str(), "--device", device.to_hex(), "--server", "wss://x"}, key, dir);
    ASSERT_EQ(no_store.code, 0) << no_store.err;
    auto no_store_answer = read_signed(no_store.out);
    ASSERT_TRUE(no_store_answer) << no_store.out;
    EXPECT_EQ(verify_signed_move(no_store_answer->signed_move, test::dev_public(), kiosk, device)->releases,
              std::nullopt);

    // The expected text is built from the same parser's message, so this checks that the tool
    // passes it on unchanged with its prefix and does not fix the wording here.
    auto bad =
        run_tool({"sign-move", "--kiosk", "ksk-1", "--device", device.to_hex(), "--server", "wss://x"}, key, dir);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "오류: " + proto::kiosk_id_new("ksk-1").error().message() + "\n");
}

// Makes a fresh key, which differs from the one this build trusts, and follows it through packing
// and `key show`. Packing with it still succeeds and reports trusted as false.
TEST_F(ToolTest, SaysWhenItsKeyIsNotTheTrustedOne) {
    const fs::path other = dir / "other.key";
    auto made = run_tool({"key", "new", "--out", other.string()}, {}, dir);
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ((fs::status(other).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run_tool({"key", "new", "--out", other.string()}, {}, dir).code, 1);  // never replaced
    write_text(dir / "a/x", "x");
    auto r = run_tool({"pack", "--json", "--store", store.string(), "--agent", (dir / "a").string(), "--version", "1"},
                      other, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"version\":\"1\",\"trusted\":false}\n");
    auto show = run_tool({"key", "show"}, other, dir);
    // made.out is the public key with its line end, as `key new` printed it, so `key show` must
    // begin with the very same line.
    EXPECT_EQ(show.out, made.out + "런처가 믿는 열쇠가 아니다. 이 빌드가 믿는 열쇠: " +
                            hex_encode(test::dev_key().public_key) + "\n");
    EXPECT_EQ(run_tool({"key", "show"}, key, dir).out,
              hex_encode(test::dev_key().public_key) + "\n런처가 믿는 열쇠다\n");
}

// The expected sentence and the trust checks hold for a build that trusts the development key; one
// configured with another public key would print the other sentence.
TEST_F(ToolTest, WritesTheDevelopmentKeyTheDefaultBuildTrusts) {
    const fs::path dev = dir / "made" / "release.key";
    // The tool creates the file but not its folder, so the folder has to exist first.
    fs::create_directories(dev.parent_path());
    auto made = run_tool({"key", "dev", "--out", dev.string()}, {}, dir);
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out, hex_encode(test::dev_key().public_key) +
                            "\n개발용 열쇠다. 기본 빌드의 런처가 믿는다(-DHV_RELEASE_PUBLIC_KEY 로 만든 빌드는 믿지 "
                            "않는다)\n");
    EXPECT_EQ(read_text(dev), std::string(dev_seed_hex) + "\n");
    EXPECT_EQ((fs::status(dev).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(trusts_development_key());

    // An existing file is never replaced, not even by the same key.
    write_text(dev, "mine\n");
    auto again = run_tool({"key", "dev", "--out", dev.string()}, {}, dir);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(read_text(dev), "mine\n");

    // Releases packed with it are trusted.
    write_text(dir / "a/x", "x");
    // The tool refuses a path that exists, so the changed file must go before the key can be
    // written again.
    fs::remove(dev);
    ASSERT_EQ(run_tool({"key", "dev", "--out", dev.string()}, {}, dir).code, 0);
    auto packed = run_tool(
        {"pack", "--json", "--store", store.string(), "--app", (dir / "a").string(), "--version", "1"}, dev, dir);
    ASSERT_EQ(packed.code, 0) << packed.err;
    EXPECT_EQ(packed.out, "{\"version\":\"1\",\"trusted\":true}\n");
}

// The key is looked up before anything else in the pack command, so the run ends with this message
// alone and no JSON answer, even though the folder to pack is fine.
TEST_F(ToolTest, NeedsAKeyFile) {
    write_text(dir / "a/x", "x");
    auto r = run_tool({"pack", "--json", "--store", store.string(), "--app", (dir / "a").string()}, {}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: 서명 열쇠 파일을 주지 않았다 (--key-file 이나 HV_RELEASE_KEY_FILE)\n");
}

}  // namespace
}  // namespace hv::release
