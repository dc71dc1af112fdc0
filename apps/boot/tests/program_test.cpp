// hv-boot as people and the service manager start it: the command line, status, the boot log,
// untrusted folders, the service shell under a stand-in manager, and the agent ending with a
// killed hv-boot.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "hv/boot/boot.hpp"
#include "hv/crash_point.hpp"
#include "hv/slots/folders.hpp"
#include "hv/testing/program.hpp"
#include "support.hpp"

namespace hv::boot {
namespace {

using namespace testing;
using hv::testing::Env;

// Checks done() at once and then every 10 ms, so it gives up after about 30 seconds of sleeping
// (3000 × 10 ms) plus the time the checks take. It returns the result instead of failing the test,
// so the caller chooses between ASSERT and EXPECT. done() runs many times and must be repeatable.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return done();
}

// Waits for a process that is not a child of the test, which waitpid could not do: the agent is
// started by hv-boot. A pidfd becomes readable when its process ends, so poll() sleeps until then
// or until limit_ms has passed.
bool ends_within(pid_t pid, int limit_ms = 10000) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means the process was gone before it could be opened, which counts as ended. Another
    // error gives false, because nothing is then known about the process.
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, limit_ms);
    ::close(fd);
    // poll() gives 1 when the process ended, 0 on timeout and -1 on error, so a failed wait is not
    // taken for an end.
    return n == 1;
}

// A copy of hv-boot with the fake agent beside it as its built-in agent.
class Installed : public ::testing::Test {
protected:
    // The umask is fixed so that the modes of the files made here do not depend on the shell that
    // started the tests; hv-boot judges whether its agent folder can be trusted. A failed ASSERT
    // in SetUp also keeps the test body from running.
    void SetUp() override {
        ::umask(022);
        fs::copy_file(HV_BOOT_BIN, k.builtin_folder / "hv-boot", fs::copy_options::overwrite_existing);
        fs::create_directories(k.root);
        ASSERT_TRUE(slots::create_hardened_folder(k.ctx.agent_dir));
    }
    fs::path boot() const { return k.builtin_folder / "hv-boot"; }
    // Runs hv-boot to its end, so it suits command lines that end by themselves, such as status,
    // --help or a start that fails. Tests whose agent keeps sleeping hold a Program instead and
    // kill it.
    hv::testing::Program::Outcome run(const std::vector<std::string>& args, const Env& env = {}) {
        return hv::testing::run(boot(), args, env);
    }

    // Must stay the first member: the paths below are computed from it, and members are
    // initialised in the order they are declared. seen and events lie beside the kiosk root, so
    // writing them changes nothing inside the folder under test.
    Kiosk k;
    const fs::path seen = k.root.parent_path() / "seen";
    const fs::path events = k.root.parent_path() / "events.jsonl";
    const fs::path slot_file = k.ctx.agent_dir / "agent-slot.json";
};

