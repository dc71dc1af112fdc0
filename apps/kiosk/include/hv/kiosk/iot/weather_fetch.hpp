#pragma once
// The weather of the kiosk's place from the IoT service, asked afresh every time.
#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/json/owned.hpp"

namespace hv::kiosk {
struct Shared;
}

namespace hv::kiosk::iot {

// The gate, then WeatherAllInOneQuery at the granted place's coordinates; the answer's
// `weatherAllInOne` exactly as received.
boost::asio::awaitable<Result<hv::json::OwnedValue>> fetch_weather(Shared& shared);

}  // namespace hv::kiosk::iot
