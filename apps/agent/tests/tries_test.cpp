// Launcher and agent tries over the real pipe: a stand-in launcher the seat watches sends the
// requests, releases are staged and signed at test time, and the copies run on the workers.
// Where a test needs a copy that hangs, the workers are given a copier of the test's own.
#include "hv/agent/tries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "hv/agent/pipe.hpp"
#include "hv/agent/status.hpp"
#include "hv/platform/io_cancel.hpp"
#include "hv/platform/process_table.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/pack.hpp"
#include "hv/slots/files.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/program.hpp"
#include "hv/time.hpp"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using release::test::dev_key;
using release::test::other_key;
using release::test::read_text;
using release::test::TempDir;
using release::test::version;
using slots::AppSlotBundled;
using slots::AppSlotRelease;
using slots::Trial;

const fs::path stand_in_exe = HV_STAND_IN_LAUNCHER_BIN;
const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
// Every refusal after a failed copy starts with this text, and the reason for the failure is
// joined on behind it.
const std::string copy_failed = "런처가 받아 둔 것을 옮겨 적거나 확인하지 못했다: ";

AppSlot rel(const char* v) { return AppSlotRelease{version(v)}; }

// The message is pasted in without JSON escaping, so it must hold no quotation marks, backslashes
// or line breaks.
std::string done(const std::string& message) { return R"({"kind":"done","message":")" + message + "\"}"; }
std::string failed(const std::string& reason) { return R"({"kind":"failed","reason":")" + reason + "\"}"; }
// This answer only says that the try was booked and its copy handed to a worker. Whether the copy
// succeeded is known once wait_for_worker returns.
std::string accepted_launcher(const std::string& v) {
    return done(v +
                " 을 받아들였다. 옮겨 적고 확인한 뒤 지금 런처를 끄고 새 런처를 시험으로 띄운다. 진행은 에이전트의 "
                "상태에 나온다");
}
std::string accepted_agent(const std::string& v) {
    return done(v + " 을 받아들였다. 옮겨 적고 확인한 뒤 hv-boot 에 시험을 청한다. 진행은 에이전트의 상태에 나온다");
}
// `extra` goes in raw before the closing brace and so has to begin with a comma: ,"retry":true
// after version 2.0 gives "version":"2.0","retry":true}.
std::string try_launcher(const std::string& v, const std::string& extra = "") {
    return R"({"kind":"try_launcher","version":")" + v + "\"" + extra + "}";
}
std::string try_agent(const std::string& v, const std::string& extra = "") {
    return R"({"kind":"try_agent","version":")" + v + "\"" + extra + "}";
}
std::string confirm(const std::string& v) { return R"({"kind":"confirm_launcher","version":")" + v + "\"}"; }

// A stand-in launcher process: its stamp, and each request line answered through the pipe.
class StandIn {
public:
    // Waiting for the "started " line means the process is up before anyone takes its stamp. The
    // output read so far is marked as seen, so the first ask looks only at what follows.
    StandIn(const fs::path& program, const hv::testing::Env& env) : program_(program, {}, env) {
        started_ = program_.read_until("started ");
        seen_ = started_.size();
    }
    const std::string& started() const { return started_; }
    // The process must still be alive, since the lookup result is dereferenced unchecked.
    platform::ProcessStamp stamp() const { return *platform::process_stamp(program_.pid()); }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(program_.pid()); }

    // One question at a time: all output up to the end of the read counts as seen, so a second
    // answer already in it would be lost to the next ask. A process that ends without answering
    // gives "(ended)".
    std::string ask(const std::string& line) {
        program_.write_stdin(line + "\n");
        const std::string out = program_.read_until("answer ", seen_);
        const auto at = out.find("answer ", seen_);
        seen_ = out.size();
        if (at == std::string::npos) return "(ended)";
        // Seven characters are the prefix and one is the closing newline. For "answer {}\n" at
        // position 0 the size is 10, so substr(7, 2) returns "{}".
        return out.substr(at + 7, out.size() - at - 8);
    }

private:
    hv::testing::Program program_;
    std::string started_;
    std::size_t seen_ = 0;
};

