/*
 * Takes a kiosk through operator approval in tests, whether the kiosk is a launcher process, a
 * scripted launcher or a bare client. Each path first learns the kiosk's id and confirmation code
 * and sends both in one approve request. The helpers that take the launcher or client itself then
 * also wait for the kiosk side to learn of it.
 */
#include "hv/testing/launcher_approval.hpp"

#include <cstddef>
#include <stdexcept>

#include "hv/atomic_file.hpp"
#include "hv/json/codec.hpp"

namespace hv::testing {

// The text is parsed on each call, so a malformed id file is reported here and not in
// read_waiting.
proto::KioskId WaitingLauncher::id() const {
    auto id = proto::kiosk_id_new(kiosk);
    if (!id) throw std::runtime_error("state/kiosk-id holds no kiosk id: " + kiosk);
    return *id;
}

proto::Fingerprint WaitingLauncher::fingerprint() const {
    auto f = proto::confirmation_code_from_str(code);
    if (!f) throw std::runtime_error("the banner shows no confirmation code: " + code);
    return *f;
}

WaitingLauncher read_waiting(Program& launcher, const std::filesystem::path& data_dir) {
    WaitingLauncher w;
    // read_until returns whole lines, so the code that follows the label is already complete.
    w.shown = launcher.read_until("    확인 코드     ");
    const std::string line = w.shown.substr(0, w.shown.find_last_not_of('\n') + 1);
    // With the newline trimmed, the code is what follows the last space: a line ending in "코드
    // AB12" gives "AB12".
    w.code = line.substr(line.rfind(' ') + 1);
    auto kiosk = read_file(data_dir / "state" / "kiosk-id", std::size_t{1} << 20);
    if (!kiosk) throw std::runtime_error("no state/kiosk-id in " + data_dir.string());
    w.kiosk = std::move(*kiosk);
    return w;
}

bool approve(OperatorClient& op, const WaitingLauncher& waiting) {
    return approve(op, waiting.id(), waiting.fingerprint());
}

bool approve(OperatorClient& op, const proto::KioskId& kiosk, const proto::Fingerprint& code) {
    return is_done(op.request(proto::OperatorRequest(proto::OperatorRequestApprove{kiosk, code})));
}

WaitingLauncher approve_launcher(Program& launcher, const std::filesystem::path& data_dir, OperatorClient& op) {
    auto w = read_waiting(launcher, data_dir);
    if (!approve(op, w)) throw std::runtime_error("the server refused to approve " + w.kiosk);
    launcher.read_until("승인됐습니다.");
    return w;
}

namespace {

void approve_identity(OperatorClient& op, const KioskIdentity& identity) {
    auto r = op.request(proto::OperatorRequest(proto::OperatorRequestApprove{identity.id(), identity.code()}));
    if (!is_done(r)) throw std::runtime_error("the server refused to approve the kiosk: " + json::encode(r));
}

}  // namespace

void approve_launcher(ScriptedLauncher& launcher, OperatorClient& op) {
    launcher.wait_pending();
    approve_identity(op, launcher.identity());
    launcher.wait_welcomed();
}

void approve_waiting(KioskClient& kiosk, OperatorClient& op) {
    approve_identity(op, kiosk.identity());
    // The operator's response and the kiosk's welcome travel on different links, so the response
    // alone does not show that the kiosk has been told.
    kiosk.next_as<proto::DeviceDownWelcome>();
}

}  // namespace hv::testing
