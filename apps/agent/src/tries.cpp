/*
 * Takes a requested release from check to booked result, for the launcher and for the agent. A
 * check under the seat's lock refuses the request or sets seat.copying, which reserves the seat;
 * start_try_worker then runs a detached worker that copies without the lock and takes it again to
 * book the outcome. The copy itself runs on a further thread with a time limit, and one that
 * ignores cancelling is left behind as seat.lingering. Until that one ends, and while copying is
 * set, new tries are refused as busy.
 */
#include "hv/agent/tries.hpp"

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "hv/log.hpp"
#include "hv/platform/io_cancel.hpp"
#include "hv/proto/identity.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/rules.hpp"
#include "hv/time.hpp"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;

constexpr hv::log::Target log("hv_agent::launcher_slot");

// Together these bound the extra wait after the time limit: 20 rounds of 100 ms, about 2 seconds.
constexpr int cancel_tries = 20;
constexpr auto cancel_wait = 100ms;

const slots::AppSlotRelease* release_of(const AppSlot& slot) { return std::get_if<slots::AppSlotRelease>(&slot); }

std::string older_text(const ReleaseVersion& newer) {
    return fmt::format("{} 보다 옛 버전이다. 옛 버전으로 바꾸려면 운영자가 --allow-older 로 시킨다", newer.str());
}

// The first of `candidates` that is newer than the requested version.
std::optional<ReleaseVersion> first_newer(const ReleaseVersion& requested,
                                          std::initializer_list<const ReleaseVersion*> candidates) {
    // Returns the first match in the caller's order, not the newest: for a request of 1.2.0 with
    // candidates 1.3.0 and 1.5.0 the answer is 1.3.0. Null candidates, meaning slots without a
    // release, are skipped. The result is a copy, so it outlives the pointers passed in.
    for (const ReleaseVersion* c : candidates)
        if (c && proto::release_version_newer(c->str(), requested.str())) return *c;
    return std::nullopt;
}

// The pointer reaches into the argument. A plain AppSlot passed here becomes a temporary optional,
// so the pointer is good only until the end of the calling expression; use it there, as the
// first_newer calls do, and don't store it.
const ReleaseVersion* release_version_of(const std::optional<AppSlot>& slot) {
    if (!slot) return nullptr;
    const auto* r = release_of(*slot);
    return r ? &r->version : nullptr;
}

CopyOrder order_of(const LauncherSeatState& seat) { return CopyOrder{seat.data_dir, seat.agent_dir, seat.trusted_key}; }

std::expected<void, std::string> as_text(const Status& status) {
    if (status) return {};
    return std::unexpected(status.error().text());
}

// The worker's copy; a copier thread that cannot be made fails the copy like any other cause,
// so the job is still booked and the seat freed.
CopyOutcome run_copy(const Component& component, const CopyOrder& order, const ReleaseVersion& version,
                     const TrySeams& seams) {
    try {
        return copy_with_deadline(seams.limit, component, order, version, seams.copy);
    } catch (const std::system_error& e) {
        return {std::unexpected(fmt::format("옮겨 적을 스레드를 띄우지 못했다: {}", e.what())), nullptr};
    }
}

}  // namespace

Status copy_staged_release(const Component& component, const CopyOrder& order, const ReleaseVersion& version) {
    return copy_release_from_staging(component, order.data_dir, order.agent_dir, order.trusted_key, version);
}

// Must be called with the seat locked, since it also tidies up: a lingering copy that has ended is
// dropped here, which is what lets the next try through.
std::optional<std::string> copy_busy_note(LauncherSeatState& seat) {
    if (seat.copying)
        return fmt::format("{} {} 을 옮겨 적는 중이다", seat.copying->component, seat.copying->version.str());
    if (!seat.lingering) return std::nullopt;
    if (!seat.lingering->running()) {
        seat.lingering.reset();
        return std::nullopt;
    }
    return fmt::format("앞서 옮겨 적던 {} {} 이 아직 끝나지 않았다", seat.lingering->component,
                       seat.lingering->version.str());
}

