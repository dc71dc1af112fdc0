/*
 * Runs agents in cycles: take the request files, choose a slot, save the record, launch, then look
 * once a second for a stop, a new trial, a trial out of time or an exit. Loop keeps the record,
 * the barred versions and the quick-exit count in memory, while the free functions do the steps on
 * files and releases. Clocks, waiting and starting go through Seams, whose real form runs
 * processes in a job and relays their output to agent.log. An untrusted folder switches off the
 * request and record steps and leaves the built-in agent as the one choice.
 */
#include "hv/boot/supervise.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "hv/crash_point.hpp"
#include "hv/log.hpp"
#include "hv/platform/eventlog.hpp"
#include "hv/platform/job.hpp"
#include "hv/release/folders.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"
#include "hv/slots/rules.hpp"
#include "hv/time.hpp"

namespace hv::boot {
namespace {

constexpr hv::log::Target log("hv_boot::supervise");
constexpr std::uint64_t agent_log_limit = 5 * 1024 * 1024;
constexpr const char* agent_program_name = "hv-agent.exe";

using Clock = std::chrono::steady_clock;

// The words are handed to the agent in HV_AGENT_ROLE as well as logged, so changing one changes
// what the agent reads.
std::string role_text(AgentRole role) {
    switch (role) {
        case AgentRole::Trial: return "trial";
        case AgentRole::Current: return "current";
        case AgentRole::Previous: return "previous";
        case AgentRole::Bundled: return "bundled";
        case AgentRole::Unknown: break;
    }
    return "unknown";
}

// Null for a slot that is not a release; callers use that as the test for the built-in agent.
const slots::AppSlotRelease* release_of(const AppSlot& slot) { return std::get_if<slots::AppSlotRelease>(&slot); }

// The slot a choice ran, compared by kind and version.
bool same_slot(const AppSlot& a, const AppSlot& b) {
    if (a.index() != b.index()) return false;
    const auto* ra = release_of(a);
    const auto* rb = release_of(b);
    // The kinds are already equal here, so no release on one side means none on the other, and two
    // built-in slots are the same.
    return !ra || ra->version == rb->version;
}

// The running choice is the recorded trial.
bool runs_the_trial(const AgentChoice& c, const Slots& s) {
    // The role alone is not enough, because the record can change while the agent runs. A choice
    // started as the trial of 1.2.0 no longer counts once the record names 1.3.0 or no trial at
    // all.
    const auto* r = release_of(c.slot);
    return c.role == AgentRole::Trial && r && s.trial && s.trial->version == r->version;
}

// `restart_now` goes straight to the next cycle; `exited` passes through after_exit, which may
// revert a trial, wait and count the exit.
enum class WatchEnd { stop, restart_now, exited };

struct Watched {
    // `why` is filled only for `exited`, where it reaches the log and a reverted trial's detail.
    WatchEnd end = WatchEnd::exited;
    std::string why;
};

// The built-in agent runs with the service's rights, so it must be as safe from others'
// changes as the agent folder: its folder and file are judged before each launch.
std::optional<std::string> builtin_agent_problem(const BootContext& ctx) {
    // The folder counts as well as the file, since the right to change a folder is enough to swap
    // a file in it. The first problem found is returned, and none means the agent may start.
    const fs::path folder = ctx.builtin_agent.parent_path();
    if (auto p = slots::check_ancestor_links(ctx.builtin_agent)) return p;
    if (auto p = slots::check_path_trust(folder)) return p;
    return slots::check_path_trust(ctx.builtin_agent);
}

// Keeps references to the context, the receiver and the seams, so all three must outlive run().
// The members have no lock: the loop works on one thread.
class Loop {
public:
    Loop(const BootContext& ctx, StopReceiver& stop, Seams& seams) : ctx_(ctx), stop_(stop), seams_(seams) {}