// A test sets seams_ and any slot files first, since serve() takes both over. Then start_watched()
// puts a launcher on the seat, ask() sends a request through the pipe, and wait_for_worker() must
// return before the outcome is checked.
class Tries : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(agent_dir());
        fs::create_directories(staging());
        fs::create_directories(tmp_ / "install");
        fs::copy_file(stand_in_exe, installed());
        // The seat trusts this key only, which is why a release staged with the default signer
        // passes and one signed with other_key() is refused.
        std::copy(dev_key().public_key.begin(), dev_key().public_key.end(), key_.begin());
        ::setenv("HV_PIPE_DIR", pipes().c_str(), 1);
    }
    void TearDown() override {
        // The thread uses pipe_ and shared_, and destroying a joinable std::thread ends the whole
        // test program, so it is shut down and joined before the members go. When serve() gave up
        // at its ASSERT there is no thread to join.
        if (server_.joinable()) {
            pipe_->shut_down();
            server_.join();
        }
        // Copies the workers still run end before the folders go.
        for (int i = 0; i < 6000 && shared_ && shared_->seat->lock()->copying; ++i) std::this_thread::sleep_for(10ms);
        ::unsetenv("HV_PIPE_DIR");
    }

    fs::path agent_dir() const { return tmp_ / "kiosk" / "agent"; }
    fs::path data_dir() const { return tmp_ / "data"; }
    fs::path staging() const { return data_dir() / "releases"; }
    fs::path installed() const { return tmp_ / "install" / "hv-launcher.exe"; }
    fs::path pipes() const { return tmp_ / "pipes"; }

    // The agent's shared state with its seat, serving the pipe on a thread of its own.
    void serve(AgentIdentity identity = {}) {
        Config config;
        config.kiosk_user_sid = kiosk_sid;
        config.launcher = installed().string();
        config.data_dir = data_dir().string();
        shared_ = new_agent_shared(agent_dir(), identity, std::nullopt);
        // The seams are in place before the server thread starts, so no request can meet the
        // default ones.
        shared_->try_seams = seams_;
        // Version and role go to the seat as well as to the shared state, because the rules for an
        // agent try compare against the agent's own version.
        attach_launcher_seat(*shared_, std::make_shared<SharedLauncherSeat>(load_launcher_slots(
                                           agent_dir(), config, key_, identity.version, identity.role)));
        // The descriptor gives the system account full access and the kiosk user read and write.
        // The P shuts out inherited entries.
        auto made = create_agent_pipe(proto::agent_pipe_name, "D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")",
                                      platform::SimRoot::at(tmp_ / "sim"));
        // A failed ASSERT leaves only this helper and not the calling test, so later steps would
        // run without a server.
        ASSERT_TRUE(made) << made.error().text();
        pipe_.emplace(std::move(*made));
        server_ = std::thread([this] { (void)serve_agent_pipe(*pipe_, *shared_); });
    }
    SharedLauncherSeat& seat() { return *shared_->seat; }

    // A process of the stand-in that the seat does not watch.
    std::unique_ptr<StandIn> stranger() {
        return std::make_unique<StandIn>(stand_in_exe, hv::testing::Env{{"HV_PIPE_DIR", pipes().string()}});
    }
    // What the seat supervision does: the chosen launcher started with its role and watched.
    std::unique_ptr<StandIn> start_watched() {
        fs::path program;
        hv::testing::Env env{{"HV_PIPE_DIR", pipes().string()}};
        {
            // Choosing a trial also counts a launch, so the choice and the program path are taken
            // under one lock. The lock is dropped at the end of the block because the seat is
            // locked again below to set the stamp.
            auto s = seat().lock();
            SlotChoice choice = choose_launcher_to_start(*s, hv::now_ms());
            program = launcher_program_path(*s, choice.slot);
            const std::string role = json::encode(choice.role);  // the name in quotation marks
            // Role "trial" is encoded as seven characters with its quotation marks, and substr(1,
            // 5) leaves the bare name.
            env.emplace_back("HV_LAUNCHER_ROLE", role.substr(1, role.size() - 2));
            if (const auto* r = std::get_if<AppSlotRelease>(&choice.slot))
                env.emplace_back("HV_LAUNCHER_VERSION", r->version.str());
        }
        auto launcher = std::make_unique<StandIn>(program, env);
        // Until this stamp is set the seat refuses the new process like any stranger, so no
        // request may be sent earlier.
        seat().lock()->launcher_process = launcher->stamp();
        return launcher;
    }

    // A signed release of the component in the launcher's staging folder; the program file is
    // the stand-in launcher.
    void stage(const Component& component, const std::string& v, const crypto::Ed25519KeyPair& signer = dev_key()) {
        // The folder is named by component and version, so one test can stage several releases.
        // Staging the same pair twice would throw, since copy_file does not overwrite.
        const fs::path src = tmp_ / "src" / component.name / v;
        fs::create_directories(src);
        fs::copy_file(stand_in_exe, src / component.program_file);
        release::test::write_text(src / "notes.txt", "release " + v);
        auto packed = release::pack_release(staging(), component.name, src, version(v.c_str()), 0, signer);
        ASSERT_TRUE(packed) << packed.error().text();
    }
    void write_agent_slots(const Slots& s) { ASSERT_TRUE(slots::save_agent_slots(agent_dir(), s)); }

    // The worker has booked its copy. The limit only guards a hang.
    void wait_for_worker() {
        // The seat is locked anew for each look and free during the sleep, so the worker can get
        // in to book its result. 12000 rounds of 10 ms make a limit of about two minutes.
        for (int i = 0; i < 12000 && seat().lock()->copying; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(seat().lock()->copying);
    }
    Slots slots_now() { return seat().lock()->slots; }
    // Empty both for a missing file and for one that cannot be read, so compare the whole optional
    // unless the file is known to exist.
    std::optional<Slots> slots_on_disk() const {
        auto read = slots::read_slots_file(launcher_slot_path(agent_dir()));
        return read ? *read : std::nullopt;
    }

    // Members are destroyed in reverse order, so the folders are removed last, after the shared
    // state and the pipe that work in them.
    TempDir tmp_;
    release::ReleaseKey key_{};
    TrySeams seams_;
    std::shared_ptr<AgentShared> shared_;
    std::optional<platform::PipeInstance> pipe_;
    std::thread server_;
    hv::testing::LogCapture logs_;
};

