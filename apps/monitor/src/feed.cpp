/*
 * Runs the monitor's network side on one thread: a loop polls the fleet, pauses, carries out at
 * most one window command, then polls again at once. Commands arrive through one channel and
 * outcomes go back as events through another; a fleet snapshot crosses as a shared pointer to
 * const data, so both threads can read it. One operator connection is kept from round to round and
 * dropped after a failed use, and the next use opens another with the stored ticket. Media
 * commands run beside the loop, each on its own connection. The loop ends once the window has let
 * go of either channel, noticed at the next push or pause.
 */
#include "hv/monitor/feed.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/client/session.hpp"
#include "hv/json/codec.hpp"
#include "hv/overloaded.hpp"
#include "hv/wipe.hpp"

namespace hv::monitor {
namespace {

namespace asio = boost::asio;
using client::OperatorConnection;
using Path = std::shared_ptr<const std::filesystem::path>;

// What the window shows of an error: its outermost message.
std::string display(const Error& e) { return e.chain().empty() ? std::string() : e.chain().front(); }

// Takes only what a connection needs; the pause between polls stays with run_feed.
client::ClientOptions client_options(const FeedOptions& o) {
    client::ClientOptions c;
    c.waits = o.waits;
    c.clock = o.clock;
    return c;
}

// An unset clock means the real one. The result is a reference, so a clock given in the options
// has to outlive the pauses that wait on it.
async::SteadyClock& clock_of(const FeedOptions& o) { return o.clock ? *o.clock : async::SteadyClock::real(); }

// Turns the parser's own error into the general Error, so callers can pass it up with the errors
// of the connection.
Result<proto::KioskId> kiosk_of(const std::string& text) {
    auto id = proto::kiosk_id_from_str(text);
    if (!id) return fail(id.error().to_error());
    return std::move(*id);
}

Result<proto::Fingerprint> code_of(const std::string& text) {
    auto code = proto::confirmation_code_from_str(text);
    if (!code) return fail(code.error().to_error());
    return std::move(*code);
}

// The window sends texts from the snapshot; they are checked here once more, so a text that
// is no kiosk ID never reaches the server.
Result<proto::OperatorRequest> operator_request(const FeedRequest& request) {
    // Each branch stops at its first text that does not parse. send calls this before it asks for
    // a connection, so a malformed request costs no network traffic.
    return std::visit(
        Overloaded{
            [](const FeedRequest::Approve& r) -> Result<proto::OperatorRequest> {
                auto id = HV_TRY(kiosk_of(r.kiosk_id));
                auto code = HV_TRY(code_of(r.fingerprint));
                return proto::OperatorRequest(proto::OperatorRequestApprove{std::move(id), std::move(code)});
            },
            [](const FeedRequest::Reject& r) -> Result<proto::OperatorRequest> {
                auto id = HV_TRY(kiosk_of(r.kiosk_id));
                auto code = HV_TRY(code_of(r.fingerprint));
                return proto::OperatorRequest(proto::OperatorRequestReject{std::move(id), std::move(code)});
            },
            [](const FeedRequest::SetTarget& r) -> Result<proto::OperatorRequest> {
                // No text means no target: the empty optional goes out as it is, and only a text
                // that was given is parsed.
                std::optional<proto::ReleaseVersion> app;
                if (r.app) {
                    auto version = proto::release_version_from_str(*r.app);
                    if (!version) return fail(version.error().to_error());
                    app = std::move(*version);
                }
                return proto::OperatorRequest(proto::OperatorRequestSetTarget{r.channel, std::move(app)});
            },
            [](const FeedRequest::SetChannel& r) -> Result<proto::OperatorRequest> {
                auto id = HV_TRY(kiosk_of(r.kiosk_id));
                return proto::OperatorRequest(proto::OperatorRequestSetChannel{std::move(id), r.channel});
            },
        },
        request.value);
}

// Reduces an Error to the one message the window shows. A success keeps its optional, so a command
// that worked without output stays distinct from one that failed.
CommandResult command_result(Result<std::optional<std::string>> output) {
    if (!output) return std::unexpected(display(output.error()));
    return std::move(*output);
}

// A device command on the connection, as the loop and the media tasks send it.
asio::awaitable<Result<std::optional<std::string>>> send_device_command(OperatorConnection& c,
                                                                        const std::string& kiosk_id,
                                                                        proto::DeviceCommand command) {
    // The ID is checked before anything is sent. The connection and the ID text are held by
    // reference across the awaits, so the caller must keep both alive until this finishes, as both
    // callers do by awaiting it directly.
    HV_CO_TRY(id, kiosk_of(kiosk_id));
    auto output = co_await client::send_command(c, std::move(*id), std::move(command));
    co_return output;
}

// What ended the pause: the time, a command, or the window's end of the queue.
struct Woken {
    // With this empty and closed false, the time simply ran out.
    std::optional<FeedCommand> command;
    bool closed = false;
};

// Races a sleep against a receive on the command channel; the first to finish cancels the other,
// and both have completed before the result is read. A command therefore cuts the pause short.
asio::awaitable<Woken> pause(CommandReceiver& commands, async::SteadyClock& clock,
                             std::chrono::steady_clock::duration length) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    auto ex = co_await asio::this_coro::executor;
    const auto until = clock.now() + length;
    // The receive is bound to this loop: without an executor of its own it would complete on
    // Asio's system thread pool.
    auto [order, sleep_error, ec, value] =
        co_await make_parallel_group(asio::co_spawn(ex, clock.sleep_until(until), asio::deferred),
                                     commands.async_receive(asio::bind_executor(ex, asio::deferred)))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // A command handed over while the sleep won is still taken: the channel gave it away.
    if (value) co_return Woken{std::move(value), false};
    // order[0] is 1 when the receive finished first; without a value or an error that is the
    // closed queue. The error alone could not decide it, since a receive cancelled by the sleep
    // also ends without a value.
    if (order[0] == 1 && !ec) co_return Woken{std::nullopt, true};
    co_return Woken{};
}

// What the loop keeps between rounds. run_feed awaits one method at a time on one thread, so the
// members need no lock; a media task gets copies and a cloned sender instead of a reference to
// this object.
class Feed {
public:
    Feed(std::string server, std::string label, Path store, EventSender events, FeedOptions options)
        : server_(std::move(server)),
          label_(std::move(label)),
          store_(std::move(store)),
          events_(std::move(events)),
          client_(client_options(options)) {}

