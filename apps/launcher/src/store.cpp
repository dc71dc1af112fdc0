/*
 * Turns a store setting into a folder or HTTP release store and downloads manifests and files from
 * it. Opening an HTTP store builds a client and an HttpSource, whose downloads all go through
 * download_to_sink. That call starts a network coroutine on the executor and blocks its own
 * thread, passing the body through a small bounded channel to the caller's sink. A StopFlag shared
 * by its copies ends a transfer from either side, and a watched setting lets the store in force be
 * replaced while others read it.
 */
#include "hv/launcher/store.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "hv/async/deadline.hpp"
#include "hv/launcher/version.hpp"
#include "hv/log.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace fs = std::filesystem;

constexpr hv::log::Target log("hv_launcher::store");

// Given to the client for each request and quoted in the error text, so the two stay in step.
constexpr int max_redirects = 5;
// 1 MiB. A manifest is gathered whole in memory, so this bounds what a store can make the launcher
// hold.
constexpr std::uint64_t manifest_limit = 1'048'576;
// With chunks of at most 64 KiB, a slow writer leaves at most 8 * 64 KiB = 512 KiB queued per
// transfer.
constexpr std::size_t chunk_capacity = 8;
// Beast reads at most 64 KiB at a time; a chunk holds one read.
constexpr std::size_t chunk_bytes = 64 * 1024;

