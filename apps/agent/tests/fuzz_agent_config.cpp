// libFuzzer target: the agent's config.json never crashes its reader, whatever its bytes (a
// byte order mark, bad UTF-8, comments or none), and what it read, written back, reads again
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hv/agent/config.hpp"
#include "hv/json/codec.hpp"
#include "hv/testing/round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = hv::agent::load_config(hv::testing::fuzz_file("config.json", text));
    if (!config) return 0;
    const std::string once = hv::json::encode(*config);
    auto again = hv::agent::load_config(hv::testing::fuzz_file("config.json", once));
    if (!again || hv::json::encode(*again) != once) std::abort();
    return 0;
}