    // One poll and its event; false once the window's end of the events is gone.
    asio::awaitable<bool> cycle() {
        // Only a starting value: both branches below replace it.
        Result<proto::FleetSnapshot> fleet = fail(Error());
        auto c = co_await ensure_connected(slot_, server_, label_, *store_, client_);
        if (c)
            fleet = co_await client::request_fleet(**c);
        else
            fleet = fail(std::move(c.error()));
        // Read and cleared on every poll, so it colours only the one right after a login. If that
        // poll fails the window gets LoginFailed; if the following one fails too, it gets
        // NeedsLogin or a disconnected status like any other.
        const bool after_login = std::exchange(login_pending_, false);
        if (fleet) co_return events_.push(FeedEvent::Fleet{handover_.hand_over(std::move(*fleet))});
        // A connection whose request failed is not used again; the next ensure_connected opens a
        // new one.
        slot_.reset();
        // A login ends in a Fleet or a LoginFailed, never in a NeedsLogin the login form would
        // take for the one it already shows.
        if (after_login) co_return events_.push(FeedEvent::LoginFailed{display(fleet.error())});
        // Only an error that calls for a login asks for the form. Any other failure is reported as
        // a lost link, and the loop tries again after the next pause.
        if (client::is_login_required(fleet.error())) co_return events_.push(FeedEvent::NeedsLogin{});
        co_return events_.push(FeedEvent::Status{ConnectionStatus::disconnected(display(fleet.error()))});
    }