TEST_F(Tries, ALauncherTriedCopiedStartedOnTrialAndConfirmed) {
    stage(launcher_component, "1.2.0");
    serve();
    auto watched = start_watched();
    EXPECT_EQ(watched->started(), "started role=current version=-\n");
    EXPECT_EQ(watched->ask(try_launcher("1.2.0")), accepted_launcher("1.2.0"));
    EXPECT_EQ(logs_.count("INFO hv_agent::status: 런처 시험 요청을 받았다. 옮겨 적고 확인한다 version=1.2.0"), 1u);
    wait_for_worker();
    // Zero launches: the release is copied and booked as the trial but has not been started.
    EXPECT_EQ(slots_now().trial, (Trial{version("1.2.0"), 0}));
    EXPECT_EQ(logs_.count("런처를 옮겨 적고 확인했다. 지금 런처를 끄고 새 런처를 시험으로 띄운다 version=1.2.0"), 1u);
    // This is the sign on which the supervision stops the running launcher. No supervision runs
    // here, so the test takes its steps by hand.
    ASSERT_TRUE(launcher_try_pending(*seat().lock()));

    // The supervision stops the running launcher and starts the trial from the stored copy.
    watched.reset();
    // The launcher that ended was the current one and not the trial, so its exit must not count
    // against the waiting trial. The next start still picks 1.2.0.
    EXPECT_FALSE(on_launcher_exit(*seat().lock(), "exit code: 137", false, static_cast<std::uint64_t>(hv::now_ms())));
    auto trial = start_watched();
    EXPECT_EQ(trial->started(), "started role=trial version=1.2.0\n");
    EXPECT_EQ(slots_now().trial, (Trial{version("1.2.0"), 1}));
    // The count has gone from 0 to 1 on disk as well, so a restart of the agent does not forget
    // that the trial was already launched.
    EXPECT_EQ(slots_on_disk()->trial, (Trial{version("1.2.0"), 1}));

    EXPECT_EQ(trial->ask(confirm("1.2.0")), done("1.2.0 을 쓰는 런처로 정했다"));
    const Slots after = slots_now();
    EXPECT_EQ(after.current, rel("1.2.0"));
    // No slot file existed before, which means the bundled launcher was current, and that is what
    // moves to previous.
    EXPECT_EQ(after.previous, AppSlot(AppSlotBundled{}));
    EXPECT_EQ(after.trial, std::nullopt);
    ASSERT_TRUE(after.last);
    EXPECT_EQ(after.last->version, version("1.2.0"));
    EXPECT_EQ(after.last->result, slots::TrialResult::Confirmed);
    EXPECT_EQ(after.last->detail, std::nullopt);
    EXPECT_EQ(slots_on_disk(), after);
    // The process keeps running: a confirm changes the role on record without a restart.
    EXPECT_EQ(seat().lock()->running->role, AgentRole::Current);
    // The first confirm emptied the trial slot, so the same request finds nothing to confirm.
    // Repeating it is a refusal and not a second success.
    EXPECT_EQ(trial->ask(confirm("1.2.0")), failed("1.2.0 은 지금 시험으로 띄운 런처가 아니다"));
}

TEST_F(Tries, OnlyTheWatchedLauncherByIdAndStartTimeMayAsk) {
    stage(launcher_component, "1.2.0");
    stage(agent_component, "2.0");
    serve();
    auto other = stranger();
    const std::string pid = std::to_string(other->pid());
    // The seat watches no process yet, hence "런처 없음" in the answer. Both tries have staged
    // releases, so nothing but the sender can be the reason.
    for (const auto& ask : {try_launcher("1.2.0"), try_agent("2.0"), confirm("1.2.0")})
        EXPECT_EQ(other->ask(ask),
                  failed("에이전트가 띄워 지켜보는 런처만 시킬 수 있다(보낸 프로세스 " + pid + ", 런처 없음)"))
            << ask;
    // The watched id on a process that started at another time: the launcher ended and its id
    // was handed on.
    const platform::ProcessStamp stamp = other->stamp();
    seat().lock()->launcher_process = platform::ProcessStamp{stamp.pid, stamp.start_time + 1};
    // Both ids in the text are equal, because only the start times differ.
    EXPECT_EQ(other->ask(try_launcher("1.2.0")),
              failed("에이전트가 띄워 지켜보는 런처만 시킬 수 있다(보낸 프로세스 " + pid + ", 런처 " + pid + ")"));
    EXPECT_FALSE(fs::exists(launcher_slot_path(agent_dir())));
    EXPECT_FALSE(fs::exists(agent_dir() / "agent-try.json"));
    // No store folder either: the sender is checked before any copying begins.
    EXPECT_FALSE(fs::exists(agent_dir() / "releases"));
    EXPECT_EQ(seat().lock()->copying, std::nullopt);
    EXPECT_EQ(seat().lock()->agent_refused, std::nullopt);
}

