#pragma once
// What the applier publishes after every change of the application slot, for readers that must
// not wait for its lock: the report, the stager's clean-up and the media placement, which holds
// off while an apply is under its watch.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "hv/async/watch.hpp"
#include "hv/proto/app_slot.hpp"
#include "hv/proto/report.hpp"

namespace hv::launcher {

struct ApplierSnapshot {
    proto::AppSlot current = proto::AppSlot(proto::AppSlotBundled{});
    std::optional<proto::AppSlot> previous;
    std::optional<proto::ApplyReport> apply;
    friend bool operator==(const ApplierSnapshot&, const ApplierSnapshot&) = default;
};

// True while a switched release is being watched: its verdict may still roll it back.
inline bool apply_in_progress(const ApplierSnapshot& snapshot) {
    return snapshot.apply && snapshot.apply->phase == proto::ApplyPhase::Checking;
}

// A read-only view of the published snapshot; copies are readers of their own.
using ApplierWatch = async::WatchReceiver<ApplierSnapshot>;

// A copy of the snapshot as last published.
inline ApplierSnapshot read_apply_report(ApplierWatch& watch) { return watch.latest(); }

// Resolves each time a snapshot this reader has not seen is published; never without a watch or
// once the applier is gone.
boost::asio::awaitable<void> wait_apply_verdict(ApplierWatch* watch);

}  // namespace hv::launcher
