// release status and release target: what the channels aim at and how far each kiosk has come.
#include <fmt/format.h>

#include "hv/client/requests.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release.hpp"
#include "hv/hvk/tables.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;
using client::PatchState;

}  // namespace

// Also feeds the wait line of release apply, so a changed label shows up there too. The views
// refer to string literals and stay valid for the whole run. The last return covers values outside
// the enumeration.
std::string_view patch_state_label(PatchState state) {
    switch (state) {
        case PatchState::Unknown: return "-";
        case PatchState::NoTarget: return "목표 없음";
        case PatchState::Fetching: return "받는 중";
        case PatchState::FetchFailed: return "받지 못함";
        case PatchState::Ready: return "준비됨";
        case PatchState::Applying: return "적용 중";
        case PatchState::Checking: return "확인 중";
        case PatchState::Applied: return "적용됨";
        case PatchState::RolledBack: return "되돌림";
    }
    return "-";
}

// Builds the whole text without printing: the channel table, the kiosk table, one line for each
// kiosk with a detail, then the media section.
std::string release_status_text(const proto::FleetSnapshot& snapshot) {
    std::vector<std::vector<std::string>> channels;
    for (const auto& c : client::channel_rows(snapshot)) channels.push_back({c.channel, c.app});
    std::string out = render_table({"채널", "목표 버전"}, channels) + "\n";
    // The channel table is shown even without kiosks, but this return comes before the media
    // section, so media targets of channels do not appear in that case.
    if (snapshot.devices.empty())
        return out +
               "등록된 기기가 없습니다. 키오스크 PC 에서 런처를 실행하고, 승인 대기 목록에서 승인하면 여기에 "
               "나타납니다.\n";

    const auto rows = client::patch_rows(snapshot);
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows)
        cells.push_back(
            {r.kiosk_id, r.channel, r.target, r.staged, r.running, std::string(patch_state_label(r.state))});
    out += render_table({"기기", "채널", "목표", "받아 둔 버전", "실행 중", "상태"}, cells);

    // Details come from the kiosk: their control characters are shown, never obeyed.
    for (const auto& r : rows)
        if (r.detail) out += fmt::format("\n{}: {}\n", r.kiosk_id, escaped_controls(*r.detail));

    // Lines are gathered first so that the heading is written only when at least one follows.
    std::vector<std::string> media;
    for (const auto& c : snapshot.channels)
        if (c.target.media)
            media.push_back(
                fmt::format("{} 채널의 미디어 목표: {}", proto::channel_text(c.channel), c.target.media->str()));
    for (const auto& view : snapshot.devices) {
        if (!view.report || !view.report->value) continue;
        const auto& m = view.report->value->media;
        // A kiosk that reports neither current nor wanted media gets no line, just like one
        // without a report.
        if (!m || !(m->current || m->wanted)) continue;
        // Escaping is done on the bare line; the newline is added afterwards, so it stays a real
        // line break.
        media.push_back(escaped_controls(fmt::format("{}: {}", view.kiosk_id.str(), media_sync_text(*m))));
    }
    if (!media.empty()) {
        out += "\n음악과 영상\n";
        for (const auto& line : media) out += line + "\n";
    }
    return out;
}

asio::awaitable<Status> release_status(const Context& ctx) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
    if (!ctx.json) {
        print_out(release_status_text(*snapshot));
        co_return Status{};
    }
    // JSON output carries the channels and devices of the snapshot as they came, together with its
    // time, instead of the derived rows and labels of the text form. Scripts thus get the reports
    // themselves and have to work out the patch state on their own.
    co_return print_json_tree([&](json::Writer& w) {
        w.begin_object();
        w.key("at");
        w.sint(snapshot->at);
        w.key("channels");
        json::write(w, snapshot->channels);
        w.key("devices");
        json::write(w, snapshot->devices);
        w.end_object();
    });
}

// The word "none" leaves app empty, and an empty version in the request clears the channel's
// target. Other text must parse as a release version. Only the target is set here; switching
// kiosks to it is the work of release apply.
asio::awaitable<Status> release_target(const Context& ctx, const rel::Target& args) {
    std::optional<proto::ReleaseVersion> app;
    if (args.version != "none") {
        auto version = proto::release_version_from_str(args.version);
        // Checked before connecting: a malformed version needs neither a login nor a server.
        if (!version)
            co_return fail(
                Error(version.error().message()).context(fmt::format("`{}` 은 버전으로 쓸 수 없습니다", args.version)));
        app = std::move(*version);
    }
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    // Has to be read before app is moved into the request, since the moved-from value is no longer
    // a sound basis for choosing the message.
    const bool clears = !app;
    if (auto set = co_await client::request_set_target(*connection, args.channel, std::move(app)); !set)
        co_return fail(std::move(set.error()));
    const auto channel = proto::channel_text(args.channel);
    if (clears)
        print_out(fmt::format("{} 채널의 목표 버전을 없앴습니다.\n", channel));
    else
        print_out(
            fmt::format("{} 채널의 목표 버전을 {} 으로 정했습니다. 기기가 받아 두는 중입니다. `hvk release "
                        "status` 로 확인하세요.\n돌고 있는 앱은 바뀌지 않습니다.\n",
                        channel, args.version));
    co_return Status{};
}

}  // namespace hv::hvk