// On success the seat is left marked as copying, so the caller has to start the worker, which
// clears the mark. A busy refusal returns before anything is recorded; the later refusals are kept
// on the seat for status to show.
std::expected<CopyOrder, std::string> check_try_launcher(LauncherSeatState& seat, const TryRequest& request,
                                                         bool allow_older, std::int64_t at) {
    if (auto busy = copy_busy_note(seat)) return std::unexpected(std::move(*busy));
    if (!allow_older) {
        if (auto newer = first_newer(
                request.version, {release_version_of(seat.slots.current), release_version_of(seat.slots.previous)})) {
            std::string text = older_text(*newer);
            record_launcher_refusal(seat, request.version, text, at);
            return std::unexpected(std::move(text));
        }
    }
    // The rules run on a snapshot. It is handed back to the seat only when they refuse, and
    // dropped on acceptance.
    Slots tried = launcher_slots_snapshot(seat);
    if (auto refused = slots::check_try_request(tried, request, at)) {
        keep_launcher_refusal(seat, tried);
        return std::unexpected(std::move(*refused));
    }
    seat.copying = ReleaseCopyJob{std::string(launcher_component.name), request.version};
    return order_of(seat);
}

std::expected<CopyOrder, std::string> handle_try_agent(LauncherSeatState& seat, const TryRequest& request,
                                                       bool allow_older, std::int64_t at) {
    if (auto busy = copy_busy_note(seat)) return std::unexpected(std::move(*busy));
    // The lambda funnels its reasons, an unreadable record, an older version or a broken slot
    // rule, into one place, so each is stored in agent_refused the same way. The busy refusal
    // above stays out of it.
    auto refusal = [&]() -> std::optional<std::string> {
        auto agent_slots = slots::load_agent_slots(seat.agent_dir);
        if (!agent_slots) return fmt::format("hv-boot 가 적은 것을 읽지 못했다: {}", agent_slots.error().text());
        if (!allow_older) {
            // The agent's own version is compared too, so a request older than the running build
            // is caught even when neither slot names that build.
            const ReleaseVersion* own = seat.own_version ? &*seat.own_version : nullptr;
            if (auto newer = first_newer(request.version, {release_version_of(agent_slots->current),
                                                           release_version_of(agent_slots->previous), own}))
                return older_text(*newer);
        }
        // The rules on hv-boot's record as read; hv-boot alone writes it.
        return slots::check_try_request(*agent_slots, request, at);
    }();
    if (refusal) {
        seat.agent_refused = Refusal{request.version, *refusal, at};
        return std::unexpected(std::move(*refusal));
    }
    seat.copying = ReleaseCopyJob{std::string(agent_component.name), request.version};
    return order_of(seat);
}

CopyOutcome copy_with_deadline(std::chrono::seconds limit, const Component& component, const CopyOrder& order,
                               const ReleaseVersion& version, const CopyRelease& copy) {
    // Shared rather than local, because a copier that is left behind keeps using both after this
    // function has returned.
    auto cancel = std::make_shared<platform::IoCancel>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::promise<Status> promise;
    std::future<Status> result = promise.get_future();
    // Everything is captured by value for the same reason: a detached copier must not refer to
    // this stack frame. The lambda is mutable because setting the promise changes its captured
    // state.
    std::thread copier([component, order, version, copy, cancel, ended, promise = std::move(promise)]() mutable {
        Status status;
        {
            platform::IoCancelScope scope(cancel);
            // An exception leaving a thread function would terminate the whole process, so it is
            // turned into a failed Status.
            try {
                status = copy(component, order, version);
            } catch (const std::exception& e) {
                status = fail(fmt::format("옮겨 적다 멈췄다(panic): {}", e.what()));
            }
        }
        // The result is published before the flag, so a ready future doesn't yet mean ended is
        // true. The paths that see the result join the thread and return no flag; only the
        // abandoned path hands ended out.
        promise.set_value(std::move(status));
        ended->store(true);
    });
    if (result.wait_for(limit) == std::future_status::ready) {
        copier.join();
        return {as_text(result.get()), nullptr};
    }
    const std::string base =
        fmt::format("{}초 안에 옮겨 적지 못했다. 런처 쪽 파일이 붙들려 있을 수 있다", limit.count());
    // The cancel is repeated every round instead of being sent once. With a limit of 30 seconds, a
    // copy that never responds is given up after roughly 32.
    for (int i = 0; i < cancel_tries; ++i) {
        cancel->cancel();
        if (result.wait_for(cancel_wait) == std::future_status::ready) {
            copier.join();
            Status late = result.get();
            // Even a copy that finished now counts as failed: its time was up.
            return {std::unexpected(fmt::format("{}. 취소했다: {}", base, late ? std::string() : late.error().text())),
                    nullptr};
        }
    }
    // Joining would block for as long as the copier is stuck, and destroying a joinable
    // std::thread terminates the process, so it is detached. A non-null flag tells the caller that
    // a copier may still be running.
    copier.detach();
    return {std::unexpected(base + ". 취소해도 끝나지 않아 두고 왔다"), std::move(ended)};
}