    void run() {
        if (!ctx_.untrusted) {
            // Writes a stop cut short; the files they were for are whole.
            slots::remove_partial_files(ctx_.agent_dir);
            // When reading fails, slots_ stays as default-constructed and the run goes on instead
            // of ending.
            if (auto loaded = slots::load_agent_slots(ctx_.agent_dir))
                slots_ = std::move(*loaded);
            else
                log.error("어느 에이전트를 쓰는지 적힌 것을 읽지 못했다. 내장 에이전트를 띄운다",
                          {{"error", loaded.error()}});
        }
        // Not fatal: the real starter then launches plain children, which no job ends together
        // with hv-boot.
        if (auto job = seams_.prepare(); !job)
            log.warn("작업 개체를 만들지 못했다. hv-boot 가 죽으면 에이전트가 남을 수 있다", {{"error", job.error()}});
        while (cycle()) {
        }
    }

private:
    // One cycle; false when told to stop.
    bool cycle() {
        // No agent runs at this point, hence null: a try request is taken as usual, but a
        // confirmation has no running trial to match and is dropped.
        take_agent_requests(ctx_, slots_, nullptr, seams_.now_ms());
        // Copied after the requests, which save their own changes. What differs later is what
        // choose_agent_slot did to the record.
        const Slots before = slots_;
        AgentChoice choice;
        if (ctx_.untrusted)
            choice =
                AgentChoice{AgentRole::Bundled, AppSlot(slots::AppSlotBundled{}),
                            fmt::format("에이전트 폴더를 믿을 수 없어 내장 에이전트만 띄운다: {}", *ctx_.untrusted)};
        else
            choice = choose_agent_slot(slots_, ctx_, barred_, seams_.now_ms());
        // Saved before the launch, so that if hv-boot dies while the agent runs, the next start
        // finds the record this launch was based on.
        record_agent_slots(ctx_, before, slots_);
        if (choice.role == AgentRole::Trial) crash_point("trial-launch-saved");
        // The quick-exit count belongs to one role and slot. A version that moves from trial to
        // current starts again from zero, as does a change of version.
        if (!last_choice_ || last_choice_->role != choice.role || !same_slot(last_choice_->slot, choice.slot))
            quick_exits_ = 0;
        last_choice_ = choice;

        const fs::path program = agent_program(ctx_, choice.slot);
        log.info("에이전트를 띄운다", {{"role", role_text(choice.role)},
                                       {"agent", slot_text(choice.slot)},
                                       {"path", program.string()},
                                       {"note", choice.note.value_or("")}});
        // Taken before the launch, so an agent that fails to start also has a time to measure from
        // and counts as a quick exit.
        launched_ = seams_.now();
        auto agent = launch(choice, program);
        Watched w;
        // A failed start is handled like an exit: a trial is reverted, and any other choice backs
        // off before the next try.
        if (!agent)
            w = {WatchEnd::exited, fmt::format("띄우지 못했다: {}", agent.error().text())};
        else
            w = watch(choice, **agent);
        switch (w.end) {
            case WatchEnd::stop: return false;
            case WatchEnd::restart_now: return true;
            case WatchEnd::exited: return after_exit(choice, w.why);
        }
        return true;
    }

    Result<std::unique_ptr<RunningAgent>> launch(const AgentChoice& choice, const fs::path& program) {
        if (std::holds_alternative<slots::AppSlotBundled>(choice.slot)) {
            // The refusal returns as a failed launch, so the loop waits and judges the files again
            // in a later cycle. A built-in agent put right meanwhile starts without restarting
            // hv-boot.
            if (auto problem = builtin_agent_problem(ctx_)) {
                log.error("내장 에이전트를 믿을 수 없어 띄우지 않는다", {{"why", *problem}});
                seams_.report_event(fmt::format("hv-boot: 내장 에이전트를 믿을 수 없어 띄우지 않습니다: {}", *problem));
                return fail(*problem);
            }
        }
        const auto* release = release_of(choice.slot);
        // The agent learns its root, role, version and note from the environment alone. The
        // version is empty for the built-in agent, and standard input is null.
        platform::Launch l{
            .program = program,
            .cwd = program.parent_path(),
            .env = {{"HV_KIOSK_ROOT", ctx_.root.string()},
                    {"HV_AGENT_ROLE", role_text(choice.role)},
                    {"HV_AGENT_VERSION", release ? release->version.str() : std::string()},
                    {"HV_AGENT_NOTE", choice.note.value_or("")}},
            .in = platform::stdio::Null{},
        };
        // Distrust is tested first, even in a console run. The log_file case would write under the
        // agent folder, which must not be touched then.
        AgentOutput output = ctx_.untrusted ? AgentOutput::discard
                             : ctx_.console ? AgentOutput::console
                                            : AgentOutput::log_file;
        return seams_.start(l, output, ctx_.agent_dir / "logs" / "agent.log");
    }

