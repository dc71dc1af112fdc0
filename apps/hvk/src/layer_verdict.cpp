/*
 * Decides from a kiosk's report whether an agent or launcher swap took hold, was refused or was
 * rolled back. The caller takes layer_trial_result once before sending and passes it to
 * layer_verdict with each later view; only records that differ from that first copy count as news.
 * layer_runs_version then settles success. send_failure_outcome serves the other path, where
 * sending the command itself failed. Nothing is kept between calls, and an empty verdict means
 * keep waiting.
 */
#include "hv/hvk/layer_verdict.hpp"

#include <fmt/format.h>

#include "hv/client/errors.hpp"
#include "hv/hvk/failure.hpp"

namespace hv::hvk {
namespace {

using proto::AgentStatus;
using proto::AppSlot;

// Compared for equality with the refusal detail a kiosk reports, so any change in wording here
// stops the "fallen_back" case from being recognised. The launcher text below is searched for
// inside a longer error instead.
constexpr std::string_view already_in_use = "이미 쓰고 있는 버전이다";
constexpr std::string_view launcher_unknown_command =
    "기기의 런처가 이 명령을 모릅니다. 런처가 오래된 버전일 수 있습니다.";

// Null when the report, its value or the agent part is absent, or when the agent part holds
// something other than a status. The pointer aims into the device view.
const AgentStatus* answered(const proto::DeviceView& device) {
    if (!device.report || !device.report->value) return nullptr;
    const auto& agent = device.report->value->agent;
    return agent ? std::get_if<AgentStatus>(&*agent) : nullptr;
}

bool is_release(const AppSlot& slot, const proto::ReleaseVersion& version) {
    const auto* r = std::get_if<proto::AppSlotRelease>(&slot);
    return r && r->version == version;
}

std::string_view refuser(Layer layer) { return layer == Layer::Agent ? "hv-boot 가" : "에이전트가"; }

// Present, of the wanted version, and not exactly what the copy before sending held.
template <class T>
const T* fresh(const std::optional<T>& now, const std::optional<T>& before, const proto::ReleaseVersion& wanted) {
    if (!now || now->version != wanted) return nullptr;
    // A repeat of an earlier failure counts only if the record differs somewhere; an equal one is
    // taken as old and the wait goes on.
    if (before && *before == *now) return nullptr;
    return &*now;
}

}  // namespace

// For the launcher the current slot and the running one must both be this version, with no trial
// open. A slot already switched while another version still runs is not enough.
bool layer_runs_version(Layer layer, const proto::DeviceView& device, const proto::ReleaseVersion& version) {
    const AgentStatus* status = answered(device);
    if (!status) return false;
    if (layer == Layer::Launcher) {
        if (!status->launcher) return false;
        const auto& seat = *status->launcher;
        return is_release(seat.current, version) && !seat.trial && seat.running &&
               is_release(seat.running->slot, version);
    }
    return status->release == version && !status->trial &&
           (status->role == proto::AgentRole::Trial || status->role == proto::AgentRole::Current);
}

// The update record comes straight from the report and is kept even when there is no agent status.
// agent_refused is filled for the agent layer only, so for a launcher that branch of layer_verdict
// never fires.
LayerTrialState layer_trial_result(Layer layer, const proto::DeviceView& device) {
    LayerTrialState out;
    if (device.report && device.report->value) {
        const auto& report = *device.report->value;
        out.update = layer == Layer::Agent ? report.agent_update : report.launcher_update;
    }
    const AgentStatus* status = answered(device);
    if (!status) return out;
    if (layer == Layer::Launcher) {
        if (!status->launcher) return out;
        out.last_trial = status->launcher->last_trial;
        out.refused = status->launcher->refused;
        return out;
    }
    out.last_trial = status->last_trial;
    out.refused = status->refused;
    out.agent_refused = status->agent_refused;
    return out;
}

// Failures are looked at before success, so a fresh refusal wins even if the version is seen
// running in the same view. The success test does not use the earlier copy.
std::optional<Verdict> layer_verdict(Layer layer, const proto::DeviceView* device, const proto::ReleaseVersion& wanted,
                                     const LayerTrialState& before) {
    if (!device)
        return Verdict{"기기가 목록에서 사라졌습니다. 보냈지만 결과를 모릅니다. `hvk status` 로 기기를 확인하세요.",
                       "vanished", 1};
    const LayerTrialState now = layer_trial_result(layer, *device);
    const std::string_view label = layer_label(layer);

    // Other phases fall through, leaving the later checks to decide.
    if (const auto* update = fresh(now.update, before.update, wanted)) {
        if (update->phase == proto::LauncherUpdatePhase::Failed)
            return Verdict{update->detail.value_or(""), "failed", 6};
        if (update->phase == proto::LauncherUpdatePhase::Unsupported)
            return Verdict{update->detail.value_or(""), "unsupported", 6};
    }
    const auto* agent_refused = fresh(now.agent_refused, before.agent_refused, wanted);
    const auto* refused = fresh(now.refused, before.refused, wanted);
    // Both refusals are searched for this text before either is reported as a plain failure.
    // release_layer sends only when the version was not seen running, so "already in use" here
    // means the kiosk has it on record but runs something else.
    for (const auto* r : {agent_refused, refused})
        if (r && r->detail == already_in_use)
            return Verdict{fmt::format("{} 은 이미 쓰는 {}로 적혀 있지만 확인을 통과하지 못해 다른 것이 돌고 "
                                       "있습니다. 다시 시험하지 않습니다: {}",
                                       wanted.str(), label, r->detail),
                           "fallen_back", 6};
    if (agent_refused) return Verdict{"에이전트가 받아들이지 않았습니다: " + agent_refused->detail, "failed", 6};
    if (refused)
        return Verdict{fmt::format("{} 받아들이지 않았습니다: {}", refuser(layer), refused->detail), "failed", 6};
    if (const auto* trial = fresh(now.last_trial, before.last_trial, wanted);
        trial && trial->result == proto::TrialResult::Reverted)
        return Verdict{
            fmt::format("{} 되돌렸습니다: {}. 쓰던 {}가 돕니다", refuser(layer), trial->detail.value_or(""), label),
            "rolled_back", 6};
    if (layer_runs_version(layer, *device, wanted))
        return Verdict{fmt::format("{} {} 이 돌고 있습니다", label, wanted.str()), "applied", 0};
    return std::nullopt;
}

// Turns a send error into a result name and exit code; the first match wins. Offline gives
// "send_failed" with 4, a Stop keeps its own code, and an error without a known code gives 1.
Verdict send_failure_outcome(const Error& error) {
    std::string detail = error.text();
    const auto code = client::refused_code(error);
    if (code == proto::ErrorCode::Unsupported) return Verdict{std::move(detail), "unsupported", 6};
    // Has to come before the switch, where the same DeviceFailed code would end as "send_failed".
    if (code == proto::ErrorCode::DeviceFailed && detail.find(launcher_unknown_command) != std::string::npos)
        return Verdict{std::move(detail), "unsupported", 6};
    if (client::is_login_required(error)) return Verdict{std::move(detail), "send_failed", 3};
    if (const Stop* s = error.find_kind<Stop>()) return Verdict{std::move(detail), "send_failed", s->code};
    int by_code = 1;
    if (code) {
        switch (*code) {
            case proto::ErrorCode::NotFound: by_code = 7; break;
            case proto::ErrorCode::Offline: by_code = 4; break;
            case proto::ErrorCode::Timeout: by_code = 5; break;
            case proto::ErrorCode::DeviceFailed: by_code = 6; break;
            default: break;
        }
    }
    return Verdict{std::move(detail), "send_failed", by_code};
}

}  // namespace hv::hvk
