/*
 * Device-side websocket clients for tests, driven from the test's own thread. The io_context
 * advances only while a call waits: the wait pumps it in short slices until its condition holds,
 * and throws when the guard runs out. KioskClient keeps a reader coroutine that moves incoming
 * messages into an inbox, and its calls take them from there. PlainKiosk has no reader, so the
 * server's frames stay unread until a call asks for one. Both connect in their constructors and
 * log in alike: hello, the server's challenge, a proof over its nonce, then the server's answer.
 */
#include "hv/testing/kiosk.hpp"

#include <chrono>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "hv/testing/link.hpp"
#include "spawned.hpp"

namespace hv::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// How long any wait of these clients may take before it counts as a failure. Only a guard
// against a hang: no scenario depends on it.
constexpr std::chrono::seconds guard{20};

void run_io_until(asio::io_context& io, const std::function<bool()>& done, std::string_view who,
                  std::string_view what) {
    const auto limit = std::chrono::steady_clock::now() + guard;
    // The condition is tested before the deadline, so a wait that is already met returns without
    // running a handler.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            throw std::runtime_error(fmt::format("test kiosk {}: no {} in time", who, what));
        // An io_context that ran out of work stays stopped, and run_one_for would then return at
        // once without running handlers added since.
        if (io.stopped()) io.restart();
        // Slices of 50 ms bring the loop back to the deadline check even when no handler becomes
        // ready.
        io.run_one_for(std::chrono::milliseconds(50));
    }
}

// Runs `task` on `io` until it is done; its result.
template <class T>
T await_on(asio::io_context& io, asio::awaitable<T> task, std::string_view who, std::string_view what) {
    auto out = detail::spawn(io, std::move(task));
    run_io_until(
        io, [&] { return out->has_value(); }, who, what);
    // The first star reaches the optional, the second its value; run_io_until has thrown already
    // if there is none.
    return std::move(**out);
}

// Opens `link` to the kiosk path `target` of `server`, running `io` meanwhile.
void open_link(asio::io_context& io, Link& link, const asio::ip::tcp::endpoint& server, const std::string& target,
               std::string_view who) {
    auto opened = await_on(io, link.open(fmt::format("ws://127.0.0.1:{}{}", server.port(), target)), who, "connection");
    if (!opened) throw std::runtime_error("test kiosk could not connect: " + opened.error().text());
}

proto::DeviceDown decode_down(const std::string& text) {
    auto down = json::decode<proto::DeviceDown>(text);
    // The raw text goes into the error, so a failing test shows what the server sent.
    if (!down) throw std::runtime_error("not a DeviceDown: " + down.error().text() + ": " + text);
    return std::move(*down);
}

}  // namespace

// ---- identity ----

KioskIdentity::KioskIdentity(const KioskIdentity& other)
    : id_(other.id_), key_(*crypto::P256SigningKey::from_bytes(other.key_.secret_bytes())) {}

KioskIdentity& KioskIdentity::operator=(const KioskIdentity& other) {
    if (this != &other) {
        id_ = other.id_;
        // The key is rebuilt from its secret bytes, as in the copy constructor. They come from a
        // key that already exists, so the result is unwrapped without a check.
        key_ = *crypto::P256SigningKey::from_bytes(other.key_.secret_bytes());
    }
    return *this;
}

proto::DevicePublicKey KioskIdentity::public_key() const {
    return *proto::public_key_from_bytes(key_.public_key_compressed());
}

// The id signed for is a parameter, so a test can make a signature bound to another kiosk than the
// one its hello names.
hv::Bytes KioskIdentity::sign_for(const proto::ChallengeNonce& nonce, const proto::KioskId& kiosk) const {
    return key_.sign(proto::challenge_message(nonce.bytes, kiosk));
}

proto::DeviceHello KioskIdentity::hello(proto::ProtoVersion version, std::string launcher_version,
                                        proto::HostInfo host) const {
    return proto::DeviceHello{version, id_, std::move(launcher_version), public_key(), std::move(host)};
}