    Watched watch(const AgentChoice& choice, RunningAgent& agent) {
        const auto started = seams_.now();
        for (;;) {
            // This wait is also the loop's tick: each pass takes up to one second, and a stop cuts
            // it short.
            if (seams_.wait_stop(stop_, std::chrono::seconds(1))) {
                log.info("멈추라는 신호를 받았다. 에이전트를 끝낸다");
                end_agent(agent);
                return {WatchEnd::stop, {}};
            }
            auto state = agent.poll();
            if (!state) return {WatchEnd::exited, fmt::format("상태를 알 수 없다: {}", state.error().text())};
            if (*state) return {WatchEnd::exited, (*state)->text()};
            // Requests are taken before the trial time is checked, so a confirmation that arrived
            // during the last tick still saves the trial. Passing the choice lets it be matched
            // with the running version.
            const bool changed = take_agent_requests(ctx_, slots_, &choice, seams_.now_ms());
            // A change alone is no reason to restart, since a confirmation changes the record too.
            // The agent is ended only when the record now holds a trial other than the one
            // running.
            if (changed && slots_.trial && !runs_the_trial(choice, slots_)) {
                log.info("시험 요청을 받아들였다. 지금 에이전트를 끝내고 새 버전을 띄운다");
                end_agent(agent);
                return {WatchEnd::restart_now, {}};
            }
            const auto ran = std::chrono::duration_cast<std::chrono::seconds>(seams_.now() - started);
            // Whole seconds are compared, with the fraction cut off. With 420, a check at 419.9
            // seconds reads 419 and lets the trial run; one at 420.3 reads 420 and ends it.
            if (runs_the_trial(choice, slots_) && static_cast<std::uint64_t>(ran.count()) >= ctx_.trial_time) {
                const std::string t = trial_time_text(ctx_.trial_time);
                log.error(fmt::format("시험 중인 에이전트가 {} 안에 확인하지 않았다. 되돌린다", t),
                          {{"agent", slot_text(choice.slot)}});
                // The agent is ended before the revert is recorded, so a trial that is no longer
                // in the record is not left running.
                end_agent(agent);
                const Slots before = slots_;
                slots::revert_trial(slots_, fmt::format("{} 안에 확인하지 않았다", t), seams_.now_ms());
                record_agent_slots(ctx_, before, slots_);
                return {WatchEnd::restart_now, {}};
            }
        }
    }

