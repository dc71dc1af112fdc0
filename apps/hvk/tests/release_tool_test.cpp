// The packing tool as hvk finds and runs it: real child processes (small shell scripts in
// the tool's place), the exact command lines, and the answers' failure texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hv/hvk/failure.hpp"
#include "hv/hvk/release_tool.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::hvk {
namespace {

namespace fs = std::filesystem;

// Sets the mode on each call, because opening an existing file for writing keeps its old mode; a
// test can therefore turn the same path from 0644 into 0755. The stream is a temporary and is
// closed at the end of its statement, so the whole script is on disk before the mode changes and
// before anything runs it.
void script(const fs::path& file, const std::string& body, bool executable = true) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), executable ? 0755 : 0644);
}

// Folds both outcomes into one string, so a single comparison checks success and wording together.
// The "<failed> " prefix keeps an error's text from passing for the tool's output.
std::string text_of(const Result<std::string>& r) { return r ? *r : "<failed> " + r.error().text(); }

struct ReleaseToolTest : ::testing::Test {
    hv::testing::TempDir dir;
    fs::path bin = dir.path() / "bin";       // hvk's own folder
    fs::path on_path = dir.path() / "path";  // an absolute PATH entry

    // The hvk named here is never written to disk by these tests; only its folder matters, since
    // the tool is looked for beside it. An empty optional stands for a process without PATH, which
    // differs from a PATH without usable entries.
    ToolPlaces places(std::optional<std::string> path) const {
        ToolPlaces p;
        p.own_program = bin / "hvk";
        p.search_path = std::move(path);
        return p;
    }
};

TEST_F(ReleaseToolTest, TheToolBesideHvkWinsOverPath) {
    script(bin / "hv-release", "echo beside");
    script(on_path / "hv-release", "echo path");
    // Output comes back untrimmed, so the newline that echo adds belongs to the expected value
    // here and below.
    EXPECT_EQ(text_of(run_release_tool({}, places(on_path.string()))), "beside\n");

    // A folder of that name beside hvk does not count.
    fs::remove(bin / "hv-release");
    // A folder passes a plain existence check and also carries execute bits, so the lookup has to
    // ask for a file. The PATH below starts with a folder that does not exist, which must not end
    // the search either.
    fs::create_directories(bin / "hv-release");
    EXPECT_EQ(text_of(run_release_tool({}, places("/nonexistent:" + on_path.string()))), "path\n");

    // Without hvk's own path, PATH alone.
    ToolPlaces lost = places(on_path.string());
    // own_program is a result, not a bare path: an error in it means the program's own place is
    // unknown. The script in on_path is then the only candidate.
    lost.own_program = fail(os_error(ENOENT));
    EXPECT_EQ(text_of(run_release_tool({}, lost)), "path\n");
}

TEST_F(ReleaseToolTest, PathFallbackNeverRunsAToolFromTheWorkingFolder) {
    // A planted tool in the working folder and in a relative entry.
    script(dir.path() / "hv-release", "echo planted");
    script(dir.path() / "rel" / "hv-release", "echo planted");
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so it is changed just around the call and
    // put back before the result is looked at. Other tests in this binary would otherwise run in a
    // folder that is deleted with the fixture.
    fs::current_path(dir.path());
    // The string splits at its colons into ".", an empty entry, "rel" and another empty entry.
    // Shells take an empty entry as the current folder, so each of the four would reach a planted
    // script if relative entries counted.
    auto r = run_release_tool({}, places(".::rel:"));
    fs::current_path(before);
    EXPECT_EQ(text_of(r),
              "<failed> hv-release 를 실행하지 못했습니다. hvk 와 같은 폴더에 두거나 PATH 에 넣어 주세요: " +
                  os_error_text(ENOENT));
    // No PATH at all reads the same as a PATH that yields nothing: the bare tool name and ENOENT.
    EXPECT_EQ(text_of(run_release_tool({}, places(std::nullopt))),
              "<failed> hv-release 를 실행하지 못했습니다. hvk 와 같은 폴더에 두거나 PATH 에 넣어 주세요: " +
                  os_error_text(ENOENT));

    // A file that cannot run on PATH is passed over for the next entry.
    script(on_path / "hv-release", "echo no", false);
    // The first entry's script has mode 0644, so the search has to go on to this one; "next" in
    // the output proves it did.
    script(dir.path() / "next" / "hv-release", "echo next");
    EXPECT_EQ(text_of(run_release_tool({}, places(on_path.string() + ":" + (dir.path() / "next").string()))), "next\n");
}