// Changes only A to Z and ignores the locale, so a scheme compares the same on every machine.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The URL standard's path-segment percent-encode set: controls, space, non-ASCII and
// " # < > ? ` { } / %.
std::string encode_segment(std::string_view segment) {
    std::string out;
    // Bytes are taken as unsigned, so those of a multi-byte UTF-8 character land at 0x80 and above
    // and are each escaped: "a b" becomes "a%20b" and "é" becomes "%C3%A9". A "%" is escaped too,
    // so the input must be a raw name, not one already encoded.
    for (unsigned char c : segment) {
        const bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                            c == '`' || c == '{' || c == '}' || c == '/' || c == '%';
        if (escape)
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// ---- the chunk channel ----------------------------------------------------------------------

struct Message {
    // bytes is filled only for Chunk and error only for Failure. End and Failure are last
    // messages: the reader returns on either.
    enum Kind { Chunk, End, Failure };
    Kind kind = Chunk;
    std::string bytes;
    Error error;
};

// Bounded: the network side waits for room, the blocking writer waits for a message. Either
// side going away is seen by the other at once.
class ChunkChannel {
public:
    ChunkChannel() {
        auto [tx, rx] = async::watch<std::uint64_t>(0);
        room_tx_ = std::move(tx);
        room_rx_ = std::move(rx);
    }

    // False once the writer is gone (or the wait was cancelled): nothing was queued.
    asio::awaitable<bool> send(Message message) {
        // The seen mark is moved before the queue is checked. Were it moved after, a chunk taken
        // between the check and the wait would be marked as seen, and the sender could sleep
        // although there is room.
        for (;;) {
            room_rx_.latest();  // what comes after this counts as room made
            {
                std::lock_guard lock(mu_);
                // Checked under the same lock as the queue, so nothing is queued after
                // close_receiver has cleared it.
                if (receiver_gone_) co_return false;
                if (queue_.size() < chunk_capacity) {
                    queue_.push_back(std::move(message));
                    cv_.notify_one();
                    co_return true;
                }
            }
            // Waits with the mutex released, since the reader needs it to make room. Waking is
            // only a hint; the loop checks the queue again.
            auto [ec, value] = co_await room_rx_.async_changed();
            if (ec || !value) co_return false;
        }
    }
    // Messages already queued stay there, so a final End or Failure is still read after the sender
    // has gone.
    void close_sender() {
        std::lock_guard lock(mu_);
        sender_gone_ = true;
        cv_.notify_one();
    }

    // None once the network side is gone with nothing left.
    std::optional<Message> receive() {
        std::unique_lock lock(mu_);
        // The wait ends with an empty queue only when the sender is gone, so the check below
        // cannot mistake a slow network for the end.
        cv_.wait(lock, [&] { return !queue_.empty() || sender_gone_; });
        if (queue_.empty()) return std::nullopt;
        Message m = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Set after the item is out and the lock is released, so a sender woken by it finds both
        // the room and the mutex free.
        room_tx_.set(++taken_);
        return m;
    }
    // The count is raised although nothing was taken: that wakes a sender waiting on a full queue,
    // which then sees receiver_gone_ and gives up.
    void close_receiver() {
        {
            std::lock_guard lock(mu_);
            receiver_gone_ = true;
            queue_.clear();
        }
        room_tx_.set(++taken_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
    // Serves only to make each announcement a new value; the room itself is judged by the queue's
    // size. Atomic because it is raised outside the mutex.
    std::atomic<std::uint64_t> taken_ = 0;
    async::WatchSender<std::uint64_t> room_tx_;
    async::WatchReceiver<std::uint64_t> room_rx_;
};

// The network side's hold on the channel; its end, however the task ends (even one never
// started, whose frame the run time drops at shutdown), tells the writer.
struct SenderEnd {
    std::shared_ptr<ChunkChannel> channel;
    explicit SenderEnd(std::shared_ptr<ChunkChannel> c) : channel(std::move(c)) {}
    // Leaves the source with a null channel, so destroying a moved-from SenderEnd does not close
    // the channel while the coroutine still uses it.
    SenderEnd(SenderEnd&& other) noexcept : channel(std::move(other.channel)) {}
    SenderEnd(const SenderEnd&) = delete;
    ~SenderEnd() {
        if (channel) channel->close_sender();
    }
};

}  // namespace

namespace {

// ---- one transfer, network side ---------------------------------------------------------------

struct Transfer {
    std::string url;
    // Offset of the first byte wanted; 0 asks for the whole file.
    std::uint64_t from = 0;
    // Most bytes accepted in this transfer, counted from `from` and not from the start of the
    // file. too_big is the error text used when it is passed.
    std::uint64_t limit = 0;
    std::string too_big;
    std::shared_ptr<StoreClient> client;
    FetchSettings settings;
    StopFlag stop;
    std::shared_ptr<ChunkChannel> channel;
    // Raised by the stop: ends what the request waits on at once.
    std::shared_ptr<hv::http::AbortSignal> abort = std::make_shared<hv::http::AbortSignal>();
};

using Outcome = Status;

// Accepts visible ASCII, space and tab only, so a header with other bytes is refused before its
// text is compared.
bool printable_header(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 32 && u <= 126) || u == '\t';
    });
}

Error client_error(const FetchSettings& settings, ClientFailure failure, std::string message) {
    return Error(store_error_text(settings, ClientError{failure, std::move(message)}));
}

// The client's failure in the store's words; the client's own cause (its innermost text) follows.
Error store_failure(const Transfer& t, const Error& error) {
    using hv::http::Failure;
    // An error that carries no failure kind counts as Transport and so ends in the default case,
    // the "cut off while receiving" text.
    switch (hv::http::failure_of(error).value_or(Failure::Transport)) {
        case Failure::TooManyRedirects: return client_error(t.settings, ClientFailure::TooManyRedirects, error.root());
        case Failure::ConnectTimeout: return client_error(t.settings, ClientFailure::ConnectTimeout, error.root());
        case Failure::Connect: return client_error(t.settings, ClientFailure::Connect, error.root());
        case Failure::AnswerTimeout:
            return Error(fmt::format("보관소가 {}초 동안 답하지 않았다: {}", t.settings.idle_timeout.count(), t.url));
        case Failure::Aborted: return Error(fmt::format("받기를 그만두라는 말을 들었다: {}", t.url));
        default: return client_error(t.settings, ClientFailure::Other, error.root());
    }
}

// Asks for the file, checks the answer's status, range and announced length, then reads and queues
// the body piece by piece. Success means either that the body ended or that the reader has gone;
// in the second case nobody is left to be told.
asio::awaitable<Outcome> download_body(Transfer& t) {
    const FetchSettings& settings = t.settings;
    auto& clock = *settings.clock;
    hv::http::Request request;
    request.url = t.url;
    // With no Range header a plain 200 is a valid answer; with one, only 206 is accepted below.
    if (t.from > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", t.from)});
    request.answer_timeout = settings.idle_timeout;
    // The limit is the store's own, with its own text, counted below.
    request.body_cap = std::numeric_limits<std::uint64_t>::max();
    request.max_redirects = max_redirects;
    request.abort = t.abort;
    auto opened = co_await t.client->open(request);
    if (!opened) co_return fail(store_failure(t, opened.error()));
    hv::http::Answer& answer = **opened;

    const unsigned code = answer.status();
    if (code < 200 || code > 299)
        co_return fail(fmt::format("보관소가 HTTP {} 로 답했다: {}", hv::http::status_text(code), t.url));
    if (t.from > 0) {
        // A 200 here would carry the file from byte 0, and appending that to what the caller
        // already has would corrupt it. The error kind lets a caller tell this case from other
        // failures.
        if (code != 206)
            co_return fail(Error(fmt::format("보관소가 이어 받기를 받지 않았다: {}", t.url)).kind(RangeIgnored{}));
        // For from = 100 the header must start with "bytes 100-". The dash matters: without it
        // "bytes 1000-" would match too.
        auto range = answer.header("content-range");
        const std::string wanted = fmt::format("bytes {}-", t.from);
        if (!range || !printable_header(*range) || !range->starts_with(wanted))
            co_return fail(fmt::format("보관소가 달라고 한 자리({}바이트)가 아닌 곳부터 보냈다: {}", t.from, t.url));
    }
    // Refuses an oversized file before any of it is read. The header may be absent or wrong, so
    // the running total is checked again in the loop.
    if (auto length = answer.content_length(); length && *length > t.limit)
        co_return fail(fmt::format("{}. 받지 않았다: {}", t.too_big, t.url));

    std::uint64_t total = 0;
    // window_bytes and waited describe the current rate window and restart together; total runs
    // over the whole transfer.
    std::uint64_t window_bytes = 0;
    async::SteadyClock::duration waited{};
    while (!answer.done()) {
        std::string chunk(chunk_bytes, '\0');
        const std::span<char> into(chunk.data(), chunk.size());
        const auto started = clock.now();
        // Kept in a named variable because the coroutine reaches its captures through the lambda
        // object, which must outlive the read.
        auto read = [&]() -> asio::awaitable<Result<std::size_t>> { co_return co_await answer.read_some(into); };
        // The deadline starts afresh with each read, so it limits silence and not the length of
        // the transfer. On expiry the answer is closed to end the pending read. The outer result
        // tells of the deadline, the inner one of the read itself.
        auto r = co_await async::with_deadline(clock, started + settings.idle_timeout, read(), [&] { answer.close(); });
        if (!r)
            co_return fail(
                fmt::format("보관소가 {}초 동안 아무것도 보내지 않았다: {}", settings.idle_timeout.count(), t.url));
        if (!*r) {
            // A stop closes the connection, which shows up here as a read error; the flag is asked
            // first so that the message names the real cause.
            if (t.stop.is_set()) co_return fail(fmt::format("받기를 그만두라는 말을 들었다: {}", t.url));
            co_return fail(store_failure(t, r->error()));
        }
        const std::size_t got = **r;
        // Only time spent in the read counts. Waiting for the writer to make room happens in send,
        // so a slow disk is not blamed on the store.
        waited += clock.now() - started;
        window_bytes += got;
        total += got;
        if (total > t.limit) co_return fail(t.too_big);
        // An empty read is not the end, which done() decides; it only adds to the time waited.
        if (got == 0) continue;
        // Judged once enough waiting has built up. With min_rate 1024 and 20 s waited, 20,480
        // bytes are needed: 20,000 * 1000 is less than 1024 * 20,000, so that transfer fails.
        // Multiplying instead of dividing keeps fractions of a second in the sum.
        if (waited >= settings.rate_window) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
            if (window_bytes * 1000 < settings.min_rate * static_cast<std::uint64_t>(ms))
                co_return fail(
                    fmt::format("보관소에서 오는 것이 너무 느리다. {}초 동안 {}바이트가 왔다. 1초에 "
                                "{}바이트는 와야 한다: {}",
                                ms / 1000, window_bytes, settings.min_rate, t.url));
            waited = {};
            window_bytes = 0;
        }
        chunk.resize(got);
        // Named first (g++ 12 rule: hv/async/named_arguments.hpp).
        Message message{Message::Chunk, std::move(chunk), {}};
        if (!co_await t.channel->send(std::move(message))) co_return Outcome{};
    }
    co_return Outcome{};
}

// Runs beside the download and aborts its request when the flag is raised.
asio::awaitable<void> watch_stop(Transfer& t) {
    co_await t.stop.wait_set();
    // When the download ends first, the group cancels this wait. That is no stop, so the request
    // is left alone.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    // Not every read can be cancelled; a closed socket ends it for sure.
    t.abort->abort();
}

// Takes both arguments by value: the coroutine outlives the call that starts it, so its frame must
// own the transfer and the sender's end.
asio::awaitable<void> run_store_download(Transfer t, SenderEnd end) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    auto ex = co_await asio::this_coro::executor;
    Outcome outcome;
    auto body = [&]() -> asio::awaitable<void> { outcome = co_await download_body(t); };
    // Whichever finishes first cancels the other, but the group completes only after both have
    // ended, so their references to t and outcome stay valid.
    auto [order, body_error, stop_error] =
        co_await make_parallel_group(asio::co_spawn(ex, body(), asio::deferred),
                                     asio::co_spawn(ex, watch_stop(t), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Index 1 is the stop watcher. The flag is asked as well because an aborted download can
    // finish first, with an error that would hide the stop.
    if (order[0] == 1 || t.stop.is_set()) {
        outcome = fail(fmt::format("받기를 그만두라는 말을 들었다: {}", t.url));
    } else if (body_error) {
        // Ends the coroutine with no last message. The SenderEnd then closes the channel, and the
        // reader reports a task that stopped midway.
        std::rethrow_exception(body_error);
    }
    Message last = outcome ? Message{Message::End, {}, {}} : Message{Message::Failure, {}, std::move(outcome.error())};
    // Waits for room like any chunk, and does nothing if the reader has already left.
    co_await end.channel->send(std::move(last));
}

Status write_all(std::FILE* file, std::span<const char> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return fail(os_error(errno));
    return {};
}

}  // namespace

// ---- stores ---------------------------------------------------------------------------------

std::string store_text(const ReleaseStore& store) {
    if (const auto* folder = std::get_if<FolderStore>(&store)) return folder->path.string();
    return std::get<HttpStore>(store).url;
}

std::expected<ReleaseStore, std::string> parse_store(std::string_view text) {
    const std::string trimmed(trim_unicode_space(text));
    const auto sep = trimmed.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = lower_ascii(std::string_view(trimmed).substr(0, sep));
        if (scheme == "http" || scheme == "https") {
            auto parsed = urls::parse_uri(trimmed);
            if (!parsed) return std::unexpected("보관소 주소로 읽을 수 없다: " + parsed.error().message());
            if (parsed->host_type() == urls::host_type::none || parsed->encoded_host().empty())
                return std::unexpected(std::string("보관소 주소로 읽을 수 없다: empty host"));
            if (parsed->has_userinfo())
                return std::unexpected(
                    "보관소 주소에 사용자 이름이나 비밀번호를 넣을 수 없다. 런처는 보관소에 아무것도 증명하지 않는다");
            if (parsed->has_query() || parsed->has_fragment())
                return std::unexpected(
                    "보관소 주소에 `?` 나 `#` 을 붙일 수 없다. 이 주소 아래에 app/<버전>/… 을 이어 붙여 받는다");
            urls::url normal(*parsed);
            normal.set_scheme(scheme);
            return HttpStore{std::string(normal.buffer())};
        }
    }
    return FolderStore{fs::path(trimmed)};
}