void start_try_worker(std::shared_ptr<SharedLauncherSeat> seat, const Component& component, CopyOrder order,
                      TryRequest request, TrySeams seams) {
    // Both workers have the same signature, so the component's name picks the function to run.
    // seat is copied into the thread, not moved, because the catch block below still needs it.
    auto body = component.name == agent_component.name ? agent_try_worker : launcher_try_worker;
    try {
        std::thread(body, seat, std::move(order), std::move(request), std::move(seams)).detach();
    } catch (...) {
        // Nobody would ever clear the job, and every later try would be refused as busy.
        seat->lock()->copying.reset();
        throw;
    }
}

void launcher_try_worker(std::shared_ptr<SharedLauncherSeat> seat, CopyOrder order, TryRequest request,
                         TrySeams seams) {
    // Runs without the seat's lock, which can take as long as the time limit plus the cancel
    // rounds; status requests can be answered meanwhile. The lock is taken only to book the
    // result.
    CopyOutcome copied = run_copy(launcher_component, order, request.version, seams);
    auto locked = seat->lock();
    finish_launcher_try(*locked, request, copied.result, std::move(copied.copier), hv::now_ms());
}

void agent_try_worker(std::shared_ptr<SharedLauncherSeat> seat, CopyOrder order, TryRequest request, TrySeams seams) {
    CopyOutcome copied = run_copy(agent_component, order, request.version, seams);
    auto locked = seat->lock();
    finish_agent_try(*locked, request, copied.result, std::move(copied.copier), hv::now_ms());
}

// Expects the seat to be locked. The job is cleared first, whatever the outcome, so no path leaves
// the seat busy because of copying.
void finish_agent_try(LauncherSeatState& seat, const TryRequest& request,
                      const std::expected<void, std::string>& copied, CopierEnded copier, std::int64_t at) {
    seat.copying.reset();
    // The flag is checked again because an abandoned copier may have finished since. If it hasn't,
    // the seat stays busy through lingering although this try has already failed.
    if (copier && !copier->load()) seat.lingering = LingeringCopy{"agent", request.version, std::move(copier)};
    std::optional<std::string> detail;
    if (!copied) {
        detail = fmt::format("런처가 받아 둔 것을 옮겨 적거나 확인하지 못했다: {}", copied.error());
    } else if (auto written = write_agent_try(seat.agent_dir, request); !written) {
        detail = fmt::format("hv-boot 에 시험 요청을 남기지 못했다: {}", written.error().text());
    } else {
        seat.agent_refused.reset();
        log.info("에이전트를 옮겨 적고 확인했다. hv-boot 에 시험을 청했다", {{"version", request.version.str()}});
        // No pruning here: hv-boot has not taken the request yet, so nothing names the copy.
        return;
    }
    // Logged before the next line moves detail away.
    log.error("에이전트 시험 요청을 받아들이지 않았다", {{"version", request.version.str()}, {"detail", *detail}});
    seat.agent_refused = Refusal{request.version, std::move(*detail), at};
    prune_agent_releases(seat);
}

// The request reaches hv-boot as a file in the agent folder, replaced atomically so a reader sees
// a whole request or the former one.
Status write_agent_try(const fs::path& agent_dir, const TryRequest& request) {
    static const hv::WriteSeam point = slots::crash_before_replace("agent-try-write");
    return slots::write_json_atomic(agent_dir / slots::try_file_name, request, &point);
}

// Passes no crash seam, unlike write_agent_try; the version is wrapped in a ConfirmRequest before
// it is written.
Status write_agent_confirm(const fs::path& agent_dir, const ReleaseVersion& version) {
    return slots::write_json_atomic(agent_dir / slots::confirm_file_name, slots::ConfirmRequest{version});
}

}  // namespace hv::agent