proto::DeviceUp KioskIdentity::proof(const proto::ChallengeNonce& nonce) const {
    return proto::DeviceUp{proto::DeviceUpProof{proto::DeviceSignature{sign(nonce)}}};
}

// ---- records ----

proto::LauncherReport sample_report(std::string launcher_version, float cpu_pct) {
    proto::LauncherReport r;
    r.launcher_version = std::move(launcher_version);
    r.host = KioskIdentity::default_host();
    // Between two samples only cpu_pct and the launcher version differ.
    r.metrics = proto::HostMetrics{cpu_pct, 2048, 8192, 100'000, 3600};
    return r;
}

proto::DeviceUp report_up(std::shared_ptr<const proto::LauncherReport> report, std::uint64_t seq) {
    return proto::DeviceUp{proto::DeviceUpReport{seq, std::move(report)}};
}

proto::DeviceUp result_up(std::uint64_t id, proto::CommandReply reply) {
    return proto::DeviceUp{proto::DeviceUpCommandResult{id, std::move(reply)}};
}

// ---- the client ----

// The reader holds the state, so a client may go while a read is still pending.
struct KioskClient::State {
    explicit State(asio::io_context& io) : link(std::make_shared<Link>(io.get_executor())) {}
    std::shared_ptr<Link> link;
    std::deque<std::string> inbox;
    // Set once, by the reader when its read fails; from then on the inbox gets nothing more.
    std::optional<boost::system::error_code> end;
    // Counted by the control callback, which Beast runs only while a read is in progress.
    std::size_t pongs = 0;
};

KioskClient::KioskClient(asio::io_context& io, const asio::ip::tcp::endpoint& server, KioskIdentity identity,
                         std::string target)
    : io_(io), identity_(std::move(identity)), state_(std::make_shared<State>(io)) {
    open_link(io_, *state_->link, server, target, identity_.id().str());
    state_->link->stream().control_callback(
        [state = state_.get()](websocket::frame_type kind, boost::beast::string_view) {
            if (kind == websocket::frame_type::pong) ++state->pongs;
        });
    // The state is passed as an argument and not captured. A coroutine copies its parameters into
    // its frame, while the closure is gone once this statement ends.
    asio::co_spawn(
        io_,
        [](std::shared_ptr<State> state) -> asio::awaitable<void> {
            for (;;) {
                auto got = co_await state->link->read();
                if (got.ec) {
                    state->end = got.ec;
                    co_return;
                }
                state->inbox.push_back(std::move(got.data));
            }
        }(state_),
        asio::detached);
}

KioskClient::~KioskClient() {
    // The pending read can end only when the io_context runs again; until then the reader's own
    // share keeps the state.
    if (!state_->end) state_->link->drop();
}

void KioskClient::ping() {
    // Taken before the ping goes out, so that an earlier pong does not count as the answer.
    const std::size_t before = state_->pongs;
    bool written = false;
    state_->link->stream().async_ping({}, [&written](boost::system::error_code) { written = true; });
    run_until([&] { return written; }, "ping written");
    run_until([&] { return state_->pongs > before || state_->end; }, "pong");
    if (state_->pongs == before) throw std::runtime_error("the link ended before the pong");
}

void KioskClient::close() {
    bool done = false;
    state_->link->stream().async_close(websocket::close_code::normal,
                                       [&done](boost::system::error_code) { done = true; });
    // The close call and the reader finish separately; waiting for both means that end is set when
    // this returns.
    run_until([&] { return done && state_->end; }, "close");
}

void KioskClient::drop() {
    state_->link->drop();
    run_until([&] { return state_->end.has_value(); }, "drop");
}

std::optional<std::string> KioskClient::next_text() {
    run_until([&] { return !state_->inbox.empty() || state_->end; }, "a message");
    // Messages received before the end are still handed out; nullopt comes only once the inbox is
    // empty and the link has ended.
    if (state_->inbox.empty()) return std::nullopt;
    std::string text = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    return text;
}

proto::DeviceDown KioskClient::next() {
    auto text = next_text();
    if (!text) throw std::runtime_error("the link ended where a DeviceDown was expected");
    return decode_down(*text);
}

boost::system::error_code KioskClient::wait_end() {
    run_until([&] { return state_->end.has_value(); }, "the end of the link");
    return *state_->end;
}

// Neither this nor unread runs the io_context, so both show what earlier waits took in and not
// what has arrived since.
bool KioskClient::ended() const { return state_->end.has_value(); }
std::size_t KioskClient::unread() const { return state_->inbox.size(); }

proto::DeviceDown KioskClient::handshake() {
    send_hello();
    send_proof(expect_challenge());
    // The answer is returned whatever its kind, so a test can also look at one that is no welcome.
    return next();
}

proto::DeviceDownWelcome KioskClient::welcome() {
    auto answer = handshake();
    if (auto* w = std::get_if<proto::DeviceDownWelcome>(&answer)) return *w;
    throw std::runtime_error("no welcome: " + json::encode(answer));
}

void KioskClient::run_until(const std::function<bool()>& done, std::string_view what) {
    run_io_until(io_, done, identity_.id().str(), what);
}

void KioskClient::write(std::string data, bool text) {
    auto ec = await_on(io_, state_->link->write(std::move(data), text), identity_.id().str(), "write");
    if (ec) throw std::runtime_error("write failed: " + ec.message());
}

// ---- a kiosk without a reader ----

struct PlainKiosk::State {
    explicit State(asio::io_context& io) : link(std::make_shared<Link>(io.get_executor())) {}
    std::shared_ptr<Link> link;
};

PlainKiosk::PlainKiosk(asio::io_context& io, const asio::ip::tcp::endpoint& server, KioskIdentity identity)
    : io_(io), identity_(std::move(identity)), state_(std::make_shared<State>(io)) {
    open_link(io_, *state_->link, server, "/v1/device", identity_.id().str());
}

PlainKiosk::~PlainKiosk() = default;

proto::DeviceDownWelcome PlainKiosk::welcome() {
    send(proto::DeviceUp{identity_.hello()});
    auto challenge = next_as<proto::DeviceDownChallenge>();
    send(identity_.proof(challenge.nonce));
    auto welcome = next_as<proto::DeviceDownWelcome>();
    // The target that follows the welcome is read and thrown away, so the next read gets what
    // comes after it.
    next_as<proto::DeviceDownTarget>();
    return welcome;
}

void PlainKiosk::send_close_frame_only() {
    // A whole client frame by hand: 0x88 is a final close frame, 0x82 a masked payload of 2 bytes,
    // then the mask 1, 2, 3, 4. The payload is 0x03E8, close code 1000, each byte XORed with its
    // mask byte.
    const unsigned char frame[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2};
    // Written below the websocket stream, which therefore does not know that a close was sent and
    // neither waits for the reply nor shuts the connection.
    asio::write(state_->link->stream().next_layer().next_layer(), asio::buffer(frame));
}

bool PlainKiosk::connection_open() const { return state_->link->stream().next_layer().next_layer().is_open(); }

void PlainKiosk::send(const proto::DeviceUp& message) {
    auto ec = await_on(io_, state_->link->write(json::encode(message), true), identity_.id().str(), "write");
    if (ec) throw std::runtime_error("write failed: " + ec.message());
}

proto::DeviceDown PlainKiosk::next() {
    // Beast answers the server's pings only inside a read, so between these calls they go
    // unanswered.
    auto got = await_on(io_, state_->link->read(), identity_.id().str(), "a message");
    if (got.ec) throw std::runtime_error("the link ended: " + got.ec.message());
    return decode_down(got.data);
}

}  // namespace hv::testing