    // False when told to stop during the back-off.
    bool after_exit(const AgentChoice& choice, const std::string& why) {
        // The agent may have left a confirmation or a try request just before it ended. Taken
        // after the revert below, a confirmation would come too late and a good version would be
        // turned back.
        take_agent_requests(ctx_, slots_, &choice, seams_.now_ms());
        if (runs_the_trial(choice, slots_)) {
            const Slots before = slots_;
            slots::revert_trial(slots_, fmt::format("확인하기 전에 끝났다({})", why), seams_.now_ms());
            record_agent_slots(ctx_, before, slots_);
            log.error("시험 중인 에이전트가 확인하기 전에 끝났다. 되돌린다",
                      {{"agent", slot_text(choice.slot)}, {"why", why}});
            return true;
        }
        // A trial in the record that is not the one that ran means the agent made way for it.
        // There is no wait, and the exit is not counted.
        if (slots_.trial) {
            log.info("에이전트가 시험 요청을 남기고 끝났다. 바로 새 버전을 띄운다", {{"why", why}});
            return true;
        }
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(seams_.now() - launched_).count();
        std::uint64_t wait = 1;
        bool crash_loop = false;
        // Below two full minutes the exit is quick. In a row, n goes 0, 1, 2, 3, 4 and the waits
        // are 1, 2, 4, 8 and 16 seconds; the fifth sets crash_loop and puts the count back to 0. A
        // longer run also clears the count and waits 1 second.
        if (ran <= 119) {
            const unsigned n = quick_exits_;
            wait = std::min<std::uint64_t>(std::uint64_t{1} << std::min(n, 6u), 60);
            crash_loop = n + 1 >= 5;
            quick_exits_ = crash_loop ? 0 : n + 1;
        } else {
            quick_exits_ = 0;
        }
        log.warn("에이전트가 끝났다. 다시 띄운다",
                 {{"agent", slot_text(choice.slot)}, {"why", why}, {"wait_secs", wait}});
        if (crash_loop) {
            // The built-in agent has no version to bar, so it keeps being started with the same
            // back-off. A barred version is held in memory only, and a new start of hv-boot
            // forgets it.
            if (const auto* r = release_of(choice.slot)) {
                log.error("에이전트가 거듭 바로 끝난다. 이번 실행에서는 이 버전을 쓰지 않는다",
                          {{"version", r->version.str()}});
                barred_.insert(r->version.str());
            }
        }
        // wait_stop is true on a stop, while cycle needs false to end the run, hence the negation.
        return !seams_.wait_stop(stop_, std::chrono::seconds(wait));
    }

