#pragma once
// The records of the agent folder's slot files: which agent build runs, the release on trial,
// how the last trial ended, the last refused request, and the agent's two requests. The
// slot, outcome and refusal are the ones the agent's status carries.
#include <cstdint>
#include <optional>

#include "hv/json/codec.hpp"
#include "hv/proto/agent_status.hpp"
#include "hv/proto/app_slot.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::slots {

using proto::AppSlot;
using proto::AppSlotBundled;
using proto::AppSlotRelease;
using proto::ReleaseVersion;
using proto::TrialResult;
using Outcome = proto::TrialOutcome;
using Refusal = proto::TrialRefusal;

// The release on trial and how many times its build has been started.
struct Trial {
    ReleaseVersion version;
    std::uint32_t launches = 0;
    friend bool operator==(const Trial&, const Trial&) = default;
};
HV_RECORD(Trial, "Trial", HV_FIELD(version), HV_FIELD(launches, hv::json::defaulted));

// The content of agent-slot.json. Without a usable file: the bundled build, nothing else.
struct Slots {
    AppSlot current = AppSlot(AppSlotBundled{});
    std::optional<AppSlot> previous = std::nullopt;  // current before the last confirmed trial
    std::optional<Trial> trial = std::nullopt;
    std::optional<Outcome> last = std::nullopt;
    std::optional<Refusal> refused = std::nullopt;  // cleared when a request is accepted
    friend bool operator==(const Slots&, const Slots&) = default;
};
HV_RECORD(Slots, "Slots", HV_FIELD(current, hv::json::defaulted), HV_FIELD(previous), HV_FIELD(trial), HV_FIELD(last),
          HV_FIELD(refused));

// agent-try.json: the agent asks for a trial; `retry` asks again for a reverted version.
struct TryRequest {
    ReleaseVersion version;
    bool retry = false;
    friend bool operator==(const TryRequest&, const TryRequest&) = default;
};
HV_RECORD(TryRequest, "TryRequest", HV_FIELD(version), HV_FIELD(retry, hv::json::defaulted));

// agent-confirm.json: the trial build of this version works.
struct ConfirmRequest {
    ReleaseVersion version;
    friend bool operator==(const ConfirmRequest&, const ConfirmRequest&) = default;
};
HV_RECORD(ConfirmRequest, "ConfirmRequest", HV_FIELD(version));

}  // namespace hv::slots
