// channel and iot-api: two settings the server keeps per kiosk. A new endpoint reaches an off
// line kiosk when it next connects; the kiosk application restarts when its address changes.
#include "hv/hvk/iot_api.hpp"

#include <fmt/format.h>

#include "hv/client/requests.hpp"
#include "hv/client/rows.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/tables.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

std::string endpoint_text(const proto::IotApi& api) { return fmt::format("{} ({})", api.name.str(), api.url.str()); }

}  // namespace

// Joins two sources: the server's stored choice for the kiosk, and the address its last report
// says the app uses. The previous field starts as a copy of the stored choice and iot_api never
// rewrites it, so after a change the view holds both the old and the new endpoint.
IotApiView iot_api_view(const proto::FleetSnapshot& snapshot, const proto::DeviceView& view) {
    IotApiView out{.kiosk_id = view.kiosk_id,
                   .online = view.online_since.has_value(),
                   .iot_api = view.iot_api,
                   .not_configured = view.iot_api_not_configured,
                   .previous = view.iot_api,
                   .changed = false,
                   .in_use = std::nullopt,
                   .choices = snapshot.iot_apis,
                   .watching = false,
                   .reports_in_use = false};
    // The reported field can be present and still hold no address. reports_in_use keeps that case
    // apart from a report without the field, which iot_api_view_text words differently. For an
    // offline kiosk both stay unset, even if an old report is at hand.
    if (out.online && view.report && view.report->value && view.report->value->iot_api) {
        out.in_use = *view.report->value->iot_api;
        out.reports_in_use = true;
    }
    if (out.online) {
        const auto state = client::patch_row(view).state;
        out.watching = state == client::PatchState::Applying || state == client::PatchState::Checking;
    }
    return out;
}

// The first exact name match wins. Names passed over are collected on the way, so a miss can list
// what may be chosen: with a and b configured, asking for c names "a, b". An empty list gets its
// own message, since there would be nothing to list. Both failures carry code 7.
Result<proto::IotApi> find_iot_api(const proto::FleetSnapshot& snapshot, const proto::IotApiName& name) {
    if (snapshot.iot_apis.empty())
        return fail(stop(7,
                         "서버에 정해 둔 iot-api 가 없습니다. 서버를 --iot-api 이름=주소 로 띄워야 합니다(옛 서버면 "
                         "서버를 먼저 올립니다)."));
    std::vector<std::string> names;
    for (const auto& api : snapshot.iot_apis) {
        if (api.name == name) return api;
        names.push_back(api.name.str());
    }
    return fail(stop(7, fmt::format("{} 라는 iot-api 가 서버 설정에 없습니다. 고를 수 있는 것: {}", name.str(),
                                    fmt::join(names, ", "))));
}

// A not_configured choice has only a name to show, because the server no longer lists an endpoint
// for it.
std::string chosen_iot_api_text(const IotApiView& view) {
    if (view.iot_api) return endpoint_text(*view.iot_api);
    if (view.not_configured)
        return fmt::format("{} (서버 설정에 없음. 기기는 마지막으로 들은 주소를 씀)", view.not_configured->str());
    return "고른 적 없음(설치할 때 받은 주소)";
}

// The order of the tests matters. An offline kiosk also has reports_in_use false, so it must be
// caught before the last branch, or it would be described as running an old launcher.
std::string iot_api_view_text(const IotApiView& view) {
    std::string in_use;
    if (view.in_use)
        in_use = *view.in_use;
    else if (!view.online)
        in_use = "알 수 없음(꺼져 있음)";
    else if (view.reports_in_use)
        in_use = "없음(앱이 기기 인증을 하지 않습니다)";
    else
        in_use = "알 수 없음(이 값을 모르는 옛 런처)";
    std::vector<std::string> choices;
    for (const auto& api : view.choices) choices.push_back(endpoint_text(api));
    return render_pairs({{"기기", view.kiosk_id.str()},
                         {"고른 것", chosen_iot_api_text(view)},
                         {"앱이 쓰는 주소", in_use},
                         {"고를 수 있는 것", choices.empty() ? std::string("없음(서버 설정에 없습니다)")
                                                             : fmt::format("{}", fmt::join(choices, ", "))}});
}

// Tells what the change means for the running app, first match wins. It compares the address in
// use, not the stored choice, so picking another name with the same address promises no restart.
// iot_api_would_change uses it before the change, iot_api after it.
std::string iot_api_notice(const IotApiView& view, std::string_view chosen_url) {
    if (!view.online)
        return "지금 꺼져 있어서 다음에 연결될 때 바뀝니다. 그때 앱이 받던 주소와 다르면 앱이 다시 뜹니다.";
    if (view.in_use && *view.in_use == chosen_url) return "앱은 이미 이 주소를 쓰고 있어서 다시 뜨지 않습니다.";
    if (view.watching)
        return "적용한 새 버전을 지켜보는 중이라, 판정이 난 뒤에 앱이 새 주소로 다시 떠서 손님 화면이 잠깐 꺼집니다.";
    return "그 기기의 키오스크 앱이 새 주소로 바로 다시 떠서 손님 화면이 잠깐 꺼집니다.";
}

Error iot_api_would_change(const IotApiView& view, const proto::IotApi& chosen) {
    return stop(2, fmt::format("{} 의 iot-api 를 {} 에서 {} 로 바꾸려고 합니다. {} 바꾸려면 --yes 를 함께 줍니다.",
                               view.kiosk_id.str(), chosen_iot_api_text(view), endpoint_text(chosen),
                               iot_api_notice(view, chosen.url.str())));
}

asio::awaitable<Status> channel(const Context& ctx, const cmd::Channel& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(done, co_await client::request_set_channel(*connection, args.kiosk, args.channel));
    print_out(fmt::format("{} 를 {} 채널로 옮겼습니다.\n", args.kiosk.str(), proto::channel_text(args.channel)));
    co_return Status{};
}

// Without a name this only shows the current state. Choosing what is already stored sends nothing
// and prints the same view.
asio::awaitable<Status> iot_api(const Context& ctx, const cmd::IotApi& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
    HV_CO_TRY(device, find_device(*snapshot, args.kiosk));
    IotApiView view = iot_api_view(*snapshot, *device);

    std::string message;
    if (args.name) {
        HV_CO_TRY(chosen, find_iot_api(*snapshot, *args.name));
        // A kiosk with no stored endpoint never counts as the same, so a first choice needs --yes
        // too.
        const bool same = view.iot_api && *view.iot_api == *chosen;
        if (!same) {
            // Leaves before anything is sent; the error text carries the warning the operator has
            // to accept.
            if (!args.yes) co_return fail(iot_api_would_change(view, *chosen));
            HV_CO_TRY(done, co_await client::request_set_iot_api(*connection, args.kiosk, chosen->name));
            message = fmt::format("{} 의 iot-api 를 {} 로 바꿨습니다. {}\n", args.kiosk.str(), chosen->name.str(),
                                  iot_api_notice(view, chosen->url.str()));
            // The view is updated by hand instead of fetched again. in_use therefore still shows
            // the address from before the change, next to the new choice.
            view.iot_api = *chosen;
            view.not_configured.reset();
            view.changed = true;
        }
    }
    // The message is not printed here; in JSON the changed field stands for it.
    if (ctx.json) co_return print_json(view);
    print_out(message + iot_api_view_text(view));
    co_return Status{};
}

}  // namespace hv::hvk