// Neither --console nor a manager socket is given, so the start has to fail with code 1. The
// message is checked at both ends because the part in the brackets is the system's reason. The
// root must not exist afterwards: a failed start leaves no half-made kiosk behind.
TEST_F(Installed, WithoutAServiceManagerItSaysSoAndCreatesNothing) {
    const fs::path fresh = k.root.parent_path() / "fresh";
    auto o = run({"--root", fresh.string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with("서비스 관리자에 붙지 못했습니다("));
    EXPECT_TRUE(o.err.ends_with("). 서비스로 등록해 시작하거나, 창에서 시험할 때는 --console 을 주세요.\n"));
    EXPECT_FALSE(fs::exists(fresh));
}

// Compares the whole text, so key order, indentation and the explicit nulls for empty fields are
// all part of what is pinned here.
TEST_F(Installed, StatusJsonOfAnEmptyTrustedFolder) {
    auto o = run({"--root", k.root.string(), "status", "--json"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out,
              "{\n  \"current\": {\n    \"kind\": \"bundled\"\n  },\n  \"previous\": null,\n  \"trial\": null,\n"
              "  \"last\": null,\n  \"refused\": null,\n  \"untrusted\": null\n}\n");
    EXPECT_FALSE(fs::exists(k.ctx.agent_dir / "logs")) << "status touches nothing";
}

// Checks the text form twice. Without a detail the line of the last trial ends after the time;
// with one, ": " and the detail follow. The second pass also adds a refused request, which has a
// line of its own.
TEST_F(Installed, StatusTextWithATrialAndAnOutcome) {
    const std::int64_t at = 1'794'193'200'000;  // 2026-11-09T03:00:00Z
    slots::Slots s{.current = rel("2026.11.01-1"),
                   .previous = bundled,
                   .trial = slots::Trial{version("2026.11.09-1"), 2},
                   .last = slots::Outcome{version("2026.11.09-1"), slots::TrialResult::Reverted, std::nullopt, at}};
    k.save(s);
    auto o = run({"--root", k.root.string(), "status"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "쓰는 에이전트: 2026.11.01-1\n그 전 에이전트: 내장\n시험 중: 2026.11.09-1 (2번 띄움)\n"
              "마지막 시험: 2026.11.09-1 Reverted 2026-11-09T03:00:00Z\n");
    s.last->detail = "7분 안에 확인하지 않았다";
    s.refused = slots::Refusal{version("2026.11.10-1"), "릴리스가 없다", at};
    k.save(s);
    // Searches for the two changed lines instead of comparing everything, since the first pass
    // already pinned the rest.
    o = run({"--root", k.root.string(), "status"});
    EXPECT_NE(o.out.find("마지막 시험: 2026.11.09-1 Reverted 2026-11-09T03:00:00Z: 7분 안에 확인하지 않았다\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("받지 않은 요청: 2026.11.10-1 2026-11-09T03:00:00Z: 릴리스가 없다\n"), std::string::npos);
}

// The backup stands in for a slot file that exists but cannot be parsed. When both are broken,
// status fails with code 1 and names the main file. When the main file is missing, the kiosk
// counts as running the built-in agent, and a broken backup does not turn that into an error.
TEST_F(Installed, StatusReadsTheBackup) {
    const std::string good = "{\n  \"current\": {\n    \"kind\": \"release\",\n    \"version\": \"1.0\"\n  }\n}";
    struct Case {
        const char* name;
        std::optional<std::string> file, backup;
        int code;
        std::string out_or_err;
    } cases[] = {
        {"good backup", "{broken", good, 0, "쓰는 에이전트: 1.0\n"},
        {"both broken", "{broken", "{also", 1, "오류: " + slot_file.string() + " 를 해석하지 못했다: "},
        {"missing file, broken backup", std::nullopt, "{also", 0, "쓰는 에이전트: 내장\n"},
    };
    for (const auto& c : cases) {
        // Both files go before each case, so a nullopt really means an absent file and not one
        // left by the case before.
        fs::remove(slot_file);
        fs::remove(slot_file.string() + ".bak");
        if (c.file) std::ofstream(slot_file) << *c.file;
        if (c.backup) std::ofstream(slot_file.string() + ".bak") << *c.backup;
        auto o = run({"--root", k.root.string(), "status"});
        EXPECT_EQ(o.code, c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(o.out, c.out_or_err) << c.name;
        } else {
            // Only the start is compared, because the parser's own reason follows it.
            EXPECT_TRUE(o.err.starts_with(c.out_or_err)) << c.name << ": " << o.err;
        }
    }
}

// Besides the two Korean descriptions, the English phrase must be absent, so a help option left
// with an English description fails the test even when the rest is translated.
TEST_F(Installed, HelpSpeaksKoreanThroughout) {
    auto o = run({"--help"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("도움말을 보여준다"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("버전을 보여준다"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Print this help"), std::string::npos) << o.out;
}

// A missing folder is a normal answer for status and not a failure: it explains the situation,
// names the built-in agent and exits 0. It must not create the folder, or a mistyped --root would
// leave one behind and the next status would no longer report it.
TEST_F(Installed, StatusOfAMissingAgentFolderReportsItAndCreatesNothing) {
    fs::remove_all(k.ctx.agent_dir);
    auto o = run({"--root", k.root.string(), "status"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "에이전트 폴더 " + k.ctx.agent_dir.string() +
                         " 가 없습니다. hv-boot 가 이 키오스크 폴더(--root)에서 아직 돈 적이 없거나 --root 가 "
                         "다릅니다. hv-boot 는 켜질 때 이 폴더를 만들고, 그때까지는 내장 에이전트만 띄웁니다\n"
                         "쓰는 에이전트: 내장\n");
    EXPECT_FALSE(fs::exists(k.ctx.agent_dir));
    // The whole kiosk root missing reads the same way.
    const fs::path nowhere = k.root.parent_path() / "no-root";
    auto none = run({"--root", nowhere.string(), "status"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_TRUE(none.out.starts_with("에이전트 폴더 " + (nowhere / "agent").string() + " 가 없습니다.")) << none.out;
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(Installed, BootLogOfExactlyTwoMebibytesIsKeptOneByteMoreIsRotated) {
    const fs::path log = k.ctx.agent_dir / "logs" / "boot.log";
    for (std::uintmax_t size : {std::uintmax_t{2097152}, std::uintmax_t{2097153}}) {
        // Clears the rotated log of the previous size, so what is read below was moved by this
        // run.
        fs::remove(log.string() + ".1");
        fs::create_directories(log.parent_path());
        std::ofstream(log, std::ios::trunc) << std::string(size, 'x');
        // An unknown program path ends the run right after the log is open.
        auto o = run({"--console", "--root", k.root.string()}, {{"HV_OWN_EXE_ERROR", "2"}});
        EXPECT_EQ(o.code, 1);
        // Past 2 MiB at start: moved before the first line. Exactly 2 MiB: kept, so the first
        // line still goes to it, and the running rule moves it before the next.
        const std::string old = read_text(log.string() + ".1");
        // The rotated file has exactly the starting size only if it was moved before a line was
        // added. With 2097153 bytes that happens at the start, so the sizes match. With 2097152
        // the first line is appended before the move, so the old file is longer than size and the
        // comparison is false, as expected.
        EXPECT_EQ(old.size() == size, size > 2097152) << size;
        EXPECT_TRUE(old.starts_with("xxx")) << size;
        EXPECT_NE(read_text(log).find("hv-boot 실행 파일의 자리를 알 수 없다"), std::string::npos);
        // A console run shows its own lines too, not only the agent's.
        EXPECT_NE(o.out.find(" ERROR hv_boot: hv-boot 실행 파일의 자리를 알 수 없다"), std::string::npos) << o.out;
    }
}

// The saved count of 3 is already the limit, so this start must revert the trial without launching
// 2.0 and run the built-in agent instead. The test then compares the slot file on disk byte for
// byte.
TEST_F(Installed, TrialLaunchedThreeTimesIsRevertedAtStartOnDisk) {
    k.release("2.0", {"sleep"});
    k.builtin({"env " + seen.string(), "sleep"});
    k.save({.trial = slots::Trial{version("2.0"), 3}});
    const std::string seed = read_text(slot_file);
    hv::testing::Program p(boot(), {"--console", "--root", k.root.string()});
    // HV_AGENT_NOTE is the last of the four variables the fake agent writes, so once it is there
    // the other three are too. The same marker is used by the other tests that read this file.
    ASSERT_TRUE(eventually([&] { return read_text(seen).find("HV_AGENT_NOTE=") != std::string::npos; }));
    p.signal(SIGKILL);
    p.wait();
    // hv-boot runs on the real clock here, so the time of the outcome is read back and put into
    // the expected text. value() throws if no outcome was saved, which also fails the test.
    const auto at = k.load().last.value().at;
    EXPECT_EQ(read_text(slot_file),
              "{\n  \"current\": {\n    \"kind\": \"bundled\"\n  },\n  \"previous\": null,\n  \"trial\": null,\n"
              "  \"last\": {\n    \"version\": \"2.0\",\n    \"result\": \"reverted\",\n"
              "    \"detail\": \"확인하기 전에 3번 다시 켜졌다\",\n    \"at\": " +
                  std::to_string(at) + "\n  },\n  \"refused\": null\n}");
    // The backup must be the former slot file unchanged, so that a damaged new file can fall back
    // to the state before this save.
    EXPECT_EQ(read_text(slot_file.string() + ".bak"), seed);
    // The role is current although the built-in agent runs, because the built-in one is what the
    // current slot names. Its version is passed as an empty string.
    EXPECT_NE(read_text(seen).find("HV_AGENT_ROLE=current\nHV_AGENT_VERSION=\n"), std::string::npos);
    EXPECT_NE(read_text(k.ctx.agent_dir / "logs" / "boot.log").find("hv-boot 0.1.0 (proto v1)"), std::string::npos);
}

// The trial's script only exits, so the file seen can come from nobody but the built-in agent
// launched after the revert. Waiting for it therefore proves that the outcome was reached before
// hv-boot is killed.
TEST_F(Installed, TrialAgentExitingAtStartIsReverted) {
    k.release("2.0", {"exit 1"});
    k.builtin({"env " + seen.string(), "sleep"});
    k.save({.trial = slots::Trial{version("2.0"), 0}});
    hv::testing::Program p(boot(), {"--console", "--root", k.root.string()});
    ASSERT_TRUE(eventually([&] { return read_text(seen).find("HV_AGENT_NOTE=") != std::string::npos; }));
    p.signal(SIGKILL);
    p.wait();
    auto s = k.load();
    ASSERT_TRUE(s.last);
    EXPECT_EQ(s.last->detail, "확인하기 전에 끝났다(exit code: 1)");
}

// The agent asks for a version that has no release folder. The request must end as a refusal in
// the slot file, with no trial started, and the test waits for that on disk instead of for a log
// line.
TEST_F(Installed, RefusedTryForAMissingRelease) {
    k.builtin({"try 9.9", "env " + seen.string(), "sleep"});
    hv::testing::Program p(boot(), {"--console", "--root", k.root.string()});
    ASSERT_TRUE(eventually([&] { return k.load().refused.has_value(); }));
    p.signal(SIGKILL);
    p.wait();
    auto s = k.load();
    EXPECT_EQ(s.refused->version, version("9.9"));
    EXPECT_FALSE(s.trial);
}

TEST_F(Installed, UntrustedFolderWritesNoBootLogAndOneEvent) {
    k.builtin({"env " + seen.string(), "sleep"});
    ::chmod(k.ctx.agent_dir.c_str(), 0757);
    // Together with the mode above this makes the folder belong to another user and writable by
    // others. Giving a folder away needs root rights or CAP_CHOWN, so the test has to run with
    // them.
    ASSERT_EQ(::chown(k.ctx.agent_dir.c_str(), 65534, 65534), 0);
    hv::testing::Program p(boot(), {"--console", "--root", k.root.string()}, {{"HV_EVENT_LOG", events.string()}});
    ASSERT_TRUE(eventually([&] { return read_text(seen).find("HV_AGENT_NOTE=") != std::string::npos; }));
    p.signal(SIGKILL);
    auto o = p.wait();
    EXPECT_FALSE(fs::exists(k.ctx.agent_dir / "logs"));
    const std::string entries = read_text(events);
    // Each event is one line, so a single newline means the whole run reported the problem once
    // and did not repeat it.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 1);
    EXPECT_NE(entries.find("\"source\":\"hv-boot\",\"type\":\"error\",\"category\":0,\"id\":1,\"text\":\"hv-boot: "
                           "에이전트 폴더를 믿을 수 없어 내장 에이전트만 띄웁니다. 설치를 다시 하세요. "),
              std::string::npos);
    EXPECT_NE(read_text(seen).find("HV_AGENT_NOTE=에이전트 폴더를 믿을 수 없어 내장 에이전트만 띄운다: "),
              std::string::npos);
    // With no trusted folder to hold a log file, the console is the place left where the lines can
    // be read, and hv-boot says so there.
    EXPECT_NE(o.out.find("로그 파일을 쓸 수 없다. 화면에만 남긴다"), std::string::npos);
}

// SIGKILL cannot be caught, so hv-boot gets no chance to end the agent itself. The agent has to be
// tied to the life of hv-boot in a way that works without any clean-up code running.
TEST_F(Installed, KillingHvBootEndsTheAgent) {
    const fs::path pid_file = k.root.parent_path() / "agent.pid";
    k.builtin({"pid " + pid_file.string(), "sleep"});
    hv::testing::Program p(boot(), {"--console", "--root", k.root.string()});
    // The newline is written after the number, so waiting for it keeps stoi from reading a
    // half-written process id.
    ASSERT_TRUE(eventually([&] { return read_text(pid_file).find('\n') != std::string::npos; }));
    const pid_t agent = std::stoi(read_text(pid_file));
    p.signal(SIGKILL);
    // The agent shares hv-boot's output, so a survivor would keep the wait below from ending.
    if (!ends_within(agent)) {
        ADD_FAILURE() << "the agent outlived hv-boot";
        ::kill(agent, SIGKILL);
    }
    p.wait();
}

// For each crash point a first run is killed there while it handles a trial request, and a second
// run without the crash point must start an agent from whatever was left on disk. Which agent
// starts is left open, so both scripts write to the same file. The first run depends on the crash
// point to end at all, since its agents sleep; hence the skip in builds without them.
TEST_F(Installed, PowerCutsLeaveAKioskThatBoots) {
    if (!crash_points_compiled()) GTEST_SKIP() << "this build has no crash points";
    for (const char* point : {"request-taken", "request-read", "slot-partial-flushed", "slot-backup-kept",
                              "slot-moved-in", "trial-launch-saved"}) {
        // A new kiosk for every point, so the files one cut leaves behind cannot help or disturb
        // the next.
        Kiosk kiosk;
        fs::copy_file(HV_BOOT_BIN, kiosk.builtin_folder / "hv-boot", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(slots::create_hardened_folder(kiosk.ctx.agent_dir));
        const fs::path seen_here = kiosk.root.parent_path() / "seen";
        kiosk.release("2.0", {"env " + seen_here.string(), "sleep"});
        kiosk.builtin({"env " + seen_here.string(), "sleep"});
        kiosk.save({});
        kiosk.ask_try("2.0");
        const std::vector<std::string> args{"--console", "--root", kiosk.root.string()};
        auto cut = hv::testing::run(kiosk.builtin_folder / "hv-boot", args, {{"HV_CRASH_AT", point}});
        // A run ended by a signal is reported as 128 plus its number, so SIGKILL gives 137. Any
        // other code means the named point was not reached.
        EXPECT_EQ(cut.code, 128 + SIGKILL) << point;
        EXPECT_FALSE(fs::exists(seen_here)) << point << ": cut before any agent started";
        // An acceptance whose record was cut short is made again after the restart, once.
        const std::size_t first_run = read_text(kiosk.ctx.agent_dir / "logs" / "boot.log").size();

        hv::testing::Program again(kiosk.builtin_folder / "hv-boot", args);
        EXPECT_TRUE(eventually([&] { return read_text(seen_here).find("HV_AGENT_NOTE=") != std::string::npos; }))
            << point;
        again.signal(SIGKILL);
        again.wait();
        auto loaded = slots::load_agent_slots(kiosk.ctx.agent_dir);
        ASSERT_TRUE(loaded) << point << ": " << loaded.error().text();
        // Drops what the cut run had logged, so the count below covers the restart alone.
        const std::string log = read_text(kiosk.ctx.agent_dir / "logs" / "boot.log").substr(first_run);
        std::size_t accepted = 0;
        for (std::size_t at = 0; (at = log.find("시험 요청을 받아들였다 version=2.0", at)) != std::string::npos; ++at)
            ++accepted;
        EXPECT_LE(accepted, 1u) << point << ": the request is applied once at most";
        // A cut after the launch count was saved leaves it at 1 although no agent ran, and the
        // restart then counts its own launch, which gives 2. More would mean that launches are
        // counted twice. The trial may also be absent, if the request was lost with the cut.
        if (loaded->trial) {
            EXPECT_LE(loaded->trial->launches, 2u) << point;
        }
    }
}

// Looks closely at the two earliest cuts, where the request has been renamed to .taken but nothing
// is saved in the slots yet. Unlike the test above, the request may not be lost here: the restart
// must find the .taken file and carry it out.
TEST_F(Installed, ATrialRequestTakenWhenHvBootWasKilledRunsOnceAfterTheRestart) {
    if (!crash_points_compiled()) GTEST_SKIP() << "this build has no crash points";
    for (const char* point : {"request-taken", "request-read"}) {
        Kiosk kiosk;
        fs::copy_file(HV_BOOT_BIN, kiosk.builtin_folder / "hv-boot", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(slots::create_hardened_folder(kiosk.ctx.agent_dir));
        const fs::path seen_here = kiosk.root.parent_path() / "seen";
        kiosk.release("2.0", {"env " + seen_here.string(), "sleep"});
        kiosk.builtin({"sleep"});
        kiosk.save({});
        kiosk.ask_try("2.0");
        const std::vector<std::string> args{"--console", "--root", kiosk.root.string()};
        auto cut = hv::testing::run(kiosk.builtin_folder / "hv-boot", args, {{"HV_CRASH_AT", point}});
        ASSERT_EQ(cut.code, 128 + SIGKILL) << point;
        EXPECT_TRUE(fs::exists(kiosk.ctx.agent_dir / "agent-try.json.taken")) << point;

        hv::testing::Program again(kiosk.builtin_folder / "hv-boot", args);
        // Only the trial build writes here: the request was carried out.
        EXPECT_TRUE(eventually([&] { return read_text(seen_here).find("HV_AGENT_NOTE=") != std::string::npos; }))
            << point;
        again.signal(SIGKILL);
        again.wait();
        const std::string log = read_text(kiosk.ctx.agent_dir / "logs" / "boot.log");
        auto count = [&log](const std::string& text) {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
            return n;
        };
        // The log is read whole, with the lines of both runs, so one acceptance in it means that
        // the cut run had not accepted the request and the restart did so once.
        EXPECT_EQ(count("INFO hv_boot::supervise: 멈추기 전에 가져간 시험 요청을 다시 처리한다 version=2.0"), 1u)
            << point << log;
        EXPECT_EQ(count("시험 요청을 받아들였다 version=2.0"), 1u) << point << log;
        // The .taken file has to go once its request is carried out, or every later start would
        // process it again.
        EXPECT_FALSE(fs::exists(kiosk.ctx.agent_dir / "agent-try.json.taken")) << point;
        auto loaded = slots::load_agent_slots(kiosk.ctx.agent_dir);
        // The trial is still open because the fake agent never confirms in this script.
        ASSERT_TRUE(loaded && loaded->trial) << point;
    }
}

// Puts a leftover partial file into the folder, as a write cut off before its rename would leave.
// The agent's start is the signal that start-up work is over, so the partial file has to be gone
// by the time hv-boot is killed.
TEST_F(Installed, PartialFilesLeftInTheAgentFolderAreRemovedAtStart) {
    Kiosk kiosk;
    fs::copy_file(HV_BOOT_BIN, kiosk.builtin_folder / "hv-boot", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(slots::create_hardened_folder(kiosk.ctx.agent_dir));
    const fs::path started = kiosk.root.parent_path() / "started";
    kiosk.builtin({"env " + started.string(), "sleep"});
    kiosk.save({});
    const fs::path partial = kiosk.ctx.agent_dir / "agent-slot.json.77-0-1700000000000.partial";
    std::ofstream(partial) << "{";
    hv::testing::Program p(kiosk.builtin_folder / "hv-boot", {"--console", "--root", kiosk.root.string()});
    EXPECT_TRUE(eventually([&] { return fs::exists(started); }));
    p.signal(SIGKILL);
    p.wait();
    EXPECT_FALSE(fs::exists(partial));
}

// The whole text must be a decimal number, with at most a leading plus. A suffix, a space, a minus
// sign or an empty text gives the default of 420 seconds, while "0" is a valid value and stays 0.
// The last two numbers sit on either side of the 64-bit limit: the larger one falls back to 420
// instead of wrapping to 0.
TEST(TrialSecs, FromTheEnvironmentText) {
    struct Case {
        const char* text;
        std::uint64_t secs;
    } cases[] = {
        {nullptr, 420},
        {"+600", 600},
        {"600", 600},
        {"0", 0},
        {"600s", 420},
        {"-1", 420},
        {"", 420},
        {" 600", 420},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 420},
        {"+", 420},
    };
    // A null pointer cannot be printed as text, so the unset case gets a label of its own.
    for (const auto& c : cases) EXPECT_EQ(trial_time_from(c.text), c.secs) << (c.text ? c.text : "(unset)");
}

// The stand-in service manager: a Unix socket hv-boot connects to, control codes written one
// a line, reports read back one JSON line each.
class Manager {
public:
    // The socket already listens when the constructor returns, so hv-boot may be started right
    // after it and finds something to connect to. The checks are EXPECT because gtest's fatal
    // assertions cannot be used in a constructor.
    explicit Manager(const fs::path& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies one byte less than the field holds. The address was zeroed above, so the path
        // stays terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
    }
    ~Manager() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
    }
    // Blocks until hv-boot connects, so it must be called after the program is started and before
    // send() or next().
    void accept() { conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
    void send(const std::string& line) { ASSERT_EQ(hv::write_all(conn_, line + "\n"), 0); }
    // The next report, or "" once hv-boot has gone.
    std::string next() {
        // A read may bring half a line or several lines, so bytes collect in pending_ and are
        // handed out up to each newline. If "a\nb" arrives, this call returns "a" and "b" waits
        // for its newline.
        for (;;) {
            auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            char buf[512];
            ssize_t n = ::read(conn_, buf, sizeof buf);
            // End of stream and a read error are treated alike, and an unfinished line is dropped.
            // There is no time limit: the call blocks while hv-boot stays connected and silent.
            if (n <= 0) return "";
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    fs::path path_;
    int listener_ = -1, conn_ = -1;
    std::string pending_;
};

// Reports are compared as text, so the key order and the lack of spaces here must match what
// hv-boot writes. The doubled braces are how fmt prints a single one.
std::string status_line(int state, int controls, int win32, int specific, int hint) {
    return fmt::format(
        "{{\"kind\":\"status\",\"state\":{},\"controls\":{},\"win32_exit_code\":{},\"service_exit_code\":{},"
        "\"wait_hint\":{}}}",
        state, controls, win32, specific, hint);
}
std::string control_line(int code, int result) {
    return fmt::format("{{\"kind\":\"control\",\"code\":{},\"result\":{}}}", code, result);
}

// Each case starts hv-boot as a service and checks the full sequence of its reports. A stop is
// first reported as pending and then answered. Pause is refused with 120 while the service keeps
// running, and interrogate is answered without a new status. A second stop repeats the pending
// report and its answer, but stopped is reported once. An unknown program path ends with Win32
// code 1066, which refers to the service's own exit code, here 1.
TEST_F(Installed, UnderTheServiceManager) {
    const std::string running = status_line(4, 5, 0, 0, 0);
    const std::string pending = status_line(3, 0, 0, 0, 10000);
    const std::string stopped = status_line(1, 0, 0, 0, 0);
    struct Case {
        const char* name;
        std::vector<std::string> controls;
        std::vector<std::string> reports;  // after the start line
        Env env = {};
    } cases[] = {
        {"stop", {"1"}, {running, pending, control_line(1, 0), stopped}},
        {"shutdown as stop", {"5"}, {running, pending, control_line(5, 0), stopped}},
        {"pause, interrogate, then stop",
         {"2", "4", "1"},
         {running, control_line(2, 120), control_line(4, 0), pending, control_line(1, 0), stopped}},
        {"two stops", {"1", "1"}, {running, pending, control_line(1, 0), pending, control_line(1, 0), stopped}},
        {"unknown program path", {}, {running, status_line(1, 0, 1066, 1, 0)}, {{"HV_OWN_EXE_ERROR", "2"}}},
    };
    const fs::path pid_file = k.root.parent_path() / "agent.pid";
    k.builtin({"pid " + pid_file.string(), "sleep"});
    for (const auto& c : cases) {
        // Without this the next case could read the process id of the previous agent and send its
        // controls before the new one runs.
        fs::remove(pid_file);
        const fs::path socket = k.root.parent_path() / "scm.sock";
        // Closing a Unix socket leaves its file behind, and bind() fails on a path that exists.
        fs::remove(socket);
        Manager m(socket);
        Env env = c.env;
        env.push_back({"HV_SCM_SOCKET", socket.string()});
        env.push_back({"HV_KIOSK_ROOT", k.root.string()});
        // Started with no arguments, so the kiosk root has to come from HV_KIOSK_ROOT.
        hv::testing::Program p(boot(), {}, env);
        m.accept();
        EXPECT_EQ(m.next(), "{\"kind\":\"start\",\"service\":\"hv-boot\"}") << c.name;
        EXPECT_EQ(m.next(), c.reports[0]) << c.name;
        pid_t agent = 0;
        // The case without controls fails before an agent is launched, so there is no process id
        // to wait for and agent stays 0.
        if (!c.controls.empty()) {
            ASSERT_TRUE(eventually([&] { return read_text(pid_file).find('\n') != std::string::npos; })) << c.name;
            agent = std::stoi(read_text(pid_file));
            for (const auto& code : c.controls) m.send(code);
        }
        for (std::size_t i = 1; i < c.reports.size(); ++i) EXPECT_EQ(m.next(), c.reports[i]) << c.name << " " << i;
        // An empty result means the connection was closed, so no report may follow the expected
        // ones.
        EXPECT_EQ(m.next(), "") << c.name;
        // The exit code is 0 even when the start failed: the manager learns of the failure from
        // the last status report.
        EXPECT_EQ(p.wait().code, 0) << c.name;
        if (agent) {
            // Signal 0 only asks whether the process exists. It also succeeds for one that has
            // ended but was not reaped, so this needs the agent to be fully gone.
            EXPECT_NE(::kill(agent, 0), 0) << c.name << ": the agent is gone";
        }
    }
}

}  // namespace
}  // namespace hv::boot
