// libFuzzer target: the link readers never crash, and what they read, written back, reads
// again to the same text; an operator frame's diagnostic form never crashes either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hv/json/codec.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"

namespace {

// A number beyond the float range reads as infinity and is written as null, which no reader
// takes back: the server keeps such a report out of its fleet view, so no frame it writes
// holds one, and only frames whose reports are finite must come back whole.
bool finite(const hv::proto::DeviceUp& message) {
    const auto* report = std::get_if<hv::proto::DeviceUpReport>(&message);
    return !report || !report->report || hv::proto::report_is_finite(*report->report);
}

bool finite(const hv::proto::OperatorUp&) { return true; }

bool finite(const hv::proto::OperatorDown& message) {
    const auto* response = std::get_if<hv::proto::OperatorDownResponse>(&message);
    const auto* ok = response ? std::get_if<hv::proto::OperatorResponse>(&response->result) : nullptr;
    const auto* fleet = ok ? std::get_if<hv::proto::FleetSnapshot>(ok) : nullptr;
    if (!fleet) return true;
    for (const auto& device : fleet->devices)
        if (device.report && !hv::proto::report_is_finite(*device.report->value)) return false;
    return true;
}

template <class Decode>
void round_trip(std::string_view text, Decode decode) {
    auto first = decode(text);
    if (!first || !finite(*first)) return;
    const std::string once = hv::json::encode(*first);
    auto second = decode(once);
    if (!second) std::abort();
    if (hv::json::encode(*second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, hv::proto::decode_device_up);
    round_trip(text, hv::proto::decode_operator_up);
    round_trip(text, hv::proto::decode_operator_down);
    // The tools show any frame they did not expect in its diagnostic form.
    if (auto down = hv::proto::decode_operator_down(text)) (void)hv::proto::diagnostic_text(*down);
    return 0;
}
