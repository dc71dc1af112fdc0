#pragma once
// The monitor's network side. The window and the thread "hv-monitor-feed" share nothing but
// two unbounded queues: commands go in, events come out. The thread logs in with the stored
// ticket (or a typed password), sends a fresh fleet snapshot after every poll, carries out the
// window's requests and device commands between two polls, and runs each media command as a
// task of its own, so a slow kiosk never stops the polling. Dropping either window end stops
// the thread; the window learns the thread is gone when its sends fail and the events end.
//
// Every text an event carries is an error's outermost message, never its causes.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/client/connection.hpp"
#include "hv/client/rows.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"

namespace hv::monitor {

inline constexpr std::string_view feed_thread_name = "hv-monitor-feed";

// The window's view of the link. The network side reports only the disconnected form, with
// its reason; the window starts connecting and moves on with the events.
struct ConnectionStatus {
    enum class State : std::uint8_t { Connecting, Connected, Disconnected, NeedsLogin };
    State state = State::Connecting;
    std::string reason;  // Disconnected only

    static ConnectionStatus disconnected(std::string reason) { return {State::Disconnected, std::move(reason)}; }
    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// One operator request that the server answers with `done`.
struct FeedRequest {
    struct Approve {
        std::string kiosk_id;
        std::string fingerprint;
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    struct Reject {
        std::string kiosk_id;
        std::string fingerprint;
        friend bool operator==(const Reject&, const Reject&) = default;
    };
    // No version clears the channel's application target.
    struct SetTarget {
        proto::Channel channel{};
        std::optional<std::string> app;
        friend bool operator==(const SetTarget&, const SetTarget&) = default;
    };
    struct SetChannel {
        std::string kiosk_id;
        proto::Channel channel{};
        friend bool operator==(const SetChannel&, const SetChannel&) = default;
    };
    using Value = std::variant<Approve, Reject, SetTarget, SetChannel>;

    template <class V>
    requires std::is_constructible_v<Value, V&&> FeedRequest(V&& v) : value(std::forward<V>(v)) {}

    Value value;
    friend bool operator==(const FeedRequest&, const FeedRequest&) = default;
};

// One channel's kiosks by where they stand with its release, as the patch page counts them.
struct ReleaseCounts {
    std::size_t total = 0;
    std::size_t applied = 0;
    std::size_t ready = 0;
    std::size_t moving = 0;     // fetching, applying or being checked
    std::size_t attention = 0;  // not fetched, or rolled back
    std::size_t offline = 0;    // nothing to judge: off line or no release part
    friend bool operator==(const ReleaseCounts&, const ReleaseCounts&) = default;
};

// A fleet snapshot as the window holds it. It is replaced whole and never changed in place, so
// what formats from it later (the tables' rows, as the lists scroll) shares it instead of
// copying thousands of records on every redraw. Everything a redraw reads of all its devices
// is counted once, where it is made: the network thread makes it, so the window's thread only
// takes it over.
class HeldSnapshot {
public:
    HeldSnapshot() = default;
    // Counts `snapshot` on this thread; its order is one no other snapshot has. Not explicit:
    // an event is made of a plain snapshot.
    HeldSnapshot(proto::FleetSnapshot snapshot);
    HeldSnapshot(std::shared_ptr<const proto::FleetSnapshot> snapshot, std::uint64_t order);

    void reset() noexcept { *this = HeldSnapshot(); }
    bool has_value() const noexcept { return shared_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const proto::FleetSnapshot& operator*() const noexcept { return *shared_; }
    const proto::FleetSnapshot* operator->() const noexcept { return shared_.get(); }
    const std::shared_ptr<const proto::FleetSnapshot>& shared() const noexcept { return shared_; }

    client::FleetCount counts() const noexcept { return counts_; }
    // Devices whose release could not be fetched or was rolled back.
    std::size_t needs_attention() const noexcept { return releases_[0].attention + releases_[1].attention; }
    const ReleaseCounts& releases(proto::Channel channel) const noexcept {
        return releases_[channel == proto::Channel::Dev ? 0 : 1];
    }
    // Two snapshots of one order list the same kiosks in the same order; two of different
    // orders may still do so.
    std::uint64_t order() const noexcept { return order_; }

    // The snapshots' contents.
    friend bool operator==(const HeldSnapshot& a, const HeldSnapshot& b);

private:
    std::shared_ptr<const proto::FleetSnapshot> shared_;
    client::FleetCount counts_;
    std::array<ReleaseCounts, 2> releases_{};  // dev, prod
    std::uint64_t order_ = 0;
};

// The window's orders; each belongs to the network thread once sent.
struct FeedCommand {
    // The typed password. Every copy wipes its characters when it goes; no debug form shows it.
    struct Login {
        std::string password;

        explicit Login(std::string typed) : password(std::move(typed)) {}
        Login(const Login&) = default;
        Login(Login&& other) noexcept;
        Login& operator=(const Login&) = default;
        Login& operator=(Login&& other) noexcept;
        ~Login();
        friend bool operator==(const Login&, const Login&) = default;
    };
    struct Logout {
        friend bool operator==(const Logout&, const Logout&) = default;
    };
    struct Request {
        FeedRequest request;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Device {
        proto::DeviceCommand command;
        std::string kiosk_id;
        friend bool operator==(const Device&, const Device&) = default;
    };
    // `serial` is the window's number for this media request; it comes back in MediaDone.
    struct Media {
        std::uint64_t serial = 0;
        proto::MediaCommand command;
        std::string kiosk_id;
        friend bool operator==(const Media&, const Media&) = default;
    };
    using Value = std::variant<Login, Logout, Request, Device, Media>;