// Every failure comes back as a reason to show, including that no store is set, so a missing store
// can be kept as the setting's value.
StoreChoice open_release_store(const std::optional<std::string>& value) {
    if (!value) return std::unexpected(std::string("이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)"));
    // Checked before parsing because the value may be raw bytes from the command line; the message
    // shows a lossy copy that can be printed.
    if (!is_utf8(*value))
        return std::unexpected("릴리스 보관소(--releases)를 쓸 수 없다. 글자로 읽을 수 없는 값이다: " +
                               utf8_lossy(*value));
    auto store = parse_store(*value);
    if (!store) return std::unexpected("릴리스 보관소(--releases)를 쓸 수 없다. " + store.error());
    return *store;
}

// Keeps the sender and a view together: replacing the store goes through the sender, and later
// reads of the view see the new choice.
std::shared_ptr<ReleaseStoreSetting> make_store_setting(StoreChoice initial) {
    auto [tx, rx] = async::watch<StoreChoice>(std::move(initial));
    return std::make_shared<ReleaseStoreSetting>(ReleaseStoreSetting{std::move(tx), std::move(rx)});
}

StoreChoice read_current_store(const ReleaseStoreSetting& setting) {
    // A copy of the view, so the caller's own "seen" mark is left alone.
    auto view = setting.view;
    return view.latest();
}

