// libFuzzer target: the agent folder's slot and request files never crash their readers, and
// what they read, written back, reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hv/json/codec.hpp"
#include "hv/slots/files.hpp"
#include "hv/testing/round_trip.hpp"

namespace slots = hv::slots;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto write = [](const auto& r) { return hv::json::encode_pretty(r); };
    // The slot file through its own reader, as the boot supervisor and the agent read it.
    auto read = slots::read_slots_file(hv::testing::fuzz_file(slots::slot_file_name, text));
    if (read && !*read) std::abort();  // the file is there
    hv::testing::stable_record<slots::Slots>(text, write);
    hv::testing::stable_record<slots::TryRequest>(text, write);
    hv::testing::stable_record<slots::ConfirmRequest>(text, write);
    return 0;
}
