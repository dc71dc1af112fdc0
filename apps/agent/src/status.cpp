#include "hv/agent/status.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "hv/agent/version.hpp"
#include "hv/overloaded.hpp"
#include "hv/slots/files.hpp"
#include "hv/time.hpp"

namespace hv::agent {
namespace {

using proto::AgentAnswer;
using proto::AgentAnswerFailed;

AgentAnswer failed(std::string reason) { return AgentAnswerFailed{std::move(reason)}; }

// The refusal of a change request before its own checks, or none.
std::optional<std::string> gate_refusal(const AgentShared& shared) {
    if (shared.untrusted)
        return fmt::format("에이전트 폴더를 믿을 수 없어 런처를 바꾸지 않는다: {}", *shared.untrusted);
    if (!shared.seat) return std::string("에이전트가 아직 설정을 읽지 못했다");
    return std::nullopt;
}

// The tries copy and verify a staged release on workers of their own, which this build
// does not have yet; the gate and the sender check still hold.
AgentAnswer try_request(AgentShared& shared, std::uint32_t client_pid) {
    if (auto refused = gate_refusal(shared)) return failed(std::move(*refused));
    auto seat = shared.seat->lock();
    if (auto refused = check_launcher_sender(*seat, client_pid)) return failed(std::move(*refused));
    return failed("이 hv-agent 에는 아직 이 요청이 없다");
}

AgentAnswer confirm_request(AgentShared& shared, const proto::ConfirmLauncher& ask, std::uint32_t client_pid) {
    if (auto refused = gate_refusal(shared)) return failed(std::move(*refused));
    auto seat = shared.seat->lock();
    auto confirmed = confirm_launcher_trial(*seat, ask.version, client_pid, hv::now_ms());
    if (!confirmed) return failed(std::move(confirmed.error()));
    return proto::AgentAnswerDone{std::move(*confirmed)};
}

// hv-boot has confirmed this trial build when its slots hold no trial and name this
// release as current.
bool confirmed_by_boot(const slots::Slots& agent_slots, const std::optional<proto::ReleaseVersion>& release) {
    if (agent_slots.trial || !release) return false;
    const auto* current = std::get_if<slots::AppSlotRelease>(&agent_slots.current);
    return current && current->version == *release;
}

}  // namespace

proto::AgentStatus agent_status(AgentShared& shared, std::uint32_t client_pid) {
    if (!shared.untrusted && shared.seat) {
        bool watched = false;
        {
            auto seat = shared.seat->lock();
            watched = !check_launcher_sender(*seat, client_pid);
        }
        if (watched) shared.launcher_seen.store(true);
    }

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
            if (status.role == proto::AgentRole::Trial && confirmed_by_boot(s, status.release))
                status.role = proto::AgentRole::Current;
        } else {
            status.slot_problem = agent_slots->error().text();
        }
    }

    {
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
    return std::visit(hv::Overloaded{
                          [&](const proto::AgentAskStatus&) -> AgentAnswer {
                              return proto::AgentAnswerStatus{agent_status(shared, client_pid)};
                          },
                          [&](const proto::TryLauncher&) { return try_request(shared, client_pid); },
                          [&](const proto::TryAgent&) { return try_request(shared, client_pid); },
                          [&](const proto::ConfirmLauncher& c) { return confirm_request(shared, c, client_pid); },
                          [&](const hv::json::Unknown&) -> AgentAnswer { return proto::AgentAnswerUnsupported{}; },
                      },
                      static_cast<const proto::AgentAsk::variant&>(ask));
}

}  // namespace hv::agent