    const BootContext& ctx_;
    StopReceiver& stop_;
    Seams& seams_;
    Slots slots_;
    BarredVersions barred_;
    unsigned quick_exits_ = 0;
    // Empty before the first cycle, which then counts as a change of choice.
    std::optional<AgentChoice> last_choice_;
    Clock::time_point launched_{};
};

// An agent of the real starter. The relay thread, when there is one, copies its output into
// agent.log and ends by itself once every holder of the pipe (the agent and whatever it
// started with its output) is gone.
class ChildAgent final : public RunningAgent {
public:
    explicit ChildAgent(platform::Process p) : process_(std::move(p)) {}
    Result<std::optional<platform::Exit>> poll() override { return process_.poll(); }
    void terminate() override { process_.terminate(); }

private:
    platform::Process process_;
};

// Owns the pipe end and the log file by value, because it runs on a detached thread that outlives
// the call that started it.
void relay(Fd from, log::LogFile to) {
    std::string pending;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(from.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that each writer has closed the pipe; an error other than an interrupted read
        // ends the relay too.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // Whole lines, so a rotation never splits one; a line without an end goes as it is
        // once it is long.
        std::size_t end = pending.rfind('\n');
        // With "ab\ncd" pending, "ab\n" is written and "cd" waits for its end. What is kept
        // between reads stays below 16384 bytes, so pending never holds 32 KiB.
        if (end != std::string::npos) {
            to.append(std::string_view(pending).substr(0, end + 1));
            pending.erase(0, end + 1);
        } else if (pending.size() >= sizeof buf) {
            to.append(pending);
            pending.clear();
        }
    }
    // The last output may lack a line end, as when the agent dies in the middle of a line.
    if (!pending.empty()) to.append(pending);
}

// Shared by the prepare and start functions of one Seams. `job` stays empty until prepare
// succeeds, and must then be kept for the run, since closing it kills the agents inside.
struct RealStarter {
    std::mutex mu;
    std::optional<platform::Job> job;
};

}  // namespace

std::string slot_text(const AppSlot& slot) { return proto::app_slot_text(slot); }

std::string trial_time_text(std::uint64_t seconds) {
    // 420 gives "7분" and 90 gives "90초".
    if (seconds % 60 == 0) return fmt::format("{}분", seconds / 60);
    return fmt::format("{}초", seconds);
}

fs::path agent_release_folder(const BootContext& ctx, const proto::ReleaseVersion& version) {
    return release::join_path(slots::agent_releases_folder(ctx.agent_dir), "agent", version.str());
}

fs::path agent_program(const BootContext& ctx, const AppSlot& slot) {
    // verify_agent_release looks for the program at this same place under the release folder; a
    // change to one path must be made in both, or the file checked is not the file started.
    if (const auto* r = release_of(slot)) return agent_release_folder(ctx, r->version) / "files" / agent_program_name;
    return ctx.builtin_agent;
}

std::optional<std::string> verify_agent_release(const BootContext& ctx, const proto::ReleaseVersion& version) {
    // An empty result means that the release may start; a text is the reason why not. No key is a
    // reason against each version.
    if (!ctx.trusted_key) return "이 hv-boot 에는 믿는 서명 열쇠가 없다";
    const fs::path folder = agent_release_folder(ctx, version);
    // The name and version are passed along with the key, so the tree is judged as this very
    // release of "agent" and not merely as something signed.
    if (auto m = release::verify_release_tree_strict(folder, *ctx.trusted_key, "agent", version); !m)
        return m.error().text();
    std::error_code ec;
    // symlink_status does not follow links, so a link in the program's place is turned down. A
    // file that cannot be looked at is not regular either, so the error code needs no test.
    if (!fs::is_regular_file(fs::symlink_status(folder / "files" / agent_program_name, ec)))
        return "릴리스에 hv-agent.exe 가 없다";
    return std::nullopt;
}

namespace {
// The function holds ctx by reference, so it must not be kept beyond the context's life; here it
// is built anew for each call.
slots::ReleaseCheck agent_check(const BootContext& ctx) {
    return [&ctx](const proto::ReleaseVersion& version) { return verify_agent_release(ctx, version); };
}
}  // namespace

std::optional<std::string> agent_slot_problem(const BarredVersions& barred, const BootContext& ctx,
                                              const AppSlot& slot) {
    return slots::slot_problem(barred, agent_check(ctx), slot);
}

AgentChoice choose_agent_slot(Slots& slots, const BootContext& ctx, const BarredVersions& barred, std::int64_t now) {
    return slots::choose_slot(slots, barred, agent_check(ctx), now);
}

bool record_agent_slots(const BootContext& ctx, const Slots& before, const Slots& after) {
    // The watch comes through here each second, and the comparison keeps those idle passes from
    // writing the file.
    if (ctx.untrusted || before == after) return false;
    if (auto saved = slots::save_agent_slots(ctx.agent_dir, after); !saved)
        log.error("어느 에이전트를 쓰는지 적지 못했다", {{"error", saved.error()}});
    return true;
}

// The confirmation is handled before the try request, so the request is judged against a record in
// which the running trial is already settled.
bool take_agent_requests(const BootContext& ctx, Slots& slots, const AgentChoice* running, std::int64_t now) {
    if (ctx.untrusted) return false;
    const Slots before = slots;
    // Whether a request file was found, read or not; with none there is nothing to finish.
    bool found = false;
    if (auto confirm = slots::take_confirm_request(ctx.agent_dir); !confirm) {
        found = true;
        log.warn("확인 파일을 읽지 못해 버린다", {{"error", confirm.error()}});
    } else if (*confirm) {
        found = true;
        const auto& version = (*confirm)->version;
        const auto* r = running ? release_of(running->slot) : nullptr;
        // The tests run from left to right, and confirm_trial comes last because it changes the
        // record. It is reached only when the agent running now is a trial of the confirmed
        // version.
        if (running && running->role == AgentRole::Trial && r && r->version == version &&
            slots::confirm_trial(slots, version, now))
            log.info("시험 중인 에이전트가 확인했다. 이 버전을 쓴다", {{"version", version.str()}});
        else
            log.warn("시험 중인 버전이 아닌 확인이라 버린다", {{"version", version.str()}});
    }
    bool again = false;
    // `again` is set for a request that was taken in an earlier run but not finished; it goes
    // through the same check as a new one.
    if (auto request = slots::take_try_request(ctx.agent_dir, &again); !request) {
        found = true;
        log.warn("시험 요청을 읽지 못해 버린다", {{"error", request.error()}});
    } else if (*request) {
        found = true;
        if (again) log.info("멈추기 전에 가져간 시험 요청을 다시 처리한다", {{"version", (*request)->version.str()}});
        if (auto refused = slots::check_try_request(slots, **request, now))
            log.warn("시험 요청을 받아들이지 않았다", {{"version", (*request)->version.str()}, {"why", *refused}});
        else
            log.info("시험 요청을 받아들였다", {{"version", (*request)->version.str()}});
    }
    const bool changed = record_agent_slots(ctx, before, slots);
    // Only now is what the requests asked for on disk.
    if (found) slots::finish_requests(ctx.agent_dir);
    return changed;
}

void end_agent(RunningAgent& agent) { agent.terminate(); }

// The functions share one RealStarter through a shared pointer, so it lives as long as any copy of
// them does.
Seams real_seams() {
    auto starter = std::make_shared<RealStarter>();
    Seams s;
    s.now_ms = [] { return hv::now_ms(); };
    s.now = [] { return Clock::now(); };
    s.wait_stop = [](StopReceiver& stop, std::chrono::seconds limit) { return stop.wait_for(limit); };
    s.prepare = [starter]() -> Status {
        std::lock_guard lock(starter->mu);
        auto job = platform::Job::create();
        if (!job) return fail(std::move(job.error()));
        starter->job.emplace(std::move(*job));
        return {};
    };
    s.start = [starter](const platform::Launch& launch, AgentOutput output,
                        const fs::path& log_path) -> Result<std::unique_ptr<RunningAgent>> {
        platform::Launch l = launch;
        std::optional<log::LogFile> file;
        switch (output) {
            case AgentOutput::discard: l.out = l.err = platform::stdio::Null{}; break;
            case AgentOutput::console: l.out = l.err = platform::stdio::Inherit{}; break;
            case AgentOutput::log_file: {
                std::error_code ec;
                fs::create_directories(log_path.parent_path(), ec);
                if (ec)
                    return fail(
                        os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", log_path.parent_path().string())));
                // As with the boot log, `!ec` keeps a missing file, whose size reads as the
                // largest value, from being moved.
                if (fs::file_size(log_path, ec) > agent_log_limit && !ec)
                    fs::rename(log_path, log::rotated_path(log_path), ec);  // a failed move is ignored
                auto opened = log::LogFile::open(log_path, agent_log_limit);
                if (!opened)
                    return fail(std::move(opened.error()).context(fmt::format("{} 를 열지 못했다", log_path.string())));
                file.emplace(std::move(*opened));
                // Both streams go into one pipe, so a single relay thread writes agent.log and
                // their output keeps its order.
                l.out = platform::stdio::Pipe{};
                l.err = platform::stdio::AsOutput{};
                break;
            }
        }
        std::lock_guard lock(starter->mu);
        // With a job the agent ends when hv-boot does; without one it is a plain child.
        auto p = starter->job ? starter->job->start(l) : platform::start_process(l);
        if (!p) return fail(std::move(p.error()));
        // The output is taken before the process moves into ChildAgent, and the thread starts only
        // after a successful launch. It is detached so that ending an agent need not wait for a
        // process that still holds the pipe.
        if (file) std::thread(relay, p->take_output(), std::move(*file)).detach();
        return std::unique_ptr<RunningAgent>(std::make_unique<ChildAgent>(std::move(*p)));
    };
    s.report_event = [](const std::string& text) { platform::report_event("hv-boot", text); };
    return s;
}

// `seams` is this function's own copy and lasts for the whole run, as Loop only refers to it.
void supervise(const BootContext& ctx, StopReceiver& stop, Seams seams) { Loop(ctx, stop, seams).run(); }

}  // namespace hv::boot