TEST_F(ReleaseToolTest, StartAndExitFailures) {
    // The file beside hvk is picked although it cannot run, and the failure shows at the start as
    // EACCES. The text then names the full path, where a tool that was not found is named by its
    // bare name.
    script(bin / "hv-release", "echo no", false);
    EXPECT_EQ(text_of(run_release_tool({}, places(std::nullopt))),
              "<failed> " + (bin / "hv-release").string() +
                  " 를 실행하지 못했습니다. hvk 와 같은 폴더에 두거나 PATH 에 넣어 주세요: " + os_error_text(EACCES));

    // A well-formed, trusted answer does not outweigh the exit status: with 3 the output is
    // dropped, and neither it nor the number appears in the text.
    script(bin / "hv-release", "echo '{\"version\":\"v\",\"trusted\":true}'; exit 3");
    EXPECT_EQ(text_of(run_release_tool({}, places(std::nullopt))), "<failed> hv-release 가 실패했습니다");
}

TEST_F(ReleaseToolTest, ArgumentsGoAsGivenAndStandardInputIsEmpty) {
    // printf repeats its format for each argument, so each one gets its own bracketed line and an
    // empty one shows as []. cat copies standard input until it ends; an inherited terminal would
    // make the script hang there instead of going on to "end".
    script(bin / "hv-release", "printf '[%s]\\n' \"$@\"; cat; echo end");
    // A blank, an empty string and double quotes all arrive unchanged, which would not hold if the
    // command line passed through a shell.
    EXPECT_EQ(text_of(run_release_tool({"a b", "", "--x=\"y\""}, places(std::nullopt))),
              "[a b]\n[]\n[--x=\"y\"]\nend\n");
}

TEST_F(ReleaseToolTest, PackCommandLinesAndAnswers) {
    // The script saves its arguments to this file because its standard output must hold nothing
    // but the JSON answer.
    const fs::path args = dir.path() / "args";
    script(bin / "hv-release",
           "printf '%s\\n' \"$@\" > '" + args.string() + "'; echo '{\"version\":\"2026.11.09-1\",\"trusted\":true}'");
    auto packed =
        pack_release({{"app", "/b/app.exe"}, {"launcher", "/b/l.exe"}}, std::nullopt, "releases", places(std::nullopt));
    ASSERT_TRUE(packed) << packed.error().text();
    EXPECT_EQ(packed->version, "2026.11.09-1");
    std::ifstream in(args);
    std::string lines((std::istreambuf_iterator<char>(in)), {});
    // The fixed options come first, then one option per part in the order given, its name turned
    // into a flag. Without a requested version there is no --version, and the version is taken
    // from the answer.
    EXPECT_EQ(lines, "pack\n--json\n--store\nreleases\n--app\n/b/app.exe\n--launcher\n/b/l.exe\n");

    // A requested version goes last. The script opens the file with a single >, so the second
    // reading holds this call's arguments alone.
    ASSERT_TRUE(pack_release({{"agent", "a"}}, proto::release_version_new("7").value(), "s", places(std::nullopt)));
    std::ifstream again(args);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}),
              "pack\n--json\n--store\ns\n--agent\na\n--version\n7\n");

    // The tool exits with 0 here, yet trusted being false turns the answer into a failure. The
    // text still names version 9, since that release was made.
    script(bin / "hv-release", "echo '{\"version\":\"9\",\"trusted\":false}'");
    auto untrusted = pack_release({{"app", "x"}}, std::nullopt, "s", places(std::nullopt));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text(),
              "릴리스 9 을 만들었지만 이 PC 의 서명 열쇠는 런처가 믿는 열쇠가 아닙니다. 기기가 받아들이지 않으므로 "
              "내리지 않았습니다. `hv-release key show` 로 확인하세요.");

    // A log line on standard output spoils the answer; one on standard error does not.
    script(bin / "hv-release", "echo working; echo '{\"version\":\"9\",\"trusted\":true}'");
    auto noisy = pack_release({{"app", "x"}}, std::nullopt, "s", places(std::nullopt));
    ASSERT_FALSE(noisy);
    EXPECT_EQ(noisy.error().text(), "hv-release 의 답을 읽지 못했습니다: expected value at line 1 column 1");
    script(bin / "hv-release", "echo working >&2; echo '{\"version\":\"9\",\"trusted\":true}'");
    EXPECT_TRUE(pack_release({{"app", "x"}}, std::nullopt, "s", places(std::nullopt)));
}

