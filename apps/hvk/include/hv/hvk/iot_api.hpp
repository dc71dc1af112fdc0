#pragma once
// A kiosk's channel and IoT endpoint, the two per-kiosk settings the server keeps. Choosing an
// endpoint without --yes only says what would change, and ends with exit code 2.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity_json.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> channel(const Context& ctx, const cmd::Channel& args);
boost::asio::awaitable<Status> iot_api(const Context& ctx, const cmd::IotApi& args);

// What the server records for one kiosk beside what its application uses and what can be chosen.
struct IotApiView {
    proto::KioskId kiosk_id;
    bool online = false;
    std::optional<proto::IotApi> iot_api;
    std::optional<proto::IotApiName> not_configured;
    std::optional<proto::IotApi> previous;  // as the fleet showed it when the command started
    bool changed = false;
    std::optional<std::string> in_use;  // the address of the kiosk's last report, while on line
    std::vector<proto::IotApi> choices;
    bool watching = false;        // on line and a newly applied release still judged; not written
    bool reports_in_use = false;  // that report gives the address or says there is none; not written
    friend bool operator==(const IotApiView&, const IotApiView&) = default;
};
HV_RECORD(IotApiView, "IotApiView", HV_FIELD(kiosk_id), HV_FIELD(online), HV_FIELD(iot_api), HV_FIELD(not_configured),
          HV_FIELD(previous), HV_FIELD(changed), HV_FIELD(in_use), HV_FIELD(choices));

IotApiView iot_api_view(const proto::FleetSnapshot& snapshot, const proto::DeviceView& view);
// The configured endpoint of this name, or Stop 7.
Result<proto::IotApi> find_iot_api(const proto::FleetSnapshot& snapshot, const proto::IotApiName& name);
std::string chosen_iot_api_text(const IotApiView& view);
std::string iot_api_view_text(const IotApiView& view);
// What happens on the kiosk when its endpoint becomes `chosen_url`.
std::string iot_api_notice(const IotApiView& view, std::string_view chosen_url);
// Stop 2: what would change, and that --yes makes it so.
Error iot_api_would_change(const IotApiView& view, const proto::IotApi& chosen);

}  // namespace hv::hvk
