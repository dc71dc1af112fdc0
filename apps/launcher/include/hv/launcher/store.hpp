#pragma once
// The release store: a local folder or an http(s) base address from which the launcher fetches
// application releases and media. The store in force is one watched setting that start-up
// fills and a server move replaces; every fetching duty takes a copy when it needs one.
//
// An HTTP transfer is two halves: a blocking writer on a worker thread (`download_to_sink`),
// and the network side on the run time that feeds it through a channel of at most 8 messages,
// so a slow disk holds the network back and at most 8 chunks wait in memory. A stop flag ends
// either side at once, even while the store sends nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/crypto/tls.hpp"
#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/proto/identity.hpp"
#include "hv/release/folders.hpp"

namespace hv::launcher {

struct FolderStore {
    std::filesystem::path path;
    bool operator==(const FolderStore&) const = default;
};
// An absolute http or https address, without user, password, query or fragment; the scheme
// written in lower case.
struct HttpStore {
    std::string url;
    bool operator==(const HttpStore&) const = default;
};
using ReleaseStore = std::variant<FolderStore, HttpStore>;
// The folder path or the address, as logs show the store.
std::string store_text(const ReleaseStore& store);

// A store, or the text that says why there is none.
using StoreChoice = std::expected<ReleaseStore, std::string>;

// The address rules of --releases; the error text is the refusal without its lead-in.
std::expected<ReleaseStore, std::string> parse_store(std::string_view text);
// The --releases value (bytes as given, or none) as a store or the reason there is none.
StoreChoice open_release_store(const std::optional<std::string>& value);

// One shared cell for the whole launcher; a change wakes whoever watches it.
struct ReleaseStoreSetting {
    async::WatchSender<StoreChoice> sender;
    async::WatchReceiver<StoreChoice> view;
};
std::shared_ptr<ReleaseStoreSetting> make_store_setting(StoreChoice initial);
StoreChoice read_current_store(const ReleaseStoreSetting& setting);

// The limits of every HTTP transfer from the store; `clock` and `roots` are the tests' seams.
struct FetchSettings {
    std::uint64_t min_rate = 4096;  // bytes per second, over each rate window
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds idle_timeout{30};
    std::chrono::seconds rate_window{60};
    async::SteadyClock* clock = &async::SteadyClock::real();
    std::optional<crypto::TlsContext> roots;  // none: the program's built-in roots
};

// Shared by one fetch job and every transfer of it. Once set it stays set.
class StopFlag {
public:
    StopFlag();
    bool is_set() const;
    // Completes once the flag is set, at once when it already is.
    boost::asio::awaitable<void> wait_set() const;

private:
    friend bool set_stop_flag(StopFlag& flag, bool value);
    struct State;
    std::shared_ptr<State> state_;
};
// Stores the value and wakes the waiters; returns the value before.
bool set_stop_flag(StopFlag& flag, bool value);

// A resumed request that the store answered without the range: the caller starts at byte 0.
struct RangeIgnored {
    bool operator==(const RangeIgnored&) const = default;
};

// Kinds of the HTTP client's own failures, for store_error_text.
enum class ClientFailure { TooManyRedirects, ConnectTimeout, Connect, Other };
struct ClientError {
    ClientFailure failure = ClientFailure::Other;
    std::string message;  // the client's own text
};
std::string store_error_text(const FetchSettings& settings, const ClientError& error);

using StoreClient = hv::http::Client;
// User agent "hv-launcher/0.1.0", at most 5 redirects, no overall limit per request; the
// connections it keeps open serve one fetch job's files in turn.
Result<std::shared_ptr<StoreClient>> build_store_client(boost::asio::any_io_executor executor,
                                                        const FetchSettings& settings);

// <base>/<segment>/... with each part encoded as one path segment; "." and ".." are skipped,
// and a base whose path ends in "/" (other than the bare "/") keeps an empty segment.
std::string store_url(std::string_view base, std::initializer_list<std::string_view> segments,
                      std::string_view listed_path = {});

// Receives each chunk of a transfer in order; an error ends the transfer with it.
using Sink = std::function<Status(std::span<const char>)>;

// An http store as a release source: the base, the limits, one client and the stop flag.
class HttpSource final : public release::ReleaseSource {
public:
    HttpSource(std::string base, FetchSettings settings, std::shared_ptr<StoreClient> client,
               boost::asio::any_io_executor executor, StopFlag stop);
    const std::string& base() const { return base_; }
    const FetchSettings& settings() const { return settings_; }
    const StopFlag& stop() const { return stop_; }

    Result<std::string> fetch_manifest(std::string_view component, const proto::ReleaseVersion& version) const override;
    Status fetch_file(std::string_view component, const proto::ReleaseVersion& version, const release::FileEntry& entry,
                      const std::filesystem::path& destination) const override;

    // Blocking; not on the run time's threads. From byte `from` (a range request when above
    // 0) into `sink`, at most `limit` bytes, `too_big` the text past the limit. Returns the
    // bytes received. A store that ignored the range gives an error of kind RangeIgnored.
    Result<std::uint64_t> download_to_sink(const std::string& url, std::uint64_t from, std::uint64_t limit,
                                           const std::string& too_big, const Sink& sink) const;

private:
    std::string base_;
    FetchSettings settings_;
    std::shared_ptr<StoreClient> client_;
    boost::asio::any_io_executor executor_;
    StopFlag stop_;
};

// The manifest text of <store>/<component>/<version>/manifest.json, at most 1 MiB.
Result<std::string> store_file_url(const HttpSource& source, std::string_view component,
                                   const proto::ReleaseVersion& version);
// <store>/<component>/<version>/files/<path> into a new `destination`, exactly the listed size.
Status fetch_release_file(const HttpSource& source, std::string_view component, const proto::ReleaseVersion& version,
                          const release::FileEntry& entry, const std::filesystem::path& destination);

// The release source for a store: the folder as it is, or an HTTP source with its own client.
Result<std::shared_ptr<const release::ReleaseSource>> open_fetcher(const ReleaseStore& store, const StopFlag& stop,
                                                                   boost::asio::any_io_executor executor,
                                                                   const FetchSettings& settings = {});
// The media twin: the folder, or an HTTP source whose client has the same limits.
using MediaFetcher = std::variant<FolderStore, std::shared_ptr<const HttpSource>>;
Result<MediaFetcher> open_media_fetcher(const ReleaseStore& store, const StopFlag& stop,
                                        boost::asio::any_io_executor executor, const FetchSettings& settings = {});

}  // namespace hv::launcher
