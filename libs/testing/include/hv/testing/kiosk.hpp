#pragma once
// A scripted kiosk: a real P-256 device key and the kiosk link spoken frame by frame (hello,
// proof, reports, command results, and the raw frames a real launcher never sends).
//
// A client never starts a thread: it runs the io context it was given, on the calling thread,
// only while one of its calls waits. Many clients may share one io context.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "hv/crypto.hpp"
#include "hv/hex.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/report.hpp"

namespace hv::testing {

// A kiosk's ID and its device key.
class KioskIdentity {
public:
    KioskIdentity() : KioskIdentity(proto::kiosk_id_generate()) {}
    explicit KioskIdentity(proto::KioskId id) : id_(std::move(id)), key_(crypto::P256SigningKey::generate()) {}
    KioskIdentity(proto::KioskId id, crypto::P256SigningKey key) : id_(std::move(id)), key_(std::move(key)) {}
    // A copy holds the same key, so a kiosk can connect again as itself.
    KioskIdentity(const KioskIdentity& other);
    KioskIdentity& operator=(const KioskIdentity& other);
    KioskIdentity(KioskIdentity&&) noexcept = default;
    KioskIdentity& operator=(KioskIdentity&&) noexcept = default;

    const proto::KioskId& id() const { return id_; }
    proto::DevicePublicKey public_key() const;
    proto::Fingerprint code() const { return proto::key_fingerprint(public_key()); }
    // The same kiosk ID with a new key.
    KioskIdentity with_new_key() const { return KioskIdentity(id_); }

    // The proof's signature of the challenge message for this nonce and `kiosk`.
    hv::Bytes sign(const proto::ChallengeNonce& nonce) const { return sign_for(nonce, id_); }
    hv::Bytes sign_for(const proto::ChallengeNonce& nonce, const proto::KioskId& kiosk) const;

    // The messages of the kiosk's side of the handshake.
    proto::DeviceHello hello(proto::ProtoVersion version = {1, 0}, std::string launcher_version = "0.1.0",
                             proto::HostInfo host = default_host()) const;
    proto::DeviceUp proof(const proto::ChallengeNonce& nonce) const;

    static proto::HostInfo default_host() { return {"kiosk-host", "Windows 11 Pro 23H2"}; }

private:
    proto::KioskId id_;
    crypto::P256SigningKey key_;
};

// A plain report as a launcher might send it.
proto::LauncherReport sample_report(std::string launcher_version = "0.1.0", float cpu_pct = 12.5f);
proto::DeviceUp report_up(std::shared_ptr<const proto::LauncherReport> report, std::uint64_t seq);
proto::DeviceUp result_up(std::uint64_t id, proto::CommandReply reply);

// `down` as the message a step expects; throws when another came.
template <class T>
T down_as(proto::DeviceDown down) {
    if (auto* v = std::get_if<T>(&down)) return std::move(*v);
    throw std::runtime_error("another DeviceDown came: " + json::encode(down));
}

class KioskClient {
public:
    // Connects over the links' client transport and completes the opening handshake to
    // `target`, then reads in the background of the calls below.
    KioskClient(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server, KioskIdentity identity = {},
                std::string target = "/v1/device");
    ~KioskClient();
    KioskClient(const KioskClient&) = delete;
    KioskClient& operator=(const KioskClient&) = delete;

    const KioskIdentity& identity() const { return identity_; }
    const proto::KioskId& id() const { return identity_.id(); }

    // ---- frames out; each returns once its frame is written ----

    void send_text(std::string text) { write(std::move(text), true); }
    void send_binary(std::string bytes) { write(std::move(bytes), false); }
    void send(const proto::DeviceUp& message) { send_text(json::encode(message)); }

    // Returns once the pong is back. The server answers a ping only while it reads, so a pong
    // also means that every frame sent before the ping has been read and acted on.
    void ping();
    // A close frame; returns once the link has ended.
    void close();
    // Ends the TCP connection without a close frame.
    void drop();

    // ---- frames in ----

    // The next text message; none once the link has ended with nothing left to read.
    std::optional<std::string> next_text();
    // The next message as a DeviceDown; throws when the link ended or the text does not decode.
    proto::DeviceDown next();
    // The next message, which must be a T.
    template <class T>
    T next_as() {
        return down_as<T>(next());
    }

    // Waits until the link has ended and tells how. Messages not yet taken stay readable.
    boost::system::error_code wait_end();
    // Without waiting.
    bool ended() const;
    // Messages received and not taken yet, without waiting.
    std::size_t unread() const;

    // ---- scripted steps ----

    proto::DeviceHello hello(proto::ProtoVersion version = {1, 0}, std::string launcher_version = "0.1.0") const {
        return identity_.hello(version, std::move(launcher_version));
    }
    void send_hello(proto::ProtoVersion version = {1, 0}, std::string launcher_version = "0.1.0") {
        send(proto::DeviceUp{hello(version, std::move(launcher_version))});
    }
    proto::ChallengeNonce expect_challenge() { return next_as<proto::DeviceDownChallenge>().nonce; }
    void send_signature(hv::Bytes signature) {
        send(proto::DeviceUp{proto::DeviceUpProof{proto::DeviceSignature{std::move(signature)}}});
    }
    void send_proof(const proto::ChallengeNonce& nonce) { send(identity_.proof(nonce)); }

    // Hello, challenge and a right proof; the server's answer to the proof.
    proto::DeviceDown handshake();
    // The handshake of an approved kiosk: the welcome (its target comes next).
    proto::DeviceDownWelcome welcome();

    void send_report(const proto::LauncherReport& report, std::uint64_t seq = 1) {
        send(report_up(std::make_shared<const proto::LauncherReport>(report), seq));
    }
    void send_result(std::uint64_t id, proto::CommandReply reply) { send(result_up(id, std::move(reply))); }

    // Runs the io context on this thread until `done` holds; throws after a guard time that
    // only keeps a test from hanging.
    void run_until(const std::function<bool()>& done, std::string_view what);

private:
    struct State;
    void write(std::string data, bool text);

    boost::asio::io_context& io_;
    KioskIdentity identity_;
    std::shared_ptr<State> state_;
};

// A kiosk link with no reader running: the test reads and writes it step by step, and may
// write bytes a WebSocket layer would not, such as a close frame after which it neither reads
// nor ends the connection.
class PlainKiosk {
public:
    PlainKiosk(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server, KioskIdentity identity);
    ~PlainKiosk();

    const KioskIdentity& identity() const { return identity_; }

    // Hello, the proof of an approved kiosk, its welcome and its first target.
    proto::DeviceDownWelcome welcome();

    // A masked close frame with status 1000, written straight to the socket.
    void send_close_frame_only();

    bool connection_open() const;

private:
    struct State;
    void send(const proto::DeviceUp& message);
    proto::DeviceDown next();
    template <class T>
    T next_as() {
        return down_as<T>(next());
    }

    boost::asio::io_context& io_;
    KioskIdentity identity_;
    std::shared_ptr<State> state_;
};

}  // namespace hv::testing
