/*
 * Turns a kiosk's release row into the next step for a caller that waits on it: an end with its
 * outcome, ready to apply, or keep waiting. `staging_verdict` judges the time before the apply is
 * sent, the two apply verdicts the time after, and a rollback whose detail begins with the startup
 * prefix ends none of them. `apply_baseline` records the state that `shows_new_apply` compares
 * later reports with; nothing is kept between calls.
 */
#include "hv/hvk/apply_verdict.hpp"

#include <fmt/format.h>

namespace hv::hvk {
namespace {

using client::PatchState;

// Twelve Hangul syllables of three UTF-8 bytes and four spaces make the 40 bytes asserted below,
// so a reworded or re-encoded prefix of another length stops the build.
constexpr std::string_view startup_prefix = "켜질 때 확인을 통과하지 못해";
static_assert(startup_prefix.size() == 40);

}  // namespace

bool is_startup_rollback(const client::PatchRow& row) {
    return row.state == PatchState::RolledBack && row.detail && row.detail->starts_with(startup_prefix);
}

std::optional<ApplyEnd> release_apply_verdict(const client::PatchRow* row) {
    if (!row)
        return ApplyEnd{1,
                        "기기가 목록에서 사라졌습니다. 적용은 보냈지만 결과를 모릅니다. `hvk status` 로 기기를 "
                        "확인하세요."};
    if (row->state == PatchState::Applied)
        return ApplyEnd{0, fmt::format("적용됨: {} 이 돌고 있습니다.", row->running)};
    if (row->state == PatchState::RolledBack && !is_startup_rollback(*row))
        return ApplyEnd{6,
                        fmt::format("되돌림: {} 으로 돌아갔습니다. 사유: {}", row->running, row->detail.value_or(""))};
    return std::nullopt;
}

StagingVerdict staging_verdict(const client::PatchRow* row, std::string_view wanted) {
    if (!row) return Ended{Outcome::Offline, "기다리는 동안 기기가 목록에서 사라졌습니다. 적용은 보내지 않았습니다"};
    if (row->state == PatchState::Unknown) return Ended{Outcome::Offline, "기다리는 동안 연결이 끊겼습니다"};
    // The state belongs to the row's own target; while that is another version, Ready or Applied
    // must not count for the wanted one.
    if (row->target != wanted) return Waiting{};
    switch (row->state) {
        case PatchState::FetchFailed: return Ended{Outcome::FetchFailed, row->detail};
        case PatchState::Ready: return Ready{};
        case PatchState::Applied: return Ended{Outcome::Already, std::nullopt};
        case PatchState::RolledBack:
            if (!is_startup_rollback(*row))
                return Ended{Outcome::RolledBack, row->detail ? "전에 이 버전을 되돌린 기기입니다: " + *row->detail
                                                              : std::string("전에 이 버전을 되돌린 기기입니다")};
            if (row->staged == wanted) return Ready{};
            return Waiting{};
        default: return Waiting{};
    }
}

ShipApplyVerdict ship_apply_verdict(const client::PatchRow* row, std::string_view wanted) {
    if (!row)
        return Ended{Outcome::Vanished,
                     "적용을 보낸 뒤 기기가 목록에서 사라졌습니다. `hvk status` 로 기기를 확인하세요"};
    // An Unknown state falls through to Waiting here, whereas `staging_verdict` ends on it as
    // offline.
    if (row->target != wanted) return Waiting{};
    if (row->state == PatchState::Applied) return Ended{Outcome::Applied, std::nullopt};
    if (row->state == PatchState::RolledBack && !is_startup_rollback(*row))
        return Ended{Outcome::RolledBack, row->detail};
    return Waiting{};
}

ApplyBaseline apply_baseline(const proto::DeviceView* device) {
    ApplyBaseline out;
    if (!device || !device->report) return out;
    out.received_at = device->report->received_at;
    if (device->report->value && device->report->value->patch) out.apply = device->report->value->patch->apply;
    return out;
}

bool shows_new_apply(const proto::DeviceView& device, const ApplyBaseline& before) {
    if (!device.report || !device.report->value) return false;
    // With a baseline received at 1000, a report at 1000 is refused and one at 1001 goes on to the
    // comparison.
    if (before.received_at && device.report->received_at <= *before.received_at) return false;
    const auto& patch = device.report->value->patch;
    const std::optional<proto::ApplyReport> apply = patch ? patch->apply : std::nullopt;
    return apply != before.apply;
}

}  // namespace hv::hvk
