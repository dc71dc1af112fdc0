#pragma once
// The home screen's market figures: the KOSPI and KOSDAQ indices and the dollar-won rate from a
// stock portal's two JSON endpoints, merged into the last known snapshot.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/locked.hpp"
#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/json/codec.hpp"
#include "hv/kiosk/feeds/user_agent.hpp"

namespace hv::kiosk::feeds {

// Index points (after the portal's division by 100) or won per dollar, and the change in
// percent (1.25 means +1.25 %).
struct MarketFigure {
    std::optional<double> value;
    std::optional<double> change_pct;
    friend bool operator==(const MarketFigure&, const MarketFigure&) = default;
};
HV_RECORD(MarketFigure, "MarketFigure", HV_FIELD(value), HV_FIELD(change_pct));

// The empty snapshot has every figure and market_open absent.
struct MarketSnapshot {
    MarketFigure kospi;
    MarketFigure kosdaq;
    MarketFigure usd_krw;
    std::optional<bool> market_open;  // as the portal reports the KOSPI market; absent when not
    friend bool operator==(const MarketSnapshot&, const MarketSnapshot&) = default;
};
HV_RECORD(MarketSnapshot, "MarketSnapshot", HV_FIELD(kospi), HV_FIELD(kosdaq), HV_FIELD(usd_krw),
          HV_FIELD(market_open));

// The two endpoints' paths and queries on the portal's host.
inline constexpr std::string_view market_index_path = "/api/realtime?query=SERVICE_INDEX:KOSPI,KOSDAQ";
inline constexpr std::string_view market_rate_path =
    "/front-api/marketIndex/productDetail?category=exchange&reutersCode=FX_USDKRW";

// A finite number from a JSON number, or from a string such as "1,385.50" (commas dropped, white
// space trimmed, an optional sign, digits, fraction and exponent); nothing for anything else,
// including a missing member (null).
std::optional<double> json_number(const hv::json::Value* value);

// What the index answer gives: the two indices and the KOSPI market's state.
struct IndexFigures {
    MarketFigure kospi;
    MarketFigure kosdaq;
    std::optional<bool> market_open;
    friend bool operator==(const IndexFigures&, const IndexFigures&) = default;
};
// Never fails: what is missing or unreadable is absent.
IndexFigures parse_index(const hv::json::Value& answer);
// The dollar in won from the exchange-rate answer.
MarketFigure parse_rate(const hv::json::Value& answer);

// How long a snapshot is served again: ten minutes while the market is closed, one minute while
// it is open or its state was not reported.
std::chrono::seconds market_refresh(const MarketSnapshot& snapshot);

// Compact, every member always written, every number with a fraction or an exponent (1385.0).
std::string write_market_snapshot(const MarketSnapshot& snapshot);

// ---- the service ----------------------------------------------------------------------------

// Each answer is given this long, from sending until its body has been read.
inline constexpr std::chrono::seconds market_timeout{5};

struct MarketSettings {
    // The portal's hosts (scheme and host, no path) of the index and the exchange-rate endpoint.
    std::string index_host = "https://polling.finance.naver.com";
    std::string rate_host = "https://m.stock.naver.com";
    // The clock here also times the cache. The user agent is the service's own.
    hv::http::ClientSettings client;
};
// One base address in place of both hosts, for a stand-in that serves both paths: the operator
// named it, so it may lie on this machine or the LAN. A trailing "/" is dropped.
void use_market_base(MarketSettings& settings, std::string_view base);
// The defaults, with HV_MARKET_BASE as the base when it is set and not empty.
MarketSettings market_settings_from_env();

struct MarketState {
    struct Cached {
        hv::async::SteadyClock::time_point at;
        MarketSnapshot snapshot;
    };
    std::string index_url;
    std::string rate_url;
    std::shared_ptr<hv::http::Client> client;
    hv::async::SteadyClock* clock = nullptr;
    // Only ever replaced, never cleared.
    hv::async::Locked<std::optional<Cached>> cache;
};

// Built once at start-up; a failure is the error that stops it ("증시를 받을 HTTP 클라이언트를
// 만들지 못했습니다" with the client's error).
Result<std::shared_ptr<MarketState>> build_market_client(MarketSettings settings);

// The figures for the page: the cached snapshot while it is younger than market_refresh, else
// both answers fetched at once and merged into it. Never fails: a source that fails keeps its
// last figures, and when both fail nothing is cached, so the next call tries again.
boost::asio::awaitable<MarketSnapshot> fetch_market(MarketState& state);

}  // namespace hv::kiosk::feeds
