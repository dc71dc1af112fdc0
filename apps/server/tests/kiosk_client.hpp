#pragma once
// A test kiosk over a real socket: a WebSocket client with a real P-256 device key that speaks
// the kiosk link frame by frame (hello, proof, reports, command results, and the raw frames a
// real launcher never sends). Beside it, what kiosk scenarios share: a clock for the link's
// time limits that the test moves by hand, a settable wall clock, and a log watch.
//
// A client never starts a thread: it runs the io context it was given, on the calling thread,
// only while one of its calls waits. Many clients may share one io context.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/server/device.hpp"
#include "hv/crypto.hpp"
#include "hv/json/codec.hpp"
#include "hv/log.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/report.hpp"
#include "hv/time.hpp"
#include "test_support.hpp"

namespace hv::server::testing {

namespace kiosk_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long any wait of these helpers may take before it counts as a failure. Only a guard
// against a hang: no scenario depends on it.
inline constexpr std::chrono::seconds guard{20};
}  // namespace kiosk_detail

// ---- identity ----

// A kiosk's ID and its device key.
class KioskIdentity {
public:
    KioskIdentity() : KioskIdentity(proto::kiosk_id_generate()) {}
    explicit KioskIdentity(proto::KioskId id) : id_(std::move(id)), key_(crypto::P256SigningKey::generate()) {}
    KioskIdentity(proto::KioskId id, crypto::P256SigningKey key) : id_(std::move(id)), key_(std::move(key)) {}
    // A copy holds the same key, so a kiosk can connect again as itself.
    KioskIdentity(const KioskIdentity& other) : id_(other.id_), key_(copy_key(other.key_)) {}
    KioskIdentity& operator=(const KioskIdentity& other) {
        if (this != &other) {
            id_ = other.id_;
            key_ = copy_key(other.key_);
        }
        return *this;
    }
    KioskIdentity(KioskIdentity&&) noexcept = default;
    KioskIdentity& operator=(KioskIdentity&&) noexcept = default;

    const proto::KioskId& id() const { return id_; }
    proto::DevicePublicKey public_key() const { return *proto::public_key_from_bytes(key_.public_key_compressed()); }
    proto::Fingerprint code() const { return proto::key_fingerprint(public_key()); }
    // The same kiosk ID with a new key.
    KioskIdentity with_new_key() const { return KioskIdentity(id_); }

    // The proof's signature of the challenge message for this nonce and `kiosk`.
    hv::Bytes sign(const proto::ChallengeNonce& nonce) const { return sign_for(nonce, id_); }
    hv::Bytes sign_for(const proto::ChallengeNonce& nonce, const proto::KioskId& kiosk) const {
        return key_.sign(proto::challenge_message(nonce.bytes, kiosk));
    }

private:
    static crypto::P256SigningKey copy_key(const crypto::P256SigningKey& key) {
        return *crypto::P256SigningKey::from_bytes(key.secret_bytes());
    }
    proto::KioskId id_;
    crypto::P256SigningKey key_;
};

// ---- the client ----

class KioskClient {
public:
    // Connects and completes the WebSocket opening handshake to `target`, then reads in the
    // background of the calls below.
    KioskClient(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
                KioskIdentity identity = {}, std::string target = "/v1/device")
        : io_(io), identity_(std::move(identity)), link_(std::make_shared<Link>(io)) {
        link_->ws.next_layer().connect(server);
        link_->ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
        link_->ws.handshake(fmt::format("127.0.0.1:{}", server.port()), target);
        link_->ws.control_callback([link = link_.get()](kiosk_detail::websocket::frame_type kind,
                                                        boost::beast::string_view) {
            if (kind == kiosk_detail::websocket::frame_type::pong) ++link->pongs;
        });
        read_next(link_);
    }
    ~KioskClient() {
        boost::system::error_code ec;
        if (!link_->end) link_->ws.next_layer().close(ec);
    }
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
    void ping() {
        const std::size_t before = link_->pongs;
        bool written = false;
        link_->ws.async_ping({}, [&written](boost::system::error_code) { written = true; });
        run_until([&] { return written; }, "ping written");
        run_until([&] { return link_->pongs > before || link_->end; }, "pong");
        if (link_->pongs == before) throw std::runtime_error("the link ended before the pong");
    }

    // A close frame; returns once the link has ended.
    void close() {
        bool done = false;
        link_->ws.async_close(kiosk_detail::websocket::close_code::normal,
                              [&done](boost::system::error_code) { done = true; });
        run_until([&] { return done && link_->end; }, "close");
    }

    // Ends the TCP connection without a close frame.
    void drop() {
        boost::system::error_code ec;
        link_->ws.next_layer().close(ec);
        run_until([&] { return link_->end.has_value(); }, "drop");
    }

    // ---- frames in ----

    // The next text message; none once the link has ended with nothing left to read.
    std::optional<std::string> next_text() {
        run_until([&] { return !link_->inbox.empty() || link_->end; }, "a message");
        if (link_->inbox.empty()) return std::nullopt;
        std::string text = std::move(link_->inbox.front());
        link_->inbox.pop_front();
        return text;
    }