    // False once the window's end of the events is gone.
    asio::awaitable<bool> carry_out(FeedCommand command) {
        // Requests and device commands are awaited here, so no poll runs meanwhile; a media
        // command is only started. The references below point into the by-value parameter, which
        // lives in this coroutine's frame until it ends.
        auto& value = command.value;
        if (auto* login = std::get_if<FeedCommand::Login>(&value)) co_return co_await log_in(*login);
        if (std::holds_alternative<FeedCommand::Logout>(value)) {
            // Logging out sends no event of its own. run_feed polls straight afterwards, and that
            // poll tells the window where it stands.
            co_await log_out();
            co_return true;
        }
        if (auto* request = std::get_if<FeedCommand::Request>(&value)) co_return co_await send(*request);
        if (auto* device = std::get_if<FeedCommand::Device>(&value)) co_return co_await send(*device);
        // The last alternative is taken without a test: a new kind of command without a branch
        // above would throw std::bad_variant_access here.
        auto& media = std::get<FeedCommand::Media>(value);
        auto ex = co_await asio::this_coro::executor;
        // The task outlives this call and the command, so everything it needs is copied or moved
        // in, with its own clone of the event sender. Being detached, it cannot report through a
        // return value; its answer is a MediaDone event.
        asio::co_spawn(ex, run_media_command(server_, label_, store_, events_.clone(), std::move(media), client_),
                       asio::detached);
        co_return true;
    }

private:
    // A success sends no event: the poll that follows does, which proves the new connection with a
    // real request first. A failed login leaves the connection in slot_ as it was.
    asio::awaitable<bool> log_in(FeedCommand::Login& login) {
        auto c = co_await client::login_with_password(server_, label_, std::move(login.password), *store_, client_);
        // Moving a short string copies its characters and may leave them in the source, so the
        // source is wiped at once rather than when the command is destroyed.
        wipe(login.password);
        if (!c) co_return events_.push(FeedEvent::LoginFailed{display(c.error())});
        slot_.reset();
        slot_.emplace(std::move(*c));
        login_pending_ = true;
        co_return true;
    }

    // Ends the session on the server too, with the stored ticket when no connection is open,
    // as `hvk logout` does: a ticket only forgotten here would stay valid on the server for
    // its whole life. Every failure is dropped.
    asio::awaitable<void> log_out() {
        // Moving from an optional leaves it engaged around a moved-from value. Without the reset,
        // ensure_connected would later hand out that emptied connection.
        std::optional<OperatorConnection> c = std::move(slot_);
        slot_.reset();
        if (!c) {
            auto opened = co_await client::connect_with_ticket(server_, label_, *store_, client_);
            if (opened) c.emplace(std::move(*opened));
        }
        // Still empty when no connection could be opened; then only the local ticket goes. The
        // ticket is removed last because opening a connection above needs it in the store.
        if (c) {
            proto::OperatorRequest logout = proto::OperatorRequestLogout{};
            auto done = co_await client::request_done(*c, std::move(logout));
            (void)done;
        }
        (void)client::remove_ticket(*store_, server_);
    }

    asio::awaitable<bool> send(const FeedCommand::Request& request) {
        // The outcome of all three steps, checking the texts, connecting and sending, meets here,
        // so the window gets exactly one RequestDone per request whichever step failed.
        Status done;
        auto operation = operator_request(request.request);
        if (!operation) {
            done = fail(std::move(operation.error()));
        } else {
            auto c = co_await ensure_connected(slot_, server_, label_, *store_, client_);
            if (c)
                done = co_await client::request_done(**c, std::move(*operation));
            else
                done = fail(std::move(c.error()));
        }
        std::optional<std::string> error;
        if (!done) {
            // Any failure drops the connection, one from checking the texts included; the poll
            // that follows opens a new one.
            slot_.reset();
            error = display(done.error());
        }
        co_return events_.push(FeedEvent::RequestDone{request.request, std::move(error)});
    }

    // The command is passed on as a copy, because the event returns it with the kiosk ID for the
    // window to match the answer to what it asked.
    asio::awaitable<bool> send(const FeedCommand::Device& device) {
        Result<std::optional<std::string>> output = fail(Error());
        auto c = co_await ensure_connected(slot_, server_, label_, *store_, client_);
        if (c)
            output = co_await send_device_command(**c, device.kiosk_id, device.command);
        else
            output = fail(std::move(c.error()));
        // Has to be read before the output is moved into the event.
        if (!output) slot_.reset();
        co_return events_.push(
            FeedEvent::DeviceDone{device.command, device.kiosk_id, command_result(std::move(output))});
    }