TEST_F(Tries, AnOlderLauncherIsRefusedAndRecordedUnlessAllowed) {
    // Written before serve(), which loads the slots into the seat. Version parts compare as
    // numbers, so 1.9.0 is older than 1.10.0 although it sorts after it as text.
    ASSERT_TRUE(slots::write_json_atomic(launcher_slot_path(agent_dir()), Slots{.current = rel("1.10.0")}));
    stage(launcher_component, "1.9.0");
    serve();
    auto watched = start_watched();
    const std::string older = "1.10.0 보다 옛 버전이다. 옛 버전으로 바꾸려면 운영자가 --allow-older 로 시킨다";
    // This rule needs no copy, so the refusal is the direct answer to the request and is on record
    // as soon as the answer arrives.
    EXPECT_EQ(watched->ask(try_launcher("1.9.0")), failed(older));
    const Slots refused = slots_now();
    ASSERT_TRUE(refused.refused);
    EXPECT_EQ(refused.refused->version, version("1.9.0"));
    EXPECT_EQ(refused.refused->detail, older);
    EXPECT_EQ(slots_on_disk(), refused);

    EXPECT_EQ(watched->ask(try_launcher("1.9.0", R"(,"allow_older":true)")), accepted_launcher("1.9.0"));
    wait_for_worker();
    EXPECT_EQ(slots_now().trial, (Trial{version("1.9.0"), 0}));
    // Booking the trial also clears the earlier refusal of the same version.
    EXPECT_EQ(slots_now().refused, std::nullopt);
}

TEST_F(Tries, ASecondTryWhileACopyRunsIsRefusedAsBusy) {
    std::promise<void> release_copier;
    // The lambda may be copied on its way to the worker. A shared_future can be copied with it, a
    // plain future could not.
    std::shared_future<void> go = release_copier.get_future().share();
    // Holds the worker inside the copy until the test lets go, then does the real copy, so the try
    // still ends in a booked trial.
    seams_.copy = [go](const Component& c, const CopyOrder& o, const ReleaseVersion& v) {
        go.wait();
        return copy_staged_release(c, o, v);
    };
    stage(launcher_component, "1.2.0");
    serve();
    auto watched = start_watched();
    EXPECT_EQ(watched->ask(try_launcher("1.2.0")), accepted_launcher("1.2.0"));
    // 1.3.0 and agent 2.0 are not staged, and still the answer is about the running copy: busy is
    // decided before staging is looked at. One copy at a time holds for both components together.
    EXPECT_EQ(watched->ask(try_launcher("1.3.0")), failed("launcher 1.2.0 을 옮겨 적는 중이다"));
    EXPECT_EQ(watched->ask(try_agent("2.0")), failed("launcher 1.2.0 을 옮겨 적는 중이다"));
    auto status = agent_status(*shared_, 0);
    EXPECT_EQ(status.launcher->staging, version("1.2.0"));
    EXPECT_EQ(status.agent_staging, std::nullopt);
    // A busy refusal is not recorded.
    EXPECT_EQ(slots_now().refused, std::nullopt);
    EXPECT_EQ(seat().lock()->agent_refused, std::nullopt);
    release_copier.set_value();
    wait_for_worker();
    EXPECT_EQ(slots_now().trial, (Trial{version("1.2.0"), 0}));
    EXPECT_EQ(agent_status(*shared_, 0).launcher->staging, std::nullopt);
}

// A copy stuck on a held file: opening a FIFO in staging that nobody writes to. The signal
// of the cancel makes the open return, and the copier's own text follows the base text.
TEST_F(Tries, ACopyStuckPastItsLimitIsCancelledAndRefused) {
    const fs::path fifo = staging() / "launcher" / "held";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Short enough for a test, and repeated in the refusal text as "1초".
    seams_.limit = 1s;
    seams_.copy = [fifo](const Component&, const CopyOrder&, const ReleaseVersion&) -> Status {
        // The blocked open returns with EINTR when the cancel's signal arrives. Trying again on
        // EINTR would block once more and leave the copier hanging past its cancel.
        Fd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return fail(os_error(errno).context(fifo.string() + " 를 열지 못했다"));
        return {};
    };
    serve();
    auto watched = start_watched();
    EXPECT_EQ(watched->ask(try_launcher("1.2.0")), accepted_launcher("1.2.0"));
    wait_for_worker();
    const Slots s = slots_now();
    ASSERT_TRUE(s.refused);
    // The parts in order: the base text, the limit that ran out, the note that the copy was
    // cancelled, and the copier's own error with its context in front.
    EXPECT_EQ(s.refused->detail, copy_failed +
                                     "1초 안에 옮겨 적지 못했다. 런처 쪽 파일이 붙들려 있을 수 있다. 취소했다: " +
                                     fifo.string() + " 를 열지 못했다: " + os_error(EINTR).text());
    EXPECT_EQ(s.trial, std::nullopt);
    // The copier ended on the cancel, so nothing is left behind to block the next try.
    EXPECT_FALSE(seat().lock()->lingering.has_value());
    EXPECT_EQ(logs_.count("ERROR hv_agent::launcher_slot: 런처 시험 요청을 받아들이지 않았다 version=1.2.0"), 1u);
    // The seat is free again.
    seams_ = {};
    // Swapped only while no copy is running and no request is under way. An empty TrySeams brings
    // back the usual limit and the real copier.
    shared_->try_seams = seams_;
    stage(launcher_component, "1.2.0");
    EXPECT_EQ(watched->ask(try_launcher("1.2.0")), accepted_launcher("1.2.0"));
    wait_for_worker();
    EXPECT_EQ(slots_now().trial, (Trial{version("1.2.0"), 0}));
}

