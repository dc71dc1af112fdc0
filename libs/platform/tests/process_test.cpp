// Real children: arguments as given, working folder, environment, each standard stream, exit
// codes and deaths by signal, and the failures of a start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "hv/atomic_file.hpp"
#include "hv/platform/process.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv::platform;

// Runs the launch with its output swapped for a pipe and gives back all that the program wrote.
// The launch is a copy, so the caller's own stays as it was. A failed start or a nonzero exit
// records a test failure here, which still shows when the caller expects an empty text.
std::string run_piped(Launch launch) {
    launch.out = stdio::Pipe{};
    auto p = start_process(launch);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return {};
    hv::Fd out = p->take_output();
    // Read to the end before the wait: a child that has filled the pipe blocks until somebody
    // reads, so waiting first could hang on a long output.
    auto text = hv::read_to_end(out);
    auto end = p->wait();
    EXPECT_TRUE(end && end->code == 0);
    return text.value_or("");
}

TEST(ExitText, DecimalUnlessTheHighBitIsSet) {
    struct Case {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0, "exit code: 0"},
        {1, "exit code: 1"},
        {137, "exit code: 137"},
        {0x7fffffff, "exit code: 2147483647"},
        {0x80000000, "exit code: 0x80000000"},
        {0xc0000005, "exit code: 0xc0000005"},
    };
    // The cases sit on both sides of the high bit: 0x7fffffff is still written as 2147483647,
    // while 0x80000000, one more, turns to hex.
    for (const auto& c : cases) EXPECT_EQ(exit_text(c.code), c.text) << c.code;
}

TEST(Process, ArgumentsReachTheProgramAsGivenWithoutAShell) {
    // printf repeats its format for each argument left, so a bar closes every one and the empty
    // argument shows as two bars in a row. A shell would have expanded $HOME and the star, dropped
    // the quotes and cut the line at the semicolon.
    std::string out = run_piped({.program = "/usr/bin/printf", .args = {"%s|", "a b", "$HOME", "'q'", "*", "", "; x"}});
    EXPECT_EQ(out, "a b|$HOME|'q'|*||; x|");
}

TEST(Process, RunsInTheGivenFolder) {
    hv::testing::TempDir dir;
    // The program prints the folder's physical path, so links in the temporary path are resolved
    // before comparing.
    EXPECT_EQ(run_piped({.program = "/bin/pwd", .cwd = dir.path()}), fs::canonical(dir.path()).string() + "\n");
}

TEST(Process, RelativeProgramIsTakenFromThisProcessFolder) {
    hv::testing::TempDir dir;
    fs::path here = fs::current_path();
    // With /usr as our folder, bin/printf means /usr/bin/printf. The child's own folder is the
    // empty temporary one, where the same relative path would find nothing.
    fs::current_path("/usr");
    std::string out = run_piped({.program = "bin/printf", .args = {"ok"}, .cwd = dir.path()});
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(here);
    EXPECT_EQ(out, "ok");
}

TEST(Process, EnvironmentIsOursWithTheAddedVariables) {
    ::setenv("HV_PROCESS_TEST_KEPT", "kept", 1);
    ::setenv("HV_PROCESS_TEST_SET", "old", 1);
    // One variable is only inherited, one is inherited and replaced, and one is new with an empty
    // value, which must still arrive as a name with an equals sign.
    std::string out =
        run_piped({.program = "/usr/bin/env", .env = {{"HV_PROCESS_TEST_SET", "new"}, {"HV_PROCESS_TEST_ADDED", ""}}});
    ::unsetenv("HV_PROCESS_TEST_KEPT");
    ::unsetenv("HV_PROCESS_TEST_SET");
    std::istringstream lines(out);
    std::vector<std::string> ours;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("HV_PROCESS_TEST_")) ours.push_back(line);
    // Sorted because the order of the environment is not part of the rule. Comparing the whole
    // list also shows that the replaced variable comes once, without its old value beside it.
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"HV_PROCESS_TEST_ADDED=", "HV_PROCESS_TEST_KEPT=kept",
                                              "HV_PROCESS_TEST_SET=new"}));
}

TEST(Process, NullInputReadsAsEmpty) { EXPECT_EQ(run_piped({.program = "/bin/cat", .in = stdio::Null{}}), ""); }

TEST(Process, FileInputIsRead) {
    hv::testing::TempDir dir;
    ASSERT_TRUE(hv::write_file_synced(dir / "in.txt", "첫 줄\n"));
    EXPECT_EQ(run_piped({.program = "/bin/cat", .in = stdio::File{dir / "in.txt"}}), "첫 줄\n");
}

TEST(Process, OutputAndErrorAppendToOneFile) {
    hv::testing::TempDir dir;
    const fs::path log = dir / "out.log";
    ASSERT_TRUE(hv::write_file_synced(log, "before\n"));
    // Two runs on a file that already has a line: opening it with truncation would lose "before"
    // and then the lines of the first run.
    for (const char* word : {"one", "two"}) {
        auto p = start_process({.program = "/bin/sh",
                                .args = {"-c", std::string("echo out-") + word + "; echo err-" + word + " >&2"},
                                .out = stdio::File{log},
                                .err = stdio::AsOutput{}});
        ASSERT_TRUE(p) << p.error().text();
        // The first child has ended before the second starts, so the order of the lines is fixed.
        ASSERT_EQ(p->wait()->code, 0u);
    }
    EXPECT_EQ(hv::read_file(log, std::size_t{1} << 30).value(), "before\nout-one\nerr-one\nout-two\nerr-two\n");
}