    std::string server_;
    std::string label_;
    Path store_;
    EventSender events_;
    client::ClientOptions client_;
    // Empty before the first connection, after a failed use and after a logout; ensure_connected
    // fills it.
    std::optional<OperatorConnection> slot_;
    // Compares each snapshot with the one before, so it must see them in the order they arrive.
    SnapshotHandover handover_;
    // Set by a login that succeeded, until the next poll has answered for it.
    bool login_pending_ = false;
};

// Debug forms.

std::string channel_name(proto::Channel c) { return std::string(proto::channel_text(c)); }

// The JSON form escapes quotes and control characters, so a text from outside stays on one line
// and its ends stay visible.
std::string quoted(const std::string& text) { return json::encode(text); }

std::string optional_text(const std::optional<std::string>& text) { return text ? quoted(*text) : "None"; }

// A success without output reads Ok(None), one with the output done reads Ok("done"), and a
// failure reads Err("...") with its message.
std::string result_text(const CommandResult& result) {
    if (!result) return "Err(" + quoted(result.error()) + ")";
    return "Ok(" + optional_text(*result) + ")";
}

// Snapshots handed over.

// Orders are drawn from one count for the whole process, so snapshots of two network threads,
// or one made by hand, never share one by chance.
std::atomic<std::uint64_t> next_order{1};

// Relaxed order is enough: only the uniqueness of the number matters, and no other data is
// published through it. Counting starts at 1, apart from the 0 that FleetRows and PatchRows start
// with.
std::uint64_t new_order() { return next_order.fetch_add(1, std::memory_order_relaxed); }

// Compares position by position, so the same kiosks in another order count as different: A, B
// against B, A is false. Rows are held as positions in the device list, and equal lists keep those
// positions meaningful.
bool same_kiosks(const proto::FleetSnapshot& a, const proto::FleetSnapshot& b) {
    if (a.devices.size() != b.devices.size()) return false;
    for (std::size_t i = 0; i < a.devices.size(); ++i)
        if (a.devices[i].kiosk_id != b.devices[i].kiosk_id) return false;
    return true;
}

}  // namespace

// For a snapshot that did not come through a SnapshotHandover: it always takes a new order, even
// when its kiosks match an earlier one.
HeldSnapshot::HeldSnapshot(proto::FleetSnapshot snapshot)
    : HeldSnapshot(std::make_shared<const proto::FleetSnapshot>(std::move(snapshot)), new_order()) {}

// Counts once, as the snapshot is wrapped, so drawing a page reads finished numbers instead of
// walking the devices. A null snapshot leaves the counts at their initial values.
HeldSnapshot::HeldSnapshot(std::shared_ptr<const proto::FleetSnapshot> snapshot, std::uint64_t order)
    : shared_(std::move(snapshot)), order_(order) {
    if (!shared_) return;
    counts_ = client::count_online(*shared_);
    using client::PatchState;
    for (const auto& device : shared_->devices) {
        // Index 0 is the dev channel and 1 is any other.
        ReleaseCounts& c = releases_[device.channel == proto::Channel::Dev ? 0 : 1];
        ++c.total;
        // A device without a target adds to the total alone, so the parts may sum to less than it.
        // Three devices of one channel in the states Applied, Fetching and NoTarget give total 3,
        // applied 1 and moving 1.
        switch (client::patch_state(device)) {
            case PatchState::Applied: ++c.applied; break;
            case PatchState::Ready: ++c.ready; break;
            case PatchState::Fetching:
            case PatchState::Applying:
            case PatchState::Checking: ++c.moving; break;
            case PatchState::FetchFailed:
            case PatchState::RolledBack: ++c.attention; break;
            case PatchState::Unknown: ++c.offline; break;
            case PatchState::NoTarget: break;
        }
    }
}