// The real copy heeds a cancel between its reads too, and leaves nothing in the store.
TEST_F(Tries, TheStagedCopyStopsOnceItsIoIsCancelled) {
    stage(launcher_component, "1.2.0");
    const CopyOrder order{data_dir(), agent_dir(), key_};
    auto cancel = std::make_shared<platform::IoCancel>();
    // Cancelled before the scope is even entered: the cancel stays set, so the outcome does not
    // depend on timing.
    cancel->cancel();
    Status copied;
    // The scope covers the thread that opens it. A thread of its own keeps the test's thread
    // uncancelled for the second copy, and the join makes `copied` ready to read.
    std::thread([&] {
        platform::IoCancelScope scope(cancel);
        copied = copy_staged_release(launcher_component, order, version("1.2.0"));
    }).join();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), (staging() / "launcher" / "1.2.0" / "files" / "hv-launcher.exe").string() +
                                         " 를 옮겨 적지 못했다: " + os_error(EINTR).text());
    // What had been started in the store is taken away again, so a half-copied release cannot be
    // mistaken for a stored one.
    EXPECT_FALSE(fs::exists(launcher_release_folder(agent_dir(), version("1.2.0"))));
    // Outside a cancelled scope the same copy goes through.
    EXPECT_TRUE(copy_staged_release(launcher_component, order, version("1.2.0")));
}

