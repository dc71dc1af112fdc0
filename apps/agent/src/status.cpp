/*
 * Answers the requests a launcher process sends to the agent: status, trying a launcher or agent
 * release, and confirming a launcher trial. answer_agent_ask picks the handler by the request's
 * type. Change requests first pass gate_refusal, then work on the seat under its lock; a try only
 * reserves the copy job there and leaves the copying to a worker thread, so its answer means
 * accepted, not finished. The outcome shows up in later status answers, which agent_status
 * assembles from the shared identity, the agent's slots on disk and the locked seat.
 */
#include "hv/agent/status.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "hv/agent/tries.hpp"
#include "hv/agent/version.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/slots/files.hpp"
#include "hv/time.hpp"

namespace hv::agent {
namespace {

constexpr hv::log::Target log("hv_agent::status");

using proto::AgentAnswer;
using proto::AgentAnswerFailed;

AgentAnswer failed(std::string reason) { return AgentAnswerFailed{std::move(reason)}; }

// The refusal of a change request before its own checks, or none.
std::optional<std::string> gate_refusal(const AgentShared& shared) {
    // An untrusted folder is reported ahead of a missing seat, so the more specific reason wins
    // when both hold. Callers dereference shared.seat without a test of their own because this
    // check has passed.
    if (shared.untrusted)
        return fmt::format("에이전트 폴더를 믿을 수 없어 런처를 바꾸지 않는다: {}", *shared.untrusted);
    if (!shared.seat) return std::string("에이전트가 아직 설정을 읽지 못했다");
    return std::nullopt;
}

// A try is checked under the seat's lock and answered at once; its copy runs on a worker.
template <class Ask>
AgentAnswer try_request(AgentShared& shared, const Ask& ask, std::uint32_t client_pid) {
    // Resolved at compile time from the request type. TryAgent and TryLauncher share version,
    // retry and allow_older, so one body serves both and only the check, the component and the
    // answer text differ.
    constexpr bool agent = std::is_same_v<Ask, proto::TryAgent>;
    if (auto refused = gate_refusal(shared)) return failed(std::move(*refused));
    const TryRequest request{ask.version, ask.retry};
    CopyOrder order;
    {
        // The inner scope matters: the check sets seat->copying before the lock is released, so a
        // second request arriving in the gap before the worker starts is refused as busy. The lock
        // must be gone by start_try_worker, whose failure path locks the seat itself.
        auto seat = shared.seat->lock();
        if (auto refused = check_launcher_sender(*seat, client_pid)) return failed(std::move(*refused));
        auto checked = agent ? handle_try_agent(*seat, request, ask.allow_older, hv::now_ms())
                             : check_try_launcher(*seat, request, ask.allow_older, hv::now_ms());
        if (!checked) return failed(std::move(checked.error()));
        order = std::move(*checked);
    }
    start_try_worker(shared.seat, agent ? agent_component : launcher_component, std::move(order), request,
                     shared.try_seams);
    if constexpr (agent) {
        log.info("에이전트 시험 요청을 받았다. 옮겨 적고 확인한다", {{"version", ask.version.str()}});
        return proto::AgentAnswerDone{fmt::format(
            "{} 을 받아들였다. 옮겨 적고 확인한 뒤 hv-boot 에 시험을 청한다. 진행은 에이전트의 상태에 나온다",
            ask.version.str())};
    } else {
        log.info("런처 시험 요청을 받았다. 옮겨 적고 확인한다", {{"version", ask.version.str()}});
        return proto::AgentAnswerDone{
            fmt::format("{} 을 받아들였다. 옮겨 적고 확인한 뒤 지금 런처를 끄고 새 런처를 "
                        "시험으로 띄운다. 진행은 에이전트의 상태에 나온다",
                        ask.version.str())};
    }
}

AgentAnswer confirm_request(AgentShared& shared, const proto::ConfirmLauncher& ask, std::uint32_t client_pid) {
    if (auto refused = gate_refusal(shared)) return failed(std::move(*refused));
    // Held until the return, so the trial that was checked can't be changed by a worker between
    // the check and the confirmation.
    auto seat = shared.seat->lock();
    auto confirmed = confirm_launcher_trial(*seat, ask.version, client_pid, hv::now_ms());
    if (!confirmed) return failed(std::move(confirmed.error()));
    return proto::AgentAnswerDone{std::move(*confirmed)};
}

// hv-boot has confirmed this trial build when its slots hold no trial and name this
// release as current.
bool confirmed_by_boot(const slots::Slots& agent_slots, const std::optional<proto::ReleaseVersion>& release) {
    // A build without a known release can't be matched to a slot, so it never counts as confirmed.
    // With no trial left and current naming 1.4.0, a process whose release is 1.4.0 is confirmed,
    // while one running 1.5.0 isn't.
    if (agent_slots.trial || !release) return false;
    const auto* current = std::get_if<slots::AppSlotRelease>(&agent_slots.current);
    return current && current->version == *release;
}

}  // namespace

// Asking for status also has a side effect: an ask from a process that passes the sender check
// sets launcher_seen. A failed check doesn't refuse the status, unlike a change request.
proto::AgentStatus agent_status(AgentShared& shared, std::uint32_t client_pid) {
    if (!shared.untrusted && shared.seat) {
        bool watched = false;
        {
            auto seat = shared.seat->lock();
            // check_launcher_sender returns the reason for refusing, so an empty result means the
            // sender was accepted.
            watched = !check_launcher_sender(*seat, client_pid);
        }
        if (watched) shared.launcher_seen.store(true);
    }

    // Two layers carry three cases: nothing when the folder is untrusted and so isn't read, an
    // error that becomes slot_problem, or the loaded slots.
    std::optional<Result<slots::Slots>> agent_slots;
    if (!shared.untrusted) agent_slots.emplace(slots::load_agent_slots(shared.agent_dir));

    proto::AgentStatus status;
    status.agent_version = std::string(program_version);
    status.release = shared.identity.version;
    status.role = shared.identity.role;
    status.note = shared.identity.note;
    status.untrusted = shared.untrusted;
    if (agent_slots) {
        if (*agent_slots) {
            const slots::Slots& s = **agent_slots;
            if (s.trial) status.trial = s.trial->version;
            status.last_trial = s.last;
            status.refused = s.refused;
            // The identity can still say Trial after hv-boot has settled the trial, so the role is
            // corrected from the slots in this answer only; shared.identity stays as it was.
            if (status.role == proto::AgentRole::Trial && confirmed_by_boot(s, status.release))
                status.role = proto::AgentRole::Current;
        } else {
            status.slot_problem = agent_slots->error().text();
        }
    }

    {
        // Locks are taken in the order drift, then seat, and both are held together for a while;
        // code that needs both must keep that order or risk a deadlock. The console_return lock is
        // a temporary that ends with its own statement.
        auto drift = shared.drift.lock();
        status.console_return = *shared.console_return.lock();
        if (shared.seat) {
            auto seat = shared.seat->lock();
            proto::LauncherSeat launcher;
            launcher.current = seat->slots.current;
            launcher.previous = seat->slots.previous;
            if (seat->slots.trial) launcher.trial = seat->slots.trial->version;
            launcher.last_trial = seat->slots.last;
            launcher.refused = seat->slots.refused;
            launcher.running = seat->running;
            // The seat holds a single copy job for both components, so at most one of the two
            // staging fields is filled.
            if (seat->copying && seat->copying->component == "launcher") launcher.staging = seat->copying->version;
            if (seat->copying && seat->copying->component == "agent") status.agent_staging = seat->copying->version;
            status.agent_refused = seat->agent_refused;
            status.launcher = std::move(launcher);
        }
        status.drift.reserve(drift->size());
        for (const Reverted& r : *drift) status.drift.push_back({target_display(r.target), r.count});
    }
    return status;
}

proto::AgentAnswer answer_agent_ask(AgentShared& shared, const proto::AgentAsk& ask, std::uint32_t client_pid) {
    // std::visit needs the same return type from every handler, hence the explicit AgentAnswer
    // where a lambda would otherwise deduce a narrower type. An unrecognised request gets an
    // Unsupported answer rather than an error.
    return std::visit(hv::Overloaded{
                          [&](const proto::AgentAskStatus&) -> AgentAnswer {
                              return proto::AgentAnswerStatus{agent_status(shared, client_pid)};
                          },
                          [&](const proto::TryLauncher& t) { return try_request(shared, t, client_pid); },
                          [&](const proto::TryAgent& t) { return try_request(shared, t, client_pid); },
                          [&](const proto::ConfirmLauncher& c) { return confirm_request(shared, c, client_pid); },
                          [&](const hv::json::Unknown&) -> AgentAnswer { return proto::AgentAnswerUnsupported{}; },
                      },
                      static_cast<const proto::AgentAsk::variant&>(ask));
}

}  // namespace hv::agent