// Equality is about contents, so the order numbers are left out. A null snapshot equals only
// another null one, and a shared pointer spares the comparison of every device.
bool operator==(const HeldSnapshot& a, const HeldSnapshot& b) {
    if (!a.shared_ || !b.shared_) return a.shared_ == b.shared_;
    return a.shared_ == b.shared_ || *a.shared_ == *b.shared_;
}

HeldSnapshot SnapshotHandover::hand_over(proto::FleetSnapshot next) {
    // Must come first: it changes the snapshot, which is const once wrapped below.
    reports_.share(next);
    // The order is kept while the list of kiosks stays the same, whatever else changed in the
    // devices. If polls bring A, B, then A, B, then A, B, C, the first two might both carry 7 and
    // the third gets a new number.
    const std::uint64_t order = last_ && same_kiosks(*last_, next) ? last_.order() : new_order();
    HeldSnapshot held(std::make_shared<const proto::FleetSnapshot>(std::move(next)), order);
    // The window let the one before the last go when the last reached it, a poll ago: dropping
    // it here frees it on this thread.
    older_ = std::exchange(last_, held).shared();
    return held;
}

// Lets a report equal to the last poll's use the object already held, so an unchanged report is
// stored once across snapshots. Matching is by position: after A, B, a poll with C, A, B reuses
// nothing, and the poll after that can match again.
void ReportReuse::share(proto::FleetSnapshot& next) {
    std::vector<std::pair<proto::KioskId, proto::SharedReport>> kept;
    kept.reserve(next.devices.size());
    for (std::size_t i = 0; i < next.devices.size(); ++i) {
        proto::DeviceView& d = next.devices[i];
        // The bound is tested before last_ is indexed, since the list may have grown, and the
        // kiosk before the report, so a report is never taken over from another device.
        if (d.report && i < last_.size() && last_[i].first == d.kiosk_id && last_[i].second == d.report->value)
            d.report->value = last_[i].second;
        // Runs after the exchange above, so the same object is carried on from poll to poll. A
        // device without a report still gets an entry, which keeps index i in step with the
        // devices.
        kept.emplace_back(d.kiosk_id, d.report ? d.report->value : proto::SharedReport{});
    }
    // Replacing the whole list also lets go of reports whose device has left or whose content has
    // changed.
    last_ = std::move(kept);
}

FeedCommand::Login::Login(Login&& other) noexcept : password(std::move(other.password)) { wipe(other.password); }

// The old password is wiped before the assignment can free or reuse its buffer. The self test
// matters: without it, assigning an object to itself would wipe the password it should keep.
FeedCommand::Login& FeedCommand::Login::operator=(Login&& other) noexcept {
    if (this != &other) {
        wipe(password);
        password = std::move(other.password);
        wipe(other.password);
    }
    return *this;
}

// Also covers a login that is destroyed without being carried out.
FeedCommand::Login::~Login() { wipe(password); }

std::string debug_text(const FeedRequest& request) {
    return std::visit(Overloaded{
                          [](const FeedRequest::Approve& r) {
                              return fmt::format("Approve {{ kiosk_id: {}, fingerprint: {} }}", quoted(r.kiosk_id),
                                                 quoted(r.fingerprint));
                          },
                          [](const FeedRequest::Reject& r) {
                              return fmt::format("Reject {{ kiosk_id: {}, fingerprint: {} }}", quoted(r.kiosk_id),
                                                 quoted(r.fingerprint));
                          },
                          [](const FeedRequest::SetTarget& r) {
                              return fmt::format("SetTarget {{ channel: {}, app: {} }}", channel_name(r.channel),
                                                 optional_text(r.app));
                          },
                          [](const FeedRequest::SetChannel& r) {
                              return fmt::format("SetChannel {{ kiosk_id: {}, channel: {} }}", quoted(r.kiosk_id),
                                                 channel_name(r.channel));
                          },
                      },
                      request.value);
}

