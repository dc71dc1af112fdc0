#pragma once
// A launcher waiting at a real server, approved as an operator approves it. For the real
// hv-launcher: the code its banner shows, the kiosk id its data folder keeps, the approve
// request with both.
#include <filesystem>
#include <string>

#include "hv/proto/identity.hpp"
#include "hv/testing/launcher.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"

namespace hv::testing {

struct WaitingLauncher {
    std::string shown;  // the launcher's output up to and including the banner's code line
    std::string kiosk;  // the kiosk id, as state/kiosk-id has it
    std::string code;   // the confirmation code on the banner
    proto::KioskId id() const;
    proto::Fingerprint fingerprint() const;
};

// Reads the launcher's output up to its banner's confirmation code; `data_dir` is its --data-dir.
WaitingLauncher read_waiting(Program& launcher, const std::filesystem::path& data_dir);
// Approves the waiting kiosk through `op`; true when the server did.
bool approve(OperatorClient& op, const WaitingLauncher& waiting);
// The same for a link whose kiosk id and code the test holds itself.
bool approve(OperatorClient& op, const proto::KioskId& kiosk, const proto::Fingerprint& code);
// Both of the above, then the launcher's word that it was approved. A refusal throws.
WaitingLauncher approve_launcher(Program& launcher, const std::filesystem::path& data_dir, OperatorClient& op);

// The same for a scripted launcher: once it waits, approved through `op` with its own code, and
// welcomed. A refusal throws with the server's answer.
void approve_launcher(ScriptedLauncher& launcher, OperatorClient& op);
// A kiosk client the server answered pending, approved through `op` and welcomed (its target
// push comes next). A refusal throws with the server's answer.
void approve_waiting(KioskClient& kiosk, OperatorClient& op);

}  // namespace hv::testing