    template <class V>
    requires std::is_constructible_v<Value, V&&> FeedCommand(V&& v) : value(std::forward<V>(v)) {}

    Value value;
    friend bool operator==(const FeedCommand&, const FeedCommand&) = default;
};

// A device's answer: its output (none when it gave none), or the error's text.
using CommandResult = std::expected<std::optional<std::string>, std::string>;

// The network thread's reports. Each result carries back what its command carried.
struct FeedEvent {
    struct Fleet {
        HeldSnapshot snapshot;
        friend bool operator==(const Fleet&, const Fleet&) = default;
    };
    struct Status {
        ConnectionStatus status;
        friend bool operator==(const Status&, const Status&) = default;
    };
    // Repeated every cycle while there is no usable login.
    struct NeedsLogin {
        friend bool operator==(const NeedsLogin&, const NeedsLogin&) = default;
    };
    struct LoginFailed {
        std::string message;
        friend bool operator==(const LoginFailed&, const LoginFailed&) = default;
    };
    // No error: the server answered `done`.
    struct RequestDone {
        FeedRequest request;
        std::optional<std::string> error;
        friend bool operator==(const RequestDone&, const RequestDone&) = default;
    };
    struct DeviceDone {
        proto::DeviceCommand command;
        std::string kiosk_id;
        CommandResult result;
        friend bool operator==(const DeviceDone&, const DeviceDone&) = default;
    };
    struct MediaDone {
        std::uint64_t serial = 0;
        proto::MediaCommand command;
        std::string kiosk_id;
        CommandResult result;
        friend bool operator==(const MediaDone&, const MediaDone&) = default;
    };
    using Value = std::variant<Fleet, Status, NeedsLogin, LoginFailed, RequestDone, DeviceDone, MediaDone>;

    template <class V>
    requires std::is_constructible_v<Value, V&&> FeedEvent(V&& v) : value(std::forward<V>(v)) {}

    Value value;
    friend bool operator==(const FeedEvent&, const FeedEvent&) = default;
};

// Debug forms for logs and test output: the variant's name and its fields, a password as "…".
std::string debug_text(const FeedRequest& request);
std::string debug_text(const FeedCommand& command);
std::string debug_text(const FeedEvent& event);
std::ostream& operator<<(std::ostream& os, const FeedRequest& request);
std::ostream& operator<<(std::ostream& os, const FeedCommand& command);
std::ostream& operator<<(std::ostream& os, const FeedEvent& event);

using CommandSender = async::PushSender<FeedCommand>;
using CommandReceiver = async::PushReceiver<FeedCommand>;
using EventSender = async::PushSender<FeedEvent>;
using EventReceiver = async::PushReceiver<FeedEvent>;

// The pause between polls and the operator client's waits; shortened by tests.
struct FeedOptions {
    std::chrono::steady_clock::duration pause = std::chrono::seconds(2);
    client::Waits waits{};
    async::SteadyClock* clock = nullptr;  // the real one when none
};

// The reports of the last snapshot handed to the window. A report in a new snapshot that equals
// the one its kiosk had in the same place is swapped for that one, so the window, letting the
// older snapshot go, frees only the reports that changed: a few of thousands a poll, where
// freeing them all would take a frame's share of its thread.
class ReportReuse {
public:
    void share(proto::FleetSnapshot& next);

private:
    std::vector<std::pair<proto::KioskId, proto::SharedReport>> last_;
};

// The network thread's side of handing snapshots to the window: each goes with its reports
// shared (above), its counts taken and its kiosks' order compared with the last one's, so the
// window's thread only takes it over. The last two handed over are kept: the window lets one
// go when the next arrives, and thousands of records are then freed here, at the next hand-over,
// not on the window's thread.
class SnapshotHandover {
public:
    HeldSnapshot hand_over(proto::FleetSnapshot next);

private:
    ReportReuse reports_;
    std::shared_ptr<const proto::FleetSnapshot> older_;
    HeldSnapshot last_;
};

// The window's ends: it sends commands and receives events.
struct FeedEnds {
    CommandSender commands;
    EventReceiver events;
};

// Makes the queues and starts the detached thread "hv-monitor-feed"; returns at once. A thread
// that cannot be started is a program fault.
FeedEnds spawn_feed(std::string server, std::string client_label, FeedOptions options = {});

// The thread's body: finds the ticket store (else one Status and the end), then runs `run_feed`
// on a single-threaded io_context and drops every media task still waiting.
void feed_thread(std::string server, std::string client_label, EventSender events, CommandReceiver commands,
                 FeedOptions options);

// The loop: poll, one event, a pause that a command cuts short, the command, poll again.
// Ends when the commands queue is closed and empty or an event cannot be sent.
boost::asio::awaitable<void> run_feed(std::string server, std::string client_label,
                                      std::shared_ptr<const std::filesystem::path> store, EventSender events,
                                      CommandReceiver commands, FeedOptions options);

// One media command on a connection of its own; sends exactly one MediaDone unless dropped.
boost::asio::awaitable<void> run_media_command(std::string server, std::string client_label,
                                               std::shared_ptr<const std::filesystem::path> store, EventSender events,
                                               FeedCommand::Media media, client::ClientOptions options);

// The connection in `slot`, untested; otherwise a new one with the stored ticket, kept there.
boost::asio::awaitable<Result<client::OperatorConnection*>> ensure_connected(
    std::optional<client::OperatorConnection>& slot, const std::string& server, const std::string& client_label,
    const std::filesystem::path& store, const client::ClientOptions& options);

}  // namespace hv::monitor