// The Login branch reads nothing of its argument, so the password cannot reach a log through this
// text.
std::string debug_text(const FeedCommand& command) {
    return std::visit(Overloaded{
                          [](const FeedCommand::Login&) { return std::string("Login { password: … }"); },
                          [](const FeedCommand::Logout&) { return std::string("Logout"); },
                          [](const FeedCommand::Request& r) { return "Request(" + debug_text(r.request) + ")"; },
                          [](const FeedCommand::Device& d) {
                              return fmt::format("Device {{ command: {}, kiosk_id: {} }}", json::encode(d.command),
                                                 quoted(d.kiosk_id));
                          },
                          [](const FeedCommand::Media& m) {
                              return fmt::format("Media {{ serial: {}, command: {}, kiosk_id: {} }}", m.serial,
                                                 json::encode(m.command), quoted(m.kiosk_id));
                          },
                      },
                      command.value);
}

std::string debug_text(const FeedEvent& event) {
    return std::visit(
        Overloaded{
            [](const FeedEvent::Fleet& f) {
                // A Fleet event may hold no snapshot, so this is tested before the fields are
                // read. Only the time and the sizes are printed, which keeps the line short for a
                // large fleet.
                if (!f.snapshot) return std::string("Fleet { None }");
                return fmt::format("Fleet {{ at: {}, devices: {}, pending: {} }}", f.snapshot->at,
                                   f.snapshot->devices.size(), f.snapshot->pending.size());
            },
            [](const FeedEvent::Status& s) {
                // Indexed by the state's numeric value: the names must stay in the order of
                // ConnectionStatus::State, with one for each value.
                static constexpr const char* names[] = {"Connecting", "Connected", "Disconnected", "NeedsLogin"};
                std::string text = fmt::format("Status({}", names[static_cast<int>(s.status.state)]);
                if (s.status.state == ConnectionStatus::State::Disconnected) text += " " + quoted(s.status.reason);
                return text + ")";
            },
            [](const FeedEvent::NeedsLogin&) { return std::string("NeedsLogin"); },
            [](const FeedEvent::LoginFailed& l) { return "LoginFailed(" + quoted(l.message) + ")"; },
            [](const FeedEvent::RequestDone& r) {
                return fmt::format("RequestDone {{ request: {}, error: {} }}", debug_text(r.request),
                                   optional_text(r.error));
            },
            [](const FeedEvent::DeviceDone& d) {
                return fmt::format("DeviceDone {{ command: {}, kiosk_id: {}, result: {} }}", json::encode(d.command),
                                   quoted(d.kiosk_id), result_text(d.result));
            },
            [](const FeedEvent::MediaDone& m) {
                return fmt::format("MediaDone {{ serial: {}, command: {}, kiosk_id: {}, result: {} }}", m.serial,
                                   json::encode(m.command), quoted(m.kiosk_id), result_text(m.result));
            },
        },
        event.value);
}

std::ostream& operator<<(std::ostream& os, const FeedRequest& request) { return os << debug_text(request); }
std::ostream& operator<<(std::ostream& os, const FeedCommand& command) { return os << debug_text(command); }
std::ostream& operator<<(std::ostream& os, const FeedEvent& event) { return os << debug_text(event); }

// Returns a pointer into the slot, valid until the slot is reset or refilled. An open connection
// is returned untested; a dead one shows as a failure of the next request, after which the caller
// resets the slot. A failed connect leaves the slot empty.
asio::awaitable<Result<OperatorConnection*>> ensure_connected(std::optional<OperatorConnection>& slot,
                                                              const std::string& server,
                                                              const std::string& client_label,
                                                              const std::filesystem::path& store,
                                                              const client::ClientOptions& options) {
    if (slot) co_return &*slot;
    HV_CO_TRY(c, co_await client::connect_with_ticket(server, client_label, store, options));
    slot.emplace(std::move(*c));
    co_return &*slot;
}

