#pragma once
// The run against the bare Beast peer (bare_peer.hpp) on the same cores, with the same kiosks,
// steps and message sizes, for the ratios in the table.
#include <filesystem>
#include <memory>
#include <vector>

#include "bare_peer.hpp"
#include "common.hpp"
#include "kiosks.hpp"

namespace hv::bench::fleet {

// What one side (the server or the reference) cost.
struct Side {
    int handshakes = 0;
    int failed = 0;
    double handshake_cpu_us = 0;
    double memory_per_kiosk_kib = 0;
    double snapshot_ms = 0;
    std::vector<double> relayed_ms;
    std::vector<double> flush_ms;  // the reference's: a durable 4 KiB write while it relays
};

// Connects `kiosks` to a reference peer answering with `sizes`, then times its fleet answer and
// relayed commands as the real run did.
Side run_reference(const Options& opt, int server_cores, int load_cores, std::vector<std::unique_ptr<Kiosk>>& kiosks,
                   const hv::bench::bare::Sizes& sizes, const std::filesystem::path& dir);

}  // namespace hv::bench::fleet
