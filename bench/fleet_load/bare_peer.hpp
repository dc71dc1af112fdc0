#pragma once
// The reference fleet-load measures the server against: the kiosk link's exchange on plain
// Boost.Beast (TCP connect, upgrade, the same message sizes and count, reports, a fleet-sized
// answer, a relayed command and its result), with no crypto, no JSON and no state beyond the
// table a relay needs to find its kiosk.
//
// Every message starts with a short head and is padded with spaces to the size of the message
// the real link sends at that step:
//   kiosk -> server   "H <kiosk>" hello, "P" proof, reports as they are, "R <op> <seq>" result
//   server -> kiosk   "c" challenge, "w" welcome, "t" each push after it, "C <op> <seq>" command
//   operator -> server "O <op>" login, "F" fleet, "X <kiosk> <seq>" command to relay
//   server -> operator "w" welcome, "S" fleet, "A <seq>" the relayed command's answer
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv::bench::bare {

// The sizes of the real server's messages that the reference answers with.
struct Sizes {
    std::size_t challenge = 0;
    std::size_t welcome = 0;
    std::size_t command = 0;
    std::size_t response = 0;
    std::size_t snapshot = 0;
    // What the real server pushes to a kiosk right after its welcome, in order.
    std::vector<std::size_t> after_welcome;
};

// `head` padded with spaces to `size` (never shorter than the head).
std::string padded(std::string_view head, std::size_t size);

// Serves 127.0.0.1:`port` on `loops` threads until the process ends; returns only on failure.
int serve(std::uint16_t port, int loops, const Sizes& sizes);

}  // namespace hv::bench::bare