    // The next message as a DeviceDown; throws when the link ended or the text does not decode.
    proto::DeviceDown next() {
        auto text = next_text();
        if (!text) throw std::runtime_error("the link ended where a DeviceDown was expected");
        auto down = json::decode<proto::DeviceDown>(*text);
        if (!down) throw std::runtime_error("not a DeviceDown: " + down.error().text() + ": " + *text);
        return std::move(*down);
    }

    // The next message, which must be a T.
    template <class T>
    T next_as() {
        auto down = next();
        if (auto* v = std::get_if<T>(&down)) return std::move(*v);
        throw std::runtime_error("another DeviceDown came: " + json::encode(down));
    }

    // Waits until the link has ended and tells how. Messages not yet taken stay readable.
    boost::system::error_code wait_end() {
        run_until([&] { return link_->end.has_value(); }, "the end of the link");
        return *link_->end;
    }
    // Without waiting.
    bool ended() const { return link_->end.has_value(); }
    // Messages received and not taken yet, without waiting.
    std::size_t unread() const { return link_->inbox.size(); }

    // ---- scripted steps ----

    proto::DeviceHello hello(proto::ProtoVersion version = {1, 0}, std::string launcher_version = "0.1.0") const {
        return proto::DeviceHello{version, identity_.id(), std::move(launcher_version), identity_.public_key(),
                                  proto::HostInfo{"kiosk-host", "Windows 11 Pro 23H2"}};
    }
    void send_hello(proto::ProtoVersion version = {1, 0}, std::string launcher_version = "0.1.0") {
        send(proto::DeviceUp{hello(version, std::move(launcher_version))});
    }
    proto::ChallengeNonce expect_challenge() { return next_as<proto::DeviceDownChallenge>().nonce; }
    void send_signature(hv::Bytes signature) {
        send(proto::DeviceUp{proto::DeviceUpProof{proto::DeviceSignature{std::move(signature)}}});
    }
    void send_proof(const proto::ChallengeNonce& nonce) { send_signature(identity_.sign(nonce)); }

    // Hello, challenge and a right proof; the server's answer to the proof.
    proto::DeviceDown handshake() {
        send_hello();
        send_proof(expect_challenge());
        return next();
    }
    // The handshake of an approved kiosk: the welcome (its target comes next).
    proto::DeviceDownWelcome welcome() {
        auto answer = handshake();
        if (auto* w = std::get_if<proto::DeviceDownWelcome>(&answer)) return *w;
        throw std::runtime_error("no welcome: " + json::encode(answer));
    }

    void send_report(const proto::LauncherReport& report, std::uint64_t seq = 1) {
        send(proto::DeviceUp{proto::DeviceUpReport{seq, std::make_shared<const proto::LauncherReport>(report)}});
    }
    void send_result(std::uint64_t id, proto::CommandReply reply) {
        send(proto::DeviceUp{proto::DeviceUpCommandResult{id, std::move(reply)}});
    }

    // Runs the io context on this thread until `done` holds; throws after the guard time.
    void run_until(const std::function<bool()>& done, std::string_view what) {
        const auto limit = std::chrono::steady_clock::now() + kiosk_detail::guard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                throw std::runtime_error(fmt::format("test kiosk {}: no {} in time", identity_.id().str(), what));
            if (io_.stopped()) io_.restart();
            io_.run_one_for(std::chrono::milliseconds(50));
        }
    }

private:
    struct Link {
        explicit Link(boost::asio::io_context& io) : ws(io) {}
        kiosk_detail::websocket::stream<kiosk_detail::tcp::socket> ws;
        boost::beast::flat_buffer buffer;
        std::deque<std::string> inbox;
        std::optional<boost::system::error_code> end;
        std::size_t pongs = 0;
    };

    // The read loop holds the link, so a client may go while a read is still pending.
    static void read_next(const std::shared_ptr<Link>& link) {
        link->ws.async_read(link->buffer, [link](boost::system::error_code ec, std::size_t) {
            if (ec) {
                link->end = ec;
                return;
            }
            link->inbox.push_back(boost::beast::buffers_to_string(link->buffer.data()));
            link->buffer.clear();
            read_next(link);
        });
    }

    void write(std::string data, bool text) {
        auto owned = std::make_shared<std::string>(std::move(data));
        std::optional<boost::system::error_code> result;
        link_->ws.text(text);
        link_->ws.async_write(boost::asio::buffer(*owned),
                              [owned, &result](boost::system::error_code ec, std::size_t) { result = ec; });
        run_until([&] { return result.has_value(); }, "write");
        if (*result) throw std::runtime_error("write failed: " + result->message());
    }

    boost::asio::io_context& io_;
    KioskIdentity identity_;
    std::shared_ptr<Link> link_;
};

// ---- clocks ----

// ---- records ----

// A plain report as a launcher might send it.
inline proto::LauncherReport sample_report(std::string launcher_version = "0.1.0", float cpu_pct = 12.5f) {
    proto::LauncherReport r;
    r.launcher_version = std::move(launcher_version);
    r.host = proto::HostInfo{"kiosk-host", "Windows 11 Pro 23H2"};
    r.metrics = proto::HostMetrics{cpu_pct, 2048, 8192, 100'000, 3600};
    return r;
}

}  // namespace hv::server::testing