// ---- the stop flag --------------------------------------------------------------------------

struct StopFlag::State {
    // The flag holds the state; the watch only wakes those waiting on it. Copies of a StopFlag
    // share this state, so raising one raises all.
    std::atomic<bool> set = false;
    async::WatchSender<bool> tx;
    async::WatchReceiver<bool> rx;
};

StopFlag::StopFlag() : state_(std::make_shared<State>()) {
    auto [tx, rx] = async::watch<bool>(false);
    state_->tx = std::move(tx);
    state_->rx = std::move(rx);
}

bool StopFlag::is_set() const { return state_->set.load(); }

asio::awaitable<void> StopFlag::wait_set() const {
    // Each waiter has its own view, so one does not use up another's change. It is copied before
    // the flag is checked, so a change that comes after the check still wakes the wait.
    auto view = state_->rx;
    // Loops because setting the flag to false also counts as a change. It can also return with the
    // flag unset, when the wait is cancelled or fails.
    for (;;) {
        if (state_->set.load()) co_return;
        auto [ec, value] = co_await view.async_changed();
        if (ec || !value) co_return;
    }
}

bool set_stop_flag(StopFlag& flag, bool value) {
    // The flag changes before the watch is told, so a woken waiter already reads the new value.
    // The previous value is returned, which tells a caller whether it was the first to raise it.
    const bool before = flag.state_->set.exchange(value);
    flag.state_->tx.set(value);
    return before;
}