TEST(Process, ErrorPipedApartFromOutput) {
    auto p = start_process(
        {.program = "/bin/sh", .args = {"-c", "echo o; echo e >&2"}, .out = stdio::Pipe{}, .err = stdio::Pipe{}});
    ASSERT_TRUE(p) << p.error().text();
    hv::Fd out = p->take_output(), err = p->take_error();
    // Reading one pipe to its end and then the other works because the child writes only two bytes
    // to each. A child that filled the error pipe meanwhile would block, and this read would never
    // end.
    EXPECT_EQ(hv::read_to_end(out).value(), "o\n");
    EXPECT_EQ(hv::read_to_end(err).value(), "e\n");
    EXPECT_EQ(p->wait()->code, 0u);
}

TEST(Process, NullOutputDiscards) {
    hv::testing::TempDir dir;
    // The shell itself writes kept.txt into its working folder, which proves that the script ran
    // although both its streams were thrown away.
    auto p = start_process({.program = "/bin/sh",
                            .args = {"-c", "echo lost; echo lost >&2; echo kept > kept.txt"},
                            .cwd = dir.path(),
                            .out = stdio::Null{},
                            .err = stdio::Null{}});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->wait()->code, 0u);
    EXPECT_EQ(hv::read_file(dir / "kept.txt", std::size_t{1} << 30).value(), "kept\n");
}

TEST(Process, ExitCodesAndSignals) {
    // A death by signal is reported as 128 plus the signal's number, so TERM, 15, gives 143 and
    // KILL, 9, gives 137.
    struct Case {
        const char* script;
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {"exit 0", 0, "exit code: 0"},
        {"exit 3", 3, "exit code: 3"},
        {"exit 255", 255, "exit code: 255"},
        {"kill -TERM $$", 128 + 15, "exit code: 143"},
        {"kill -KILL $$", 128 + 9, "exit code: 137"},
    };
    for (const auto& c : cases) {
        auto p = start_process({.program = "/bin/sh", .args = {"-c", c.script}});
        ASSERT_TRUE(p) << p.error().text();
        auto end = p->wait();
        ASSERT_TRUE(end) << end.error().text();
        EXPECT_EQ(end->code, c.code) << c.script;
        EXPECT_EQ(end->text(), c.text) << c.script;
        EXPECT_EQ(p->poll().value(), *end) << "the exit stays known after the reap";
    }
}

TEST(Process, PollSaysRunningUntilTerminated) {
    auto p = start_process({.program = "/bin/sleep", .args = {"1000"}});
    ASSERT_TRUE(p) << p.error().text();
    auto running = p->poll();
    ASSERT_TRUE(running) << running.error().text();
    // The poll has two layers: the outer result says whether asking worked, and the empty inner
    // value says that the child is still running.
    EXPECT_FALSE(running->has_value());
    p->terminate();
    // No wait stands between the two calls, so terminate may return only once the child's end can
    // be seen. The code 128 + 9 shows that it died by SIGKILL.
    auto ended = p->poll();
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_EQ((*ended)->code, 128u + 9);
    p->terminate();  // a second time does nothing
    EXPECT_EQ(p->wait()->code, 128u + 9);
}

TEST(Process, StartFailuresNameTheirStep) {
    hv::testing::TempDir dir;
    // With mode 0644 the file has no execute bit for anyone, so running it is refused even for
    // root.
    ASSERT_TRUE(hv::write_file_synced(dir / "plain.txt", "not a program"));
    ::chmod((dir / "plain.txt").c_str(), 0644);
    struct Case {
        Launch launch;
        std::string text;
    } cases[] = {
        {{.program = dir / "missing"},
         (dir / "missing").string() + " 를 실행하지 못했다: No such file or directory (os error 2)"},
        {{.program = dir / "plain.txt"},
         (dir / "plain.txt").string() + " 를 실행하지 못했다: Permission denied (os error 13)"},
        {{.program = "/bin/true", .cwd = dir / "nowhere"},
         (dir / "nowhere").string() + " 폴더로 들어가지 못했다: No such file or directory (os error 2)"},
        {{.program = "/bin/true", .out = stdio::File{dir / "no" / "out.log"}},
         (dir / "no" / "out.log").string() + " 를 열지 못했다: No such file or directory (os error 2)"},
        {{.program = "/bin/true", .in = stdio::Pipe{}}, "표준 입력은 파이프로 줄 수 없다"},
    };
    for (const auto& c : cases) {
        auto p = start_process(c.launch);
        // The failure has to come back from the start itself, not later as the exit code of a
        // child that never became the program.
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error().text(), c.text);
    }
}

}  // namespace