// A copier that does not heed the cancel is left behind and keeps every try out until it ends.
TEST_F(Tries, ACopierThatIgnoresTheCancelBlocksEveryTryUntilItEnds) {
    std::promise<void> release_copier;
    std::shared_future<void> go = release_copier.get_future().share();
    seams_.limit = 1s;
    // Waiting on a future does not look at the cancel, so this copier outlasts both its limit and
    // the cancel.
    seams_.copy = [go](const Component&, const CopyOrder&, const ReleaseVersion&) -> Status {
        go.wait();
        return {};
    };
    serve();
    auto watched = start_watched();
    EXPECT_EQ(watched->ask(try_launcher("1.2.0")), accepted_launcher("1.2.0"));
    // The worker gives up and clears `copying` although the copier thread still runs. From here
    // `lingering` stands for that thread and does the blocking.
    wait_for_worker();
    EXPECT_EQ(
        slots_now().refused->detail,
        copy_failed + "1초 안에 옮겨 적지 못했다. 런처 쪽 파일이 붙들려 있을 수 있다. 취소해도 끝나지 않아 두고 왔다");
    {
        auto s = seat().lock();
        ASSERT_TRUE(s->lingering);
        EXPECT_EQ(s->lingering->component, "launcher");
        EXPECT_EQ(s->lingering->version, version("1.2.0"));
        EXPECT_TRUE(s->lingering->running());
    }
    // The text differs from the one for a copy in progress, which shows that the refusal now comes
    // from `lingering`.
    const std::string busy = failed("앞서 옮겨 적던 launcher 1.2.0 이 아직 끝나지 않았다");
    EXPECT_EQ(watched->ask(try_launcher("1.3.0")), busy);
    EXPECT_EQ(watched->ask(try_agent("2.0")), busy);

    // A handle of the test's own, so the flag can be polled without locking the seat and stays
    // valid once the seat drops `lingering`.
    CopierEnded ended = seat().lock()->lingering->ended;
    release_copier.set_value();
    for (int i = 0; i < 6000 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
    // The next try is let in only once this flag is up. Asking earlier would get the busy answer
    // again.
    ASSERT_TRUE(ended->load());
    shared_->try_seams = {};
    stage(launcher_component, "1.3.0");
    EXPECT_EQ(watched->ask(try_launcher("1.3.0")), accepted_launcher("1.3.0"));
    // The accepted try has dropped the record of the ended copier.
    EXPECT_FALSE(seat().lock()->lingering.has_value());
    wait_for_worker();
    EXPECT_EQ(slots_now().trial, (Trial{version("1.3.0"), 0}));
}

TEST_F(Tries, AReleaseSignedByAnotherKeyIsRefusedWithTheCopyText) {
    // The release is complete and differs from a good one only in its signer. The request is
    // therefore accepted, and the refusal comes after the worker has checked the signature.
    stage(launcher_component, "1.2.0", other_key());
    serve();
    auto watched = start_watched();
    EXPECT_EQ(watched->ask(try_launcher("1.2.0")), accepted_launcher("1.2.0"));
    wait_for_worker();
    const Slots s = slots_now();
    ASSERT_TRUE(s.refused);
    EXPECT_TRUE(s.refused->detail.starts_with(copy_failed)) << s.refused->detail;
    // Some text must follow the base text, but its wording is left open here.
    EXPECT_GT(s.refused->detail.size(), copy_failed.size());
    EXPECT_EQ(s.trial, std::nullopt);
    // Nothing of it stays in the store.
    EXPECT_FALSE(fs::exists(launcher_release_folder(agent_dir(), version("1.2.0"))));
    auto status = agent_status(*shared_, 0);
    EXPECT_EQ(status.launcher->refused->detail, s.refused->detail);
}

TEST_F(Tries, AnAgentTryLeavesItsRequestForHvBoot) {
    // hv-boot started this build as current from the bundled slot, so pruning may run.
    stage(agent_component, "2026.11.09-1");
    serve({std::nullopt, std::nullopt, AgentRole::Current});
    auto watched = start_watched();
    EXPECT_EQ(watched->ask(try_agent("2026.11.09-1", R"(,"retry":true)")), accepted_agent("2026.11.09-1"));
    EXPECT_EQ(logs_.count("INFO hv_agent::status: 에이전트 시험 요청을 받았다. 옮겨 적고 확인한다 "
                          "version=2026.11.09-1"),
              1u);
    wait_for_worker();
    // The file is all that passes to hv-boot, so its exact text is checked, with the `retry` of
    // the request carried over.
    EXPECT_EQ(read_text(agent_dir() / "agent-try.json"), "{\n  \"version\": \"2026.11.09-1\",\n  \"retry\": true\n}");
    EXPECT_EQ(seat().lock()->agent_refused, std::nullopt);
    EXPECT_EQ(logs_.count("에이전트를 옮겨 적고 확인했다. hv-boot 에 시험을 청했다 version=2026.11.09-1"), 1u);
    // hv-boot has not taken the request: its release stays through a later prune.
    const fs::path copied = agent_dir() / "releases" / "agent" / "2026.11.09-1";
    EXPECT_TRUE(fs::exists(copied / "files" / "hv-agent.exe"));
    prune_agent_releases(*seat().lock());
    EXPECT_TRUE(fs::exists(copied));
    // A failed copy of a version not staged: no new request, the refusal kept in memory.
    fs::remove(agent_dir() / "agent-try.json");
    // The removal above stands for hv-boot taking the request, and with it goes the last thing
    // that named the first copy. Staging is not looked at before the answer, so a version that is
    // not there is still accepted at first.
    EXPECT_EQ(watched->ask(try_agent("2026.11.10-1")), accepted_agent("2026.11.10-1"));
    wait_for_worker();
    EXPECT_FALSE(fs::exists(agent_dir() / "agent-try.json"));
    auto refused = seat().lock()->agent_refused;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->version, version("2026.11.10-1"));
    EXPECT_TRUE(refused->detail.starts_with(copy_failed)) << refused->detail;
    // Refused agent tries are kept in the seat and shown through the status. hv-boot's slot file
    // is not written for them.
    EXPECT_EQ(agent_status(*shared_, 0).agent_refused, refused);
    EXPECT_EQ(logs_.count("ERROR hv_agent::launcher_slot: 에이전트 시험 요청을 받아들이지 않았다 "
                          "version=2026.11.10-1"),
              1u);
    // Nothing names the first copy any more: the failure's prune removes it.
    EXPECT_FALSE(fs::exists(copied));
    // A good hand-off after the refusal clears it.
    stage(agent_component, "2026.11.11-1");
    EXPECT_EQ(watched->ask(try_agent("2026.11.11-1")), accepted_agent("2026.11.11-1"));
    wait_for_worker();
    EXPECT_EQ(seat().lock()->agent_refused, std::nullopt);
    // `retry` is written out even when the request did not give it.
    EXPECT_EQ(read_text(agent_dir() / "agent-try.json"), "{\n  \"version\": \"2026.11.11-1\",\n  \"retry\": false\n}");
}

