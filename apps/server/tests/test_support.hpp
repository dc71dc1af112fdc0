#pragma once
// Small things the server's tests share: numbered kiosk IDs, fresh device keys, and the shared
// test pieces (clocks, log capture, folders, the scripted kiosk and operator) under the names
// the tests use.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/crypto.hpp"
#include "hv/json/codec.hpp"
#include "hv/log.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"
#include "hv/server/device.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/time.hpp"

namespace hv::server::testing {

inline proto::KioskId kid(std::uint64_t n) { return *proto::kiosk_id_new("KSK-" + proto::crockford_encode(n, 8)); }

inline proto::DevicePublicKey new_key() {
    auto key = crypto::P256SigningKey::generate();
    return *proto::public_key_from_bytes(key.public_key_compressed());
}

using ::hv::testing::err;
using ::hv::testing::is_done;
using ::hv::testing::KioskClient;
using ::hv::testing::KioskIdentity;
using ::hv::testing::LogCapture;
using ::hv::testing::ManualClock;
using ::hv::testing::ManualSteadyClock;
using ::hv::testing::ok;
using ::hv::testing::OperatorClient;
using ::hv::testing::PlainKiosk;
using ::hv::testing::rejection;
using ::hv::testing::sample_report;
using ::hv::testing::TempDir;

// The lines of the kiosk link's log target.
inline std::vector<std::string> device_lines(const LogCapture& log) { return log.target_lines("hv_server::device"); }

}  // namespace hv::server::testing