// ---- the client and the sources ---------------------------------------------------------------

std::string store_error_text(const FetchSettings& settings, const ClientError& error) {
    switch (error.failure) {
        case ClientFailure::TooManyRedirects:
            return fmt::format("보관소가 다른 주소로 넘기기를 {}번 넘게 했다: {}", max_redirects, error.message);
        case ClientFailure::ConnectTimeout:
            return fmt::format("보관소에 {}초 안에 연결하지 못했다: {}", settings.connect_timeout.count(),
                               error.message);
        case ClientFailure::Connect: return "보관소에 연결하지 못했다: " + error.message;
        case ClientFailure::Other: break;
    }
    return "보관소에서 받다가 끊겼다: " + error.message;
}

Result<std::shared_ptr<StoreClient>> build_store_client(asio::any_io_executor, const FetchSettings& settings) {
    hv::http::ClientSettings client;
    client.user_agent = fmt::format("{}/{}", program_name, program_version);
    client.connect_timeout = settings.connect_timeout;
    client.clock = settings.clock;
    client.roots = settings.roots;
    // The store is the operator's choice, on this machine, the LAN or outside.
    client.policy = hv::http::ConnectPolicy::any_address();
    return hv::http::Client::build(std::move(client));
}

std::string store_url(std::string_view base, std::initializer_list<std::string_view> segments,
                      std::string_view listed_path) {
    auto parsed = urls::parse_uri(base);
    if (!parsed) return std::string(base);
    urls::url out(*parsed);
    std::string path(out.encoded_path());
    // The base's path is already encoded and kept as it is; only the new parts are encoded. Dot
    // parts are dropped, so "../x" adds just "x" and cannot climb above the base.
    auto append = [&](std::string_view part) {
        if (part == "." || part == "..") return;
        if (path != "/") path += '/';
        path += encode_segment(part);
    };
    for (auto s : segments) append(s);
    if (!listed_path.empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto slash = listed_path.find('/', start);
            // For the last part the length is npos, which takes the rest of the text.
            append(listed_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    out.set_encoded_path(path);
    return std::string(out.buffer());
}

HttpSource::HttpSource(std::string base, FetchSettings settings, std::shared_ptr<StoreClient> client,
                       asio::any_io_executor executor, StopFlag stop)
    : base_(std::move(base)),
      settings_(std::move(settings)),
      client_(std::move(client)),
      executor_(std::move(executor)),
      stop_(std::move(stop)) {}

// Blocks until the transfer ends and runs the sink on the calling thread, so it must not occupy a
// thread the executor needs to make progress. Returns the number of bytes given to the sink,
// without `from`.
Result<std::uint64_t> HttpSource::download_to_sink(const std::string& url, std::uint64_t from, std::uint64_t limit,
                                                   const std::string& too_big, const Sink& sink) const {
    // Shared because the network task may outlive this call. The guard below closes the reading
    // side on every return, so a failed sink also ends the task's sending.
    auto channel = std::make_shared<ChunkChannel>();
    struct ReceiverEnd {
        ChunkChannel& c;
        ~ReceiverEnd() { c.close_receiver(); }
    } receiver_end{*channel};
    // A strand of its own keeps the download and its stop watcher from running at the same time,
    // even on an executor with several threads.
    asio::co_spawn(
        asio::make_strand(executor_),
        run_store_download(Transfer{url, from, limit, too_big, client_, settings_, stop_, channel}, SenderEnd(channel)),
        asio::detached);
    std::uint64_t count = 0;
    for (;;) {
        auto message = channel->receive();
        if (!message) return fail(fmt::format("받는 작업이 중간에 멈췄다. 런처가 꺼질 때 이렇게 된다: {}", url));
        // Checked for every message, so chunks still queued are not written after a stop, and even
        // a finished download counts as stopped.
        if (stop_.is_set()) return fail(fmt::format("받기를 그만두라는 말을 들었다: {}", url));
        switch (message->kind) {
            case Message::Chunk:
                // An error from the sink ends the download and is returned as it is.
                HV_TRY_VOID(sink(message->bytes));
                count += message->bytes.size();
                break;
            case Message::End: return count;
            case Message::Failure: return fail(std::move(message->error));
        }
    }
}

Result<std::string> HttpSource::fetch_manifest(std::string_view component, const proto::ReleaseVersion& version) const {
    return store_file_url(*this, component, version);
}

Status HttpSource::fetch_file(std::string_view component, const proto::ReleaseVersion& version,
                              const release::FileEntry& entry, const fs::path& destination) const {
    return fetch_release_file(*this, component, version, entry, destination);
}

// Returns the manifest's text, not its address. The text is not parsed here.
Result<std::string> store_file_url(const HttpSource& source, std::string_view component,
                                   const proto::ReleaseVersion& version) {
    const std::string url = store_url(source.base(), {component, version.str(), "manifest.json"});
    std::string text;
    HV_TRY(source.download_to_sink(url, 0, manifest_limit,
                                   fmt::format("목록이 한도({}바이트)보다 크다", manifest_limit),
                                   [&](std::span<const char> bytes) -> Status {
                                       text.append(bytes.data(), bytes.size());
                                       return {};
                                   }));
    return text;
}

// Downloads one listed file from its first byte, replacing whatever the destination held. On
// failure a partly written destination can remain.
Status fetch_release_file(const HttpSource& source, std::string_view component, const proto::ReleaseVersion& version,
                          const release::FileEntry& entry, const fs::path& destination) {
    const std::string url = store_url(source.base(), {component, version.str(), "files"}, entry.path);
    std::FILE* file = std::fopen(destination.c_str(), "wb");
    if (!file) return fail(os_error(errno).context(fmt::format("{} 를 만들지 못했다", destination.string())));
    struct Closer {
        // A reference to the pointer, so clearing it after the explicit fclose below keeps the
        // file from being closed twice.
        std::FILE*& f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } closer{file};
    // The listed size is the limit, so one byte more fails during the transfer; too few bytes are
    // found only after the end.
    auto received = source.download_to_sink(
        url, 0, entry.size, fmt::format("보관소의 파일이 목록에 적힌 크기({}바이트)보다 크다", entry.size),
        [&](std::span<const char> bytes) -> Status {
            if (auto w = write_all(file, bytes); !w)
                return fail(std::move(w.error()).context(fmt::format("{} 에 쓰지 못했다", destination.string())));
            return {};
        });
    if (!received) return fail(std::move(received.error()));
    // Closed by hand because fclose writes out the last buffered bytes, and a full disk may show
    // only then.
    const int closed = std::fclose(file);
    file = nullptr;
    if (closed != 0) return fail(os_error(errno).context(fmt::format("{} 에 쓰지 못했다", destination.string())));
    if (*received < entry.size)
        return fail(fmt::format("보관소의 파일이 목록에 적힌 크기({}바이트)보다 작다. {}바이트에서 끝났다: {}",
                                entry.size, *received, url));
    log.debug("파일을 받았다", {{"url", url}, {"bytes", *received}});
    return {};
}

// A folder store is read directly and uses neither the stop flag, the executor nor the settings;
// those matter only for HTTP.
Result<std::shared_ptr<const release::ReleaseSource>> open_fetcher(const ReleaseStore& store, const StopFlag& stop,
                                                                   asio::any_io_executor executor,
                                                                   const FetchSettings& settings) {
    if (const auto* folder = std::get_if<FolderStore>(&store))
        return std::make_shared<const release::FolderSource>(folder->path);
    auto client = build_store_client(executor, settings);
    if (!client) return fail(std::move(client.error()).context("보관소에서 받을 준비를 하지 못했다"));
    return std::make_shared<const HttpSource>(std::get<HttpStore>(store).url, settings, std::move(*client),
                                              std::move(executor), stop);
}

// Makes the same choice as open_fetcher, but hands back the folder or the HttpSource itself in
// place of the common source interface.
Result<MediaFetcher> open_media_fetcher(const ReleaseStore& store, const StopFlag& stop, asio::any_io_executor executor,
                                        const FetchSettings& settings) {
    if (const auto* folder = std::get_if<FolderStore>(&store)) return MediaFetcher{*folder};
    auto client = build_store_client(executor, settings);
    if (!client) return fail(std::move(client.error()).context("보관소에서 받을 준비를 하지 못했다"));
    return MediaFetcher{std::make_shared<const HttpSource>(std::get<HttpStore>(store).url, settings, std::move(*client),
                                                           std::move(executor), stop)};
}

}  // namespace hv::launcher