// The rules against hv-boot's record, without a copy: each refusal is recorded in memory.
TEST_F(Tries, AgentTryRefusalsAgainstHvBootsSlots) {
    // One row for each rule. The refusal is compared as a whole, so a change of wording belongs
    // here too. In the last row current is bundled and has no version to compare with, so the
    // previous release 1.10.0 is the measure for 1.9.0.
    struct Case {
        const char* what;
        Slots agent_slots;
        std::optional<const char*> own_version;
        const char* requested;
        std::string refusal;
    } cases[] = {
        {"the current version", {.current = rel("2.0")}, std::nullopt, "2.0", "이미 쓰고 있는 버전이다"},
        {"a trial waiting", {.trial = Trial{version("3.0"), 1}}, std::nullopt, "3.1", "3.0 을 시험하는 중이다"},
        {"reverted without retry",
         {.last = slots::Outcome{version("3.0"), slots::TrialResult::Reverted, "확인하기 전에 끝났다", 5}},
         std::nullopt,
         "3.0",
         "시험했다가 되돌린 버전이다. 다시 시험하려면 retry 를 준다"},
        {"older than the agent's own version",
         {},
         "2.0",
         "1.5",
         "2.0 보다 옛 버전이다. 옛 버전으로 바꾸려면 운영자가 --allow-older 로 시킨다"},
        {"older than the previous release",
         {.current = AppSlotBundled{}, .previous = rel("1.10.0")},
         std::nullopt,
         "1.9.0",
         "1.10.0 보다 옛 버전이다. 옛 버전으로 바꾸려면 운영자가 --allow-older 로 시킨다"},
    };
    for (const auto& c : cases) {
        write_agent_slots(c.agent_slots);
        LauncherSeatState s;
        // A bare seat state without server or worker is enough, because the rules need only the
        // agent folder, the own version and what hv-boot wrote.
        s.agent_dir = agent_dir();
        if (c.own_version) s.own_version = version(*c.own_version);
        // No retry, allow_older off, and 77 as the time that must turn up in the recorded refusal.
        auto got = handle_try_agent(s, TryRequest{version(c.requested), false}, false, 77);
        EXPECT_EQ(got, std::unexpected(c.refusal)) << c.what;
        EXPECT_EQ(s.agent_refused, (Refusal{version(c.requested), c.refusal, 77})) << c.what;
        EXPECT_EQ(s.copying, std::nullopt) << c.what;
        // The rules read hv-boot's slots but must leave them as they were.
        EXPECT_EQ(slots::load_agent_slots(agent_dir()).value(), c.agent_slots) << c.what;
    }
    // Older ones pass with allow_older; a missing agent-slot.json is empty slots.
    fs::remove(agent_dir() / "agent-slot.json");
    // Both files go, so neither can bring back the slots of the last case.
    fs::remove(agent_dir() / "agent-slot.json.bak");
    LauncherSeatState s;
    s.agent_dir = agent_dir();
    s.own_version = version("2.0");
    // The same kind of request as in the table, older than the own version, now passes. Success
    // books `copying` and starts no copy itself.
    ASSERT_TRUE(handle_try_agent(s, TryRequest{version("1.5"), false}, true, 78));
    EXPECT_EQ(s.copying, (ReleaseCopyJob{"agent", version("1.5")}));
    // Either kind of copy blocks the other.
    EXPECT_EQ(check_try_launcher(s, TryRequest{version("9.0"), false}, false, 79),
              std::unexpected(std::string("agent 1.5 을 옮겨 적는 중이다")));
    // An unreadable record is a refusal.
    s.copying.reset();
    // `copying` was reset so that the busy rule does not answer first, and with the backup gone
    // there is nothing to stand in for this file. allow_older does not get past it.
    std::ofstream(agent_dir() / "agent-slot.json") << "{";
    auto unreadable = handle_try_agent(s, TryRequest{version("3.0"), false}, true, 80);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("hv-boot 가 적은 것을 읽지 못했다: ")) << unreadable.error();
    EXPECT_EQ(s.agent_refused->detail, unreadable.error());
}

// The launcher's rules on a copy of the slots: each refusal is saved in `refused`, nothing else.
TEST_F(Tries, LauncherTryRefusalsAreSavedAndLeaveTheTrialAlone) {
    // The launcher's slots are the agent's own, so a case puts them straight into the seat state
    // and no file has to be written first.
    struct Case {
        const char* what;
        Slots before;
        TryRequest request;
        std::string refusal;
    } cases[] = {
        {"the current version", {.current = rel("1.2.0")}, {version("1.2.0"), false}, "이미 쓰고 있는 버전이다"},
        {"a trial waiting",
         {.current = rel("1.0"), .trial = Trial{version("1.1"), 2}},
         {version("1.2.0"), false},
         "1.1 을 시험하는 중이다"},
        {"reverted without retry",
         {.last = slots::Outcome{version("1.2.0"), slots::TrialResult::Reverted, "확인하기 전에 끝났다", 5}},
         {version("1.2.0"), false},
         "시험했다가 되돌린 버전이다. 다시 시험하려면 retry 를 준다"},
        {"older than previous",
         {.current = AppSlotBundled{}, .previous = rel("1.10.0")},
         {version("1.9.0"), false},
         "1.10.0 보다 옛 버전이다. 옛 버전으로 바꾸려면 운영자가 --allow-older 로 시킨다"},
    };
    for (const auto& c : cases) {
        LauncherSeatState s;
        s.agent_dir = agent_dir();
        s.slots = c.before;
        auto got = check_try_launcher(s, c.request, false, 99);
        EXPECT_EQ(got, std::unexpected(c.refusal)) << c.what;
        Slots want = c.before;
        // Only `refused` may differ from the slots before, in memory and on disk alike. A waiting
        // trial keeps its count, such as the 2 launches of 1.1.
        want.refused = Refusal{c.request.version, c.refusal, 99};
        EXPECT_EQ(s.slots, want) << c.what;
        EXPECT_EQ(slots_on_disk(), want) << c.what;
        EXPECT_EQ(s.copying, std::nullopt) << c.what;
    }
    // With retry a reverted version may be tried again.
    LauncherSeatState s;
    s.agent_dir = agent_dir();
    s.slots = {.last = slots::Outcome{version("1.2.0"), slots::TrialResult::Reverted, "x", 5}};
    ASSERT_TRUE(check_try_launcher(s, {version("1.2.0"), true}, false, 99));
    EXPECT_EQ(s.copying, (ReleaseCopyJob{"launcher", version("1.2.0")}));
    // An accepted try does not book a trial yet. That waits until the copy has been made and
    // checked.
    EXPECT_EQ(s.slots.trial, std::nullopt);
}

