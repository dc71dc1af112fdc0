#pragma once
// Whether a kiosk's application release has reached an end, judged from its release row alone
// (none once the kiosk is no longer listed): after `release apply` sent apply_release, while a
// channel stages a new target before a ship, and after a ship sent apply_release.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hv/client/rows.hpp"
#include "hv/hvk/rollout.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"

namespace hv::hvk {

// A rollback the launcher made when its start-up check failed: it goes on by itself, so it
// ends nothing.
bool is_startup_rollback(const client::PatchRow& row);

struct ApplyEnd {
    int code = 0;
    std::string text;
    friend bool operator==(const ApplyEnd&, const ApplyEnd&) = default;
};
// None while undecided.
std::optional<ApplyEnd> release_apply_verdict(const client::PatchRow* row);

struct Waiting {
    friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct Ended {
    Outcome outcome{};
    std::optional<std::string> detail;
    friend bool operator==(const Ended&, const Ended&) = default;
};
using StagingVerdict = std::variant<Waiting, Ready, Ended>;
using ShipApplyVerdict = std::variant<Waiting, Ended>;

StagingVerdict staging_verdict(const client::PatchRow* row, std::string_view wanted);
ShipApplyVerdict ship_apply_verdict(const client::PatchRow* row, std::string_view wanted);

// What an apply watch keeps of the kiosk from just before the command was sent, so that a
// rollback reported before the command (a `rolled_back` kiosk may be applied again) is never
// taken for the answer to it.
struct ApplyBaseline {
    std::optional<std::int64_t> received_at;  // of the report then, none without one
    std::optional<proto::ApplyReport> apply;
    friend bool operator==(const ApplyBaseline&, const ApplyBaseline&) = default;
};
ApplyBaseline apply_baseline(const proto::DeviceView* device);
// True when the kiosk's report came after the baseline's and its apply record is another.
bool shows_new_apply(const proto::DeviceView& device, const ApplyBaseline& before);

}  // namespace hv::hvk
