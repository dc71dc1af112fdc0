#pragma once
// The home screen's market figures: the KOSPI and KOSDAQ indices and the dollar-won rate from a
// stock portal's two JSON endpoints, merged into the last known snapshot.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hv/json/codec.hpp"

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

}  // namespace hv::kiosk::feeds