// A trial booked while the copy ran: the rules refuse after the copy, and the copy goes.
TEST_F(Tries, RulesThatRefuseAfterTheCopyLeaveNothingOfIt) {
    stage(launcher_component, "1.2.0");
    // Check, copy and finish are called by hand, with no worker, so that the slots can be changed
    // between the copy and the finish.
    LauncherSeatState s;
    s.agent_dir = agent_dir();
    s.data_dir = data_dir();
    s.trusted_key = key_;
    // The order carries the data folder, the agent folder and the trusted key out of the seat,
    // which is why all three are set above.
    auto order = check_try_launcher(s, {version("1.2.0"), false}, false, 1);
    ASSERT_TRUE(order);
    ASSERT_TRUE(copy_staged_release(launcher_component, *order, version("1.2.0")));
    s.slots.trial = Trial{version("1.1"), 0};
    // The empty result stands for a copy that went well, so the refusal can only come from the
    // rules being checked a second time against the slots as they are now. 2 is the time it is
    // recorded with.
    finish_launcher_try(s, {version("1.2.0"), false}, {}, nullptr, 2);
    EXPECT_EQ(s.copying, std::nullopt);
    EXPECT_EQ(s.slots.refused, (Refusal{version("1.2.0"), "1.1 을 시험하는 중이다", 2}));
    EXPECT_EQ(s.slots.trial, (Trial{version("1.1"), 0}));
    EXPECT_EQ(logs_.count("런처 시험 요청을 받아들이지 않았다 version=1.2.0 why=\"1.1 을 시험하는 중이다\""), 1u)
        << ::testing::PrintToString(logs_.lines());
    // The good copy was in the store before the finish. Left there, it would belong to no slot.
    EXPECT_FALSE(fs::exists(launcher_release_folder(agent_dir(), version("1.2.0"))));
}

// A copy that succeeds only once cancelled still failed: its time was up.
TEST(CopyWithDeadline, ACopyThatEndsWhenCancelledCountsAsFailedWithAnEmptyText) {
    // The copier counts through a reference to this local, which holds only because the copier has
    // ended before copy_with_deadline returns.
    int calls = 0;
    auto outcome =
        copy_with_deadline(1s, launcher_component, CopyOrder{}, version("1.2.0"),
                           [&calls](const Component& c, const CopyOrder&, const ReleaseVersion& v) -> Status {
                               ++calls;
                               EXPECT_EQ(c.name, "launcher");
                               EXPECT_EQ(v, version("1.2.0"));
                               while (!platform::io_cancelled()) std::this_thread::sleep_for(10ms);
                               // Reports success, but only after the cancel, so the deadline
                               // decides the outcome. With no error to quote, the text ends right
                               // after "취소했다: ".
                               return {};
                           });
    EXPECT_EQ(
        outcome.result,
        std::unexpected(std::string("1초 안에 옮겨 적지 못했다. 런처 쪽 파일이 붙들려 있을 수 있다. 취소했다: ")));
    // Null means that no copier thread was left running.
    EXPECT_EQ(outcome.copier, nullptr);
    EXPECT_EQ(calls, 1);
    // In time: the copy's own outcome, its error's whole chain.
    auto quick = copy_with_deadline(1s, agent_component, CopyOrder{}, version("2.0"),
                                    [](const Component&, const CopyOrder&, const ReleaseVersion&) -> Status {
                                        return fail(Error("안쪽").context("바깥"));
                                    });
    // The outer context comes first and the cause last, joined by a colon, and no timeout text is
    // added.
    EXPECT_EQ(quick.result, std::unexpected(std::string("바깥: 안쪽")));
    EXPECT_EQ(quick.copier, nullptr);
}

TEST(AgentConfirmFile, HoldsExactlyTheVersion) {
    TempDir tmp;
    // The agent folder does not exist yet, so the write has to create it.
    ASSERT_TRUE(write_agent_confirm(tmp / "agent", version("2026.11.09-1")));
    EXPECT_EQ(read_text(tmp / "agent" / "agent-confirm.json"), "{\n  \"version\": \"2026.11.09-1\"\n}");
    // Read back with the slots library's own reader, so writer and reader are held to one format.
    EXPECT_EQ(slots::take_confirm_request(tmp / "agent").value(), (slots::ConfirmRequest{version("2026.11.09-1")}));
}

}  // namespace
}  // namespace hv::agent