TEST_F(ReleaseToolTest, CheckReportsTheStoreAroundTheToolsFailure) {
    script(bin / "hv-release", "echo 'not in store'; exit 1");
    auto r = check_release(proto::release_version_new("2026.11.09-1").value(), "releases", places(std::nullopt));
    ASSERT_FALSE(r);
    // The context comes first and the cause after a colon. What the tool printed, "not in store",
    // is not repeated in it.
    EXPECT_EQ(r.error().text(),
              "보관소에서 2026.11.09-1 을 확인하지 못했습니다. 아무것도 바꾸지 않았습니다: "
              "hv-release 가 실패했습니다");
    EXPECT_EQ(exit_code(r.error()), 1);
    // This script prints nothing and the check still succeeds, so the exit status alone decides
    // and no answer is parsed.
    script(bin / "hv-release", "exit 0");
    EXPECT_TRUE(check_release(proto::release_version_new("1").value(), "releases", places(std::nullopt)));
}

TEST_F(ReleaseToolTest, SignMoveCommandLinesAndAnswers) {
    const fs::path args = dir.path() / "args";
    // Given in upper case while the command line below expects lower case: the key is decoded and
    // written out again, not passed along as typed.
    const std::string upper = "036B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
    const auto device = proto::public_key_from_hex(upper).value();
    const auto kiosk = proto::kiosk_id_new("KSK-7QF2K3M9").value();
    script(bin / "hv-release", "printf '%s\\n' \"$@\" > '" + args.string() +
                                   "'; echo '{\"signed\":{\"order\":\"o\",\"signature\":\"s\"},\"trusted\":true}'");
    auto s = sign_move(kiosk, device, "wss://b.example", std::nullopt, places(std::nullopt));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->signed_move, (proto::SignedMove{"o", "s"}));
    std::ifstream in(args);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
              "sign-move\n--kiosk\nKSK-7QF2K3M9\n--device\n"
              "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296\n--server\nwss://b.example\n");
    ASSERT_TRUE(sign_move(kiosk, device, "wss://b", std::string("https://r"), places(std::nullopt)));
    std::ifstream nine(args);
    // Only the tail is compared, since the kiosk and device arguments are the same as in the call
    // above; an address for the store adds --releases after --server.
    std::string lines((std::istreambuf_iterator<char>(nine)), {});
    EXPECT_TRUE(lines.ends_with("--server\nwss://b\n--releases\nhttps://r\n")) << lines;

    script(bin / "hv-release", "echo '{\"signed\":{\"order\":\"o\",\"signature\":\"s\"},\"trusted\":false}'");
    auto untrusted = sign_move(kiosk, device, "wss://b", std::nullopt, places(std::nullopt));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(exit_code(untrusted.error()), 1);
    // A plain error would also give exit code 1, so the code alone cannot show that this is a
    // deliberate stop carrying its own code; the kind lookup does.
    EXPECT_NE(untrusted.error().find_kind<Stop>(), nullptr);
    EXPECT_EQ(untrusted.error().text(),
              "이 PC 의 서명 열쇠는 런처가 믿는 열쇠가 아닙니다. 기기가 받아들이지 않으므로 보내지 않았습니다. "
              "`hv-release key show` 로 확인하세요.");

    // The answer lacks the signature. Counting from 1, the brace that closes the inner object is
    // character 23, the place where the parser knows the field is missing and the column in the
    // text below.
    script(bin / "hv-release", "echo '{\"signed\":{\"order\":\"o\"},\"trusted\":true}'");
    auto unreadable = sign_move(kiosk, device, "wss://b", std::nullopt, places(std::nullopt));
    ASSERT_FALSE(unreadable);
    // The parser's message is part of the one error and not a cause beneath a context. Both would
    // print alike because chains are joined with a colon, so the length is checked as well.
    EXPECT_EQ(unreadable.error().chain().size(), 1u);
    EXPECT_EQ(unreadable.error().text(),
              "hv-release 의 답을 읽지 못했습니다: missing field `signature` at line 1 column 23");
}

}  // namespace
}  // namespace hv::hvk