// Takes its arguments by value because it runs detached, after its caller has moved on. Several
// may run at once, and the serial returned in the event tells their answers apart. A failure here
// leaves the loop's own connection alone.
asio::awaitable<void> run_media_command(std::string server, std::string client_label, Path store, EventSender events,
                                        FeedCommand::Media media, client::ClientOptions options) {
    // Copied rather than moved: the event at the end returns the command as well.
    proto::DeviceCommand command = proto::DeviceCommandMedia{media.command};
    Result<std::optional<std::string>> output = fail(Error());
    auto c = co_await client::connect_with_ticket(server, client_label, *store, options);
    if (c)
        output = co_await send_device_command(*c, media.kiosk_id, std::move(command));
    else
        output = fail(std::move(c.error()));
    // This connection serves this one command; it closes before the answer goes out.
    if (c) {
        // Moved into a local whose scope ends here; left in c, the connection would stay open
        // until the coroutine ends, past the push below.
        auto done = std::move(*c);
    }
    (void)events.push(FeedEvent::MediaDone{media.serial, std::move(media.command), std::move(media.kiosk_id),
                                           command_result(std::move(output))});
}

// Polls before the first pause, so the window hears something at once. With a pause of 5 s, a
// command 2 s in is carried out then and followed by a poll, without waiting the other 3 s. Two
// queued commands run one per round with a poll between them.
asio::awaitable<void> run_feed(std::string server, std::string client_label, Path store, EventSender events,
                               CommandReceiver commands, FeedOptions options) {
    Feed feed(std::move(server), std::move(client_label), std::move(store), std::move(events), options);
    for (;;) {
        if (!co_await feed.cycle()) co_return;
        auto woken = co_await pause(commands, clock_of(options), options.pause);
        if (woken.closed) co_return;
        if (woken.command && !co_await feed.carry_out(std::move(*woken.command))) co_return;
    }
}

// The thread's whole life: it finds the ticket store, runs the loop and takes it down. Its
// arguments are owned here, so an early return also closes this side of both channels.
void feed_thread(std::string server, std::string client_label, EventSender events, CommandReceiver commands,
                 FeedOptions options) {
    auto path = client::sessions_path();
    if (!path) {
        (void)events.push(FeedEvent::Status{ConnectionStatus::disconnected(display(path.error()))});
        return;
    }
    // Shared, so that a media task holds the path itself and does not depend on the Feed that
    // started it.
    auto store = std::make_shared<const std::filesystem::path>(std::move(*path));
    // An optional, so the loop can be destroyed at a chosen point below, before a fault is raised
    // again.
    std::optional<asio::io_context> io;
    try {
        // The hint of 1 tells Asio that a single thread will run this context.
        io.emplace(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "네트워크 실행기를 만들지 못했습니다: %s\n", e.what());
        return;
    }
    // The completion handler writes this by reference, which holds because run() is called in this
    // same frame.
    std::exception_ptr fault;
    asio::co_spawn(*io,
                   run_feed(std::move(server), std::move(client_label), std::move(store), std::move(events),
                            std::move(commands), options),
                   [&](std::exception_ptr e) {
                       fault = e;
                       // Without the stop, run() would go on until the last media task had
                       // finished, though the main loop is over.
                       io->stop();
                   });
    io->run();
    // Media tasks still waiting go with the loop, unanswered.
    io.reset();
    // Raised again only after the loop and its tasks are destroyed. In a thread's top function, as
    // spawn_feed uses it, an exception that leaves here ends the process.
    if (fault) std::rethrow_exception(fault);
}

// Returns the window's two ends without a handle to join: letting them go is how the window stops
// the thread.
FeedEnds spawn_feed(std::string server, std::string client_label, FeedOptions options) {
    auto [events_tx, events_rx] = async::push_channel<FeedEvent>();
    auto [commands_tx, commands_rx] = async::push_channel<FeedCommand>();
    // std::thread throws std::system_error when no thread can be started. The channel ends are
    // moved into the call, so there would be no working feed to return.
    try {
        std::thread thread(feed_thread, std::move(server), std::move(client_label), std::move(events_tx),
                           std::move(commands_rx), options);
        ::pthread_setname_np(thread.native_handle(), std::string(feed_thread_name).c_str());
        // Comes after the naming, since a detached std::thread no longer has a handle to its
        // thread.
        thread.detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "네트워크 스레드를 시작하지 못했습니다: %s\n", e.what());
        std::abort();
    }
    return FeedEnds{std::move(commands_tx), std::move(events_rx)};
}

}  // namespace hv::monitor
