/*
 * Turns the monitor's state into values ready to draw: texts, colours, button states and the
 * requests the buttons send. The page functions take the Monitor as const, read the connection for
 * banner and opacity first, and return early with a note when there is nothing to list. Long lists
 * are not built up front: FleetRows and PatchRows carry the shared snapshot and make an item when
 * one is indexed. The approve, reject, confirm and apply requests are filled in only while their
 * button is enabled, so a disabled button has nothing to send.
 */
#include "hv/monitor/views.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "hv/monitor/icons.hpp"

namespace hv::monitor {
namespace {

using State = ConnectionStatus::State;

struct Named {
    std::string_view name;
    std::uint32_t value;
};
// Indexed by the numeric value of Colour, so the entries must stand in the enum's order. A colour
// added in one place only would shift the names and values of those after it.
constexpr Named colours[] = {
    {"BG", 0x0B0E12},       {"SIDEBAR_BG", 0x0E1217}, {"PANEL", 0x11151B},        {"HOVER", 0x18202B},
    {"BORDER", 0x212833},   {"CHIP", 0x222B38},       {"GREY_BG", 0x1A1F27},      {"TEXT", 0xE6EAF0},
    {"MUTED", 0x9AA4B2},    {"FAINT", 0x7C8696},      {"ACCENT", 0x2B6AE6},       {"ACCENT_HOVER", 0x3B78EE},
    {"WHITE", 0xFFFFFF},    {"DANGER", 0xD64545},     {"DANGER_HOVER", 0xE25858}, {"GREEN", 0x3DD68C},
    {"GREEN_BG", 0x10261C}, {"BLUE", 0x7AA7FF},       {"BLUE_BG", 0x131F38},      {"AMBER", 0xF5B84A},
    {"AMBER_BG", 0x2A2110}, {"RED", 0xFF6B6B},        {"RED_BG", 0x2B1416},
};

constexpr std::string_view waiting_text = "서버의 응답을 기다리고 있습니다.";
constexpr std::string_view no_devices_text =
    "등록된 기기가 없습니다. 키오스크 PC 에서 런처를 실행하고, 승인 대기 목록에서 승인하면 여기에 나타납니다.";

// Connecting and NeedsLogin count as not connected too. Buttons that send to the server are gated
// on this.
bool connected(const Monitor& m) { return m.connection.state == State::Connected; }

// Only a lost connection has a banner. Connecting and NeedsLogin are told by the sidebar's status
// text instead.
std::optional<std::string> banner(const Monitor& m) {
    if (m.connection.state != State::Disconnected) return std::nullopt;
    return m.connection.reason;
}

// Dims in the same state in which banner() has text, so a page kept from the last snapshot is
// marked as old in both ways at once.
double body_opacity(const Monitor& m) { return m.connection.state == State::Disconnected ? dimmed_opacity : 1.0; }

// The pointer goes into the snapshot's device list and is good only as long as that snapshot is.
// Null means either no snapshot yet or no device of that ID in it.
const proto::DeviceView* find_device(const Monitor& m, std::string_view kiosk_id) {
    if (!m.snapshot) return nullptr;
    for (const auto& d : m.snapshot->devices)
        if (d.kiosk_id.str() == kiosk_id) return &d;
    return nullptr;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "a한" is the
// four bytes 61 ED 95 9C; 95 and 9C are skipped, which leaves 2.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// There is no bounds check here or in colour_value: the argument must be an enumerator that has an
// entry in the table.
std::string_view colour_name(Colour c) { return colours[static_cast<std::size_t>(c)].name; }
std::uint32_t colour_value(Colour c) { return colours[static_cast<std::size_t>(c)].value; }

// Success alone picks the colour pair; the text passes through unchanged.
NoticeView notice_view(const Notice& notice) {
    if (notice.success) return {notice.text, Colour::GREEN, Colour::GREEN_BG};
    return {notice.text, Colour::RED, Colour::RED_BG};
}

// ---- root and sidebar ------------------------------------------------------------------------

bool shows_login(const Monitor& m) { return m.connection.state == State::NeedsLogin; }

// The device count appears as soon as there is a snapshot, even as "0", while the two badges
// appear only above zero. Before the first snapshot none of the three is set, so an unknown number
// is not shown as nothing waiting.
SidebarView sidebar_view(const Monitor& m) {
    SidebarView v;
    // An entry without a page is one that cannot be opened yet: it gets the NotReady state, the
    // faintest colour and a trailing note. The others differ only by whether their page is the
    // current one.
    auto entry = [&](std::string label, std::size_t icon, std::optional<Page> page) {
        NavEntry e;
        e.id = std::move(label);
        // The index is a position in icon_assets(), so the numbers 0 to 4 passed below depend on
        // the order of that list.
        e.icon = icon_assets()[icon].path;
        e.page = page;
        e.state = !page ? NavState::NotReady : *page == m.page ? NavState::Selected : NavState::Normal;
        e.colour = e.state == NavState::Selected ? Colour::TEXT
                   : e.state == NavState::Normal ? Colour::MUTED
                                                 : Colour::FAINT;
        if (!page) e.trailing = "준비 중";
        return e;
    };
    // These three are named because the snapshot may still add a count or badge to them before
    // they are moved into the list.
    NavEntry devices = entry("기기", 0, Page::Devices);
    NavEntry approvals = entry("승인 대기", 1, Page::Approvals);
    NavEntry patch = entry("패치·점검", 2, Page::Patch);
    if (m.snapshot) {
        devices.count = std::to_string(m.snapshot->devices.size());
        if (!m.snapshot->pending.empty()) approvals.badge = m.snapshot->pending.size();
        if (const std::size_t attention = m.snapshot.needs_attention(); attention > 0) patch.badge = attention;
    }
    v.entries = {std::move(devices), std::move(approvals), std::move(patch), entry("기록", 3, std::nullopt),
                 entry("설정", 4, std::nullopt)};
    // Without a default branch, a state added to the enum leaves the view's initial status text
    // and dot in place until it gets a case here.
    switch (m.connection.state) {
        case State::Connecting:
            v.status_text = "서버에 연결하는 중";
            v.status_dot = Colour::AMBER;
            break;
        case State::Connected:
            v.status_text = "서버 연결됨";
            v.status_dot = Colour::GREEN;
            break;
        case State::Disconnected:
            v.status_text = "서버 연결 끊김";
            v.status_dot = Colour::RED;
            break;
        case State::NeedsLogin:
            v.status_text = "로그인이 필요함";
            v.status_dot = Colour::AMBER;
            break;
    }
    v.server = std::string(server_label(m.server_address));
    return v;
}

// ---- login -----------------------------------------------------------------------------------

LoginView login_view(const Monitor& m) {
    LoginView v;
    v.server = std::string(server_label(m.server_address));
    // The placeholder gives way to the mask with the first character typed.
    if (m.password_text.empty()) v.placeholder = "비밀번호를 입력하고 Enter";
    // One dot for each character, not each byte: a password of "a한" shows two dots although it
    // takes four bytes.
    for (std::size_t i = 0, n = code_points(m.password_text); i < n; ++i) v.mask += "●";
    v.error = m.login_error;
    // An empty password cannot be sent, and neither can a second attempt while the first is being
    // checked.
    v.login = Button{"login", m.login_busy ? "확인하는 중…" : "로그인", !m.login_busy && !m.password_text.empty()};
    return v;
}

// ---- fleet page ------------------------------------------------------------------------------

std::vector<Chip> filter_chip_items(std::optional<client::FleetCount> counts, FleetFilter current) {
    struct Spec {
        const char* label;
        FleetFilter filter;
    };
    // The chips appear in this order, and each label also serves as the chip's id, so the labels
    // must stay distinct.
    static constexpr Spec specs[] = {
        {"전체", FleetFilter::All}, {"온라인", FleetFilter::Online}, {"오프라인", FleetFilter::Offline}};
    std::vector<Chip> chips;
    for (const auto& s : specs) {
        Chip c;
        c.id = s.label;
        c.filter = s.filter;
        c.chosen = s.filter == current;
        c.text = c.chosen ? Colour::TEXT : Colour::MUTED;
        // Without counts the chips are still made and can be chosen; they just carry no number.
        if (counts) {
            // Offline is derived, not stored: 10 devices with 7 online give 3. This needs online
            // to be no larger than devices.
            c.count = s.filter == FleetFilter::All      ? counts->devices
                      : s.filter == FleetFilter::Online ? counts->online
                                                        : counts->devices - counts->online;
        }
        chips.push_back(std::move(c));
    }
    return chips;
}

// Takes the row by value because it ends up inside the item. A caller that no longer needs its row
// can move it in.
FleetRowItem fleet_row_item(client::DeviceRow row) {
    using client::ColumnKind;
    FleetRowItem item;
    const std::string& kiosk = row[ColumnKind::KioskId];
    item.id = "device-" + kiosk;
    // Only a row whose ID passes the check can be opened: the click would send it on.
    if (auto id = proto::kiosk_id_from_str(kiosk)) item.opens = id->str();
    // "-" stands for no value in this column, and the subline is then the hostname alone.
    // Otherwise a host "pc1" with the value "1.4" reads "pc1 · iot-api 1.4".
    const std::string& iot = row[ColumnKind::IotApi];
    item.subline =
        iot == "-" ? row[ColumnKind::Hostname] : fmt::format("{} · iot-api {}", row[ColumnKind::Hostname], iot);
    item.text = row.online ? Colour::TEXT : Colour::MUTED;
    item.connection = row.online ? Colour::GREEN : Colour::MUTED;
    item.connection_bg = row.online ? Colour::GREEN_BG : Colour::GREY_BG;
    // Without an app state the item keeps its initial app colour and no dot.
    if (row.app_state) {
        switch (*row.app_state) {
            case proto::AppState::Starting: item.app = Colour::AMBER; break;
            case proto::AppState::Running: item.app = Colour::TEXT; break;
            // The one state that also gets a dot, so it stands out by more than its colour.
            case proto::AppState::CrashLooping:
                item.app = Colour::RED;
                item.app_dot = true;
                break;
            default: item.app = Colour::MUTED; break;
        }
    }
    // Must come last: kiosk and iot are references into row, and the lines above still read from
    // it.
    item.row = std::move(row);
    return item;
}

// Each row is copied, since the caller keeps its vector and fleet_row_item takes its argument by
// value.
std::vector<FleetRowItem> fleet_row_items(const std::vector<client::DeviceRow>& rows) {
    std::vector<FleetRowItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) items.push_back(fleet_row_item(row));
    return items;
}

// Called for the rows that are asked for, so a long fleet costs nothing until it is indexed. The
// row is worked out against the snapshot's own time, not the current clock, so repeated calls
// agree with each other.
FleetRowItem FleetRows::operator[](std::size_t i) const {
    return fleet_row_item(client::device_row(device(i), snapshot->at));
}

FleetView fleet_view(const Monitor& m) {
    FleetView v;
    v.banner = banner(m);
    v.list_opacity = body_opacity(m);
    // Stays empty without a snapshot. The counters, the chips and the reserve further down all use
    // this one result, so they cannot disagree within a draw.
    std::optional<client::FleetCount> counts;
    if (m.snapshot) {
        counts = m.snapshot.counts();
        v.counters = {std::to_string(counts->devices), std::to_string(counts->online),
                      std::to_string(counts->devices - counts->online)};
    } else {
        v.counters = {"-", "-", "-"};
    }
    // Built before the early returns, so the filter stays visible on the waiting and no-devices
    // pages as well.
    v.chips = filter_chip_items(counts, m.filter);
    if (!m.snapshot) {
        v.note = std::string(waiting_text);
        return v;
    }
    const auto& devices = m.snapshot->devices;
    // No devices at all gets its own note, apart from the one for a filter that matches nothing,
    // because the user has to do something different about it.
    if (devices.empty()) {
        v.note = std::string(no_devices_text);
        return v;
    }
    // Holds positions in the snapshot's device list, not copies of the devices.
    std::vector<std::size_t> shown;
    // With no filter the positions are simply 0 up to size - 1.
    if (m.filter == FleetFilter::All) {
        shown.resize(devices.size());
        for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = i;
    } else {
        const bool online = m.filter == FleetFilter::Online;
        // The final size is known from the counts, so the loop need not reallocate. counts is set
        // here, since the case without a snapshot has already returned.
        shown.reserve(online ? counts->online : counts->devices - counts->online);
        // A device is online exactly when online_since has a value. With three devices of which
        // the first and last are online, Offline keeps position 1 and Online keeps 0 and 2.
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].online_since.has_value() == online) shown.push_back(i);
    }
    // The positions mean something only for the snapshot they were taken from, so both go into
    // FleetRows together. With no match the rows stay unset and the note takes their place.
    if (shown.empty())
        v.note = "이 조건에 맞는 기기가 없습니다.";
    else
        v.rows = FleetRows{m.snapshot.shared(), std::move(shown), m.snapshot.order()};
    return v;
}

// ---- approvals page --------------------------------------------------------------------------

std::optional<std::size_t> pending_position(const Monitor& m) {
    if (!m.snapshot || m.snapshot->pending.empty()) return std::nullopt;
    // Until the user picks a card, the first waiting device counts as selected.
    if (!m.selected_pending) return 0;
    const auto& pending = m.snapshot->pending;
    // Both the ID and the fingerprint must match. A second request under the same kiosk ID but
    // with another fingerprint is a different entry and must not inherit the selection.
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (pending[i].kiosk_id.str() == m.selected_pending->kiosk_id &&
            pending[i].fingerprint.str() == m.selected_pending->fingerprint)
            return i;
    // The picked request is gone. Falling back to the first card here would put another device
    // under the approve button without the user having chosen it.
    return std::nullopt;
}

// The result grows in steps: banner, notice and hint always, cards once something is waiting, and
// details with requests only for a selection that still exists.
ApprovalsView approvals_view(const Monitor& m) {
    ApprovalsView v;
    v.banner = banner(m);
    if (m.request_notice) v.notice = notice_view(*m.request_notice);
    v.body_opacity = body_opacity(m);
    v.hint = m.request_busy ? "서버에 전하는 중…" : "승인하면 이 기기가 목록에 올라가고 상태를 보내기 시작합니다.";
    if (!m.snapshot) {
        v.note = std::string(waiting_text);
        return v;
    }
    if (m.snapshot->pending.empty()) {
        v.note = "승인을 기다리는 기기가 없습니다. 런처가 서버에 연결돼 있는 동안에만 여기에 나타납니다.";
        return v;
    }
    // rows and pending run in parallel: entry i of both is the same device. The cards, the detail
    // and the requests below all rely on that.
    const auto rows = client::pending_rows(*m.snapshot);
    const auto& pending = m.snapshot->pending;
    const auto shown = pending_position(m);
    for (std::size_t i = 0; i < rows.size() && i < pending.size(); ++i) {
        PendingCard c;
        // The key is taken from the snapshot entry, not from the display row, because it is what
        // the approve and reject requests send back and what pending_position compares.
        c.key = PendingKey{pending[i].kiosk_id.str(), pending[i].fingerprint.str()};
        c.id = fmt::format("pending-{}-{}", rows[i].kiosk_id, rows[i].code);
        c.waited = fmt::format("{} 전", rows[i].waited);
        c.line2 = fmt::format("{} · {}", rows[i].hostname, rows[i].remote_addr);
        // Warns that approving concerns an ID that is registered already. Otherwise the badge
        // keeps its initial colours.
        if (rows[i].replaces_approved) {
            c.badge = "같은 ID 가 이미 등록됨";
            c.badge_fg = Colour::AMBER;
            c.badge_bg = Colour::AMBER_BG;
        } else {
            c.badge = "승인 대기";
        }
        // An empty optional never equals an index, so no card is highlighted once the selection
        // has gone.
        c.highlighted = shown == i;
        c.first = i == 0;
        v.cards.push_back(std::move(c));
    }
    // The cards stay so that another can be picked, but there is no detail and no request to send.
    if (!shown) {
        v.selection_gone = std::string(selection_gone_text);
        return v;
    }
    // shown was found in pending, and also indexes rows and cards because all of them keep the
    // same order.
    const auto& row = rows[*shown];
    v.detail = PendingDetail{row.kiosk_id,    fmt::format("{} 전부터 기다리는 중", row.waited),
                             row.code,        row.hostname,
                             row.remote_addr, row.os,
                             row.launcher,    row.replaces_approved};
    // One request at a time: while one is on its way, both buttons are off.
    const bool enabled = connected(m) && !m.request_busy;
    v.approve.enabled = v.reject.enabled = enabled;
    // Approve and reject name the same device, the one whose detail is shown, with the fingerprint
    // the user has seen on this draw.
    if (enabled) {
        const PendingKey& key = v.cards[*shown].key;
        v.approve_request = FeedRequest::Approve{key.kiosk_id, key.fingerprint};
        v.reject_request = FeedRequest::Reject{key.kiosk_id, key.fingerprint};
    }
    return v;
}

// ---- device page ----------------------------------------------------------------------------

proto::DeviceCommand fetch_log_command() {
    // Asks for as many lines as the caption in device_view names, since both use log_line_count.
    return proto::DeviceCommandFetchLog{log_line_count, proto::LogSource::Launcher, std::nullopt, std::nullopt};
}

// Splits at line feeds. "a\r\n\nb\n" gives "a", "" and "b": blank lines in the middle are kept,
// but a closing line feed adds no empty line at the end.
std::vector<std::string> log_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        // Without a line feed, feed is npos and substr takes all that is left; the branch below
        // then stores it and stops.
        std::string_view line = text.substr(0, feed);
        if (feed == std::string_view::npos) {
            lines.emplace_back(line);
            break;
        }
        // Only a carriage return right before a line feed is dropped, and only one. An unfinished
        // last line keeps its own.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        // Skipping past the line feed makes the text shorter on each turn, so the loop ends.
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// One button per style, in the order given. An empty current marks none as playing, and enabled
// holds for the whole list. Each button carries its own command, so a click needs no look-up by
// name.
std::vector<PlayButton> style_play_buttons(const std::vector<client::StyleEntry>& styles,
                                           std::optional<std::string_view> current, bool enabled) {
    std::vector<PlayButton> buttons;
    for (const auto& style : styles) {
        MediaItem item{std::to_string(style.tracks.size()) + "곡", "style", style.id, style.name,
                       current && *current == style.id};
        buttons.push_back(PlayButton{"play-style-" + style.id, std::move(item),
                                     proto::MediaCommandPlayMusic{style.id, std::nullopt}, enabled});
    }
    return buttons;
}

// Works as style_play_buttons does, but a video has no track count, so its detail text is empty.
std::vector<PlayButton> video_play_buttons(const std::vector<client::VideoEntry>& videos,
                                           std::optional<std::string_view> current, bool enabled) {
    std::vector<PlayButton> buttons;
    for (const auto& video : videos) {
        MediaItem item{"", "video", video.id, video.name, current && *current == video.id};
        buttons.push_back(
            PlayButton{"play-video-" + video.id, std::move(item), proto::MediaCommandPlayVideo{video.id}, enabled});
    }
    return buttons;
}

namespace {

struct AppLook {
    const char* label;
    Colour colour;
};
// The colours match the switch in fleet_row_item, so the two must be changed together for a device
// to look the same on both pages. Unknown and values outside the enum end at the last return.
AppLook app_look(proto::AppState state) {
    switch (state) {
        case proto::AppState::Starting: return {"시작 중", Colour::AMBER};
        case proto::AppState::Running: return {"실행 중", Colour::TEXT};
        case proto::AppState::CrashLooping: return {"반복 종료", Colour::RED};
        case proto::AppState::NotInstalled: return {"없음", Colour::MUTED};
        case proto::AppState::Unknown: break;
    }
    return {"알 수 없음", Colour::MUTED};
}

// A report can be missing in two ways, as no report at all or as one without a value, and both
// come back as null. The pointer belongs to d and must not outlive it.
const proto::LauncherReport* report_of(const proto::DeviceView& d) {
    return d.report && d.report->value ? d.report->value.get() : nullptr;
}

// The CPU cell is the only one with a bar, and the uptime cell the only one with a caption, which
// says how old the figures are.
std::vector<MetricCell> metric_cells(const client::DeviceRow& row) {
    using client::ColumnKind;
    std::vector<MetricCell> cells;
    cells.push_back(MetricCell{"CPU", row[ColumnKind::Cpu], true, row.cpu_bar, std::nullopt});
    cells.push_back(MetricCell{"메모리", row[ColumnKind::Memory], true, std::nullopt, std::nullopt});
    cells.push_back(MetricCell{"디스크 여유", row[ColumnKind::DiskFree], true, std::nullopt, std::nullopt});
    cells.push_back(MetricCell{"켜진 시간", row[ColumnKind::Uptime], false, std::nullopt,
                               fmt::format("마지막 보고 {}", row[ColumnKind::LastReport])});
    return cells;
}

// The list has the same five rows whatever is known; a missing value shows as "-" instead of
// dropping its row.
std::vector<InfoRow> info_rows(const proto::DeviceView& d, const client::DeviceRow& row) {
    using client::ColumnKind;
    const proto::LauncherReport* report = report_of(d);
    std::vector<InfoRow> info;
    info.push_back({"PC 이름", row[ColumnKind::Hostname]});
    info.push_back({"운영체제", report ? report->host.os : "-"});
    info.push_back({"런처", row[ColumnKind::Launcher]});
    const std::string& iot = row[ColumnKind::IotApi];
    // The reported value is optional on two levels, and both must be set before it is read. An
    // offline device shows only the column's text, since its last report no longer describes it.
    if (row.online && report && report->iot_api && *report->iot_api)
        info.push_back({"iot-api", fmt::format("{} · {}", iot, **report->iot_api)});
    else
        info.push_back({"iot-api", iot});
    // Stays "-" unless both a state and a report about the app exist.
    InfoRow app{"키오스크 앱", "-"};
    if (row.app_state && report && report->app) {
        const AppLook look = app_look(*row.app_state);
        app.value = look.label;
        if (report->app->version) app.value += " · " + *report->app->version;
        // A running app of version 1.4.0 with two restarts reads "실행 중 · 1.4.0 · 24시간 동안 다시 띄움
        // 2회". Without a version, that part and its separator are left out.
        app.value += fmt::format(" · 24시간 동안 다시 띄움 {}회", report->app->restarts_24h);
        app.colour = look.colour;
    }
    info.push_back(std::move(app));
    return info;
}

std::vector<MediaColumn> media_columns(const client::MediaStatus& status, bool enabled) {
    // Both columns are created at once because music and video are references into the vector;
    // adding an element later could move the storage from under them.
    std::vector<MediaColumn> columns(2);
    MediaColumn& music = columns[0];
    music.title = "음악";
    music.label = client::music_label(status);
    music.empty_text = "미디어 폴더에 음악이 없습니다.";
    music.playing = status.music.has_value();
    music.stop_command = proto::MediaCommandStopMusic{};
    // Views text owned by status, which outlives the call. It stays empty while no music plays, so
    // no style is marked.
    std::optional<std::string_view> style;
    if (status.music) style = status.music->style;
    music.rows = style_play_buttons(status.styles, style, enabled);
    MediaColumn& video = columns[1];
    video.title = "두 번째 모니터";
    video.label = client::video_label(status);
    video.empty_text = "미디어 폴더에 영상이 없습니다.";
    video.playing = status.video.has_value();
    video.stop_command = proto::MediaCommandStopVideo{};
    std::optional<std::string_view> shown;
    if (status.video) shown = status.video->id;
    video.rows = video_play_buttons(status.videos, shown, enabled);
    // Runs after both titles are set, as the list and button ids are built from them. Stop is
    // offered only for a column that is playing.
    for (MediaColumn& c : columns) {
        c.label_colour = c.playing ? Colour::GREEN : Colour::FAINT;
        c.list_id = "list-" + c.title;
        c.stop = Button{"stop-" + c.title, "끄기", enabled && c.playing};
    }
    return columns;
}

}  // namespace

DeviceView device_view(const Monitor& m) {
    DeviceView v;
    // No device is open: an empty view, not even a banner.
    if (!m.device_id) return v;
    v.kiosk_id = *m.device_id;
    v.banner = banner(m);
    v.body_opacity = body_opacity(m);
    v.log_caption = fmt::format("마지막 {}줄", log_line_count);
    const DevicePage& p = m.device_page;
    if (p.notice) v.notice = notice_view(*p.notice);
    const proto::DeviceView* device = find_device(m, *m.device_id);
    // The parts above are filled in for an unlisted device as well, so a notice about its last
    // command is still seen after it has left the list.
    v.listed = device != nullptr;
    if (!device) {
        v.absent_note = "이 기기는 지금 목록에 없습니다. 왼쪽의 기기 메뉴로 돌아가 주세요.";
        return v;
    }
    // find_device returned a device, so the snapshot exists and can be read without another check.
    v.row = client::device_row(*device, m.snapshot->at);
    // Refers into v.row, which must therefore not be set again further down.
    const client::DeviceRow& row = *v.row;
    const bool online = row.online;
    v.chip = row[client::ColumnKind::Status];
    v.chip_fg = online ? Colour::GREEN : Colour::MUTED;
    v.chip_bg = online ? Colour::GREEN_BG : Colour::GREY_BG;

    // A command still out for this kiosk or another keeps every command button disabled: the
    // page follows one command at a time.
    const bool commands = connected(m) && online && !p.in_flight;
    // Only a log fetch for this very kiosk changes the label. One for another kiosk disables the
    // button but leaves its usual text.
    const bool fetching = p.in_flight && p.in_flight->kiosk_id == v.kiosk_id &&
                          std::holds_alternative<proto::DeviceCommandFetchLog>(p.in_flight->command);
    v.fetch_log = Button{"fetch-log", fetching ? "가져오는 중…" : "로그 보기", commands};
    v.restart_app.enabled = v.reboot.enabled = commands;
    // An answer that is not a restart of the app is worded as a restart of the PC, so a third kind
    // of confirmed command would need its own branch here.
    if (p.pending_confirm) {
        const bool restart = std::holds_alternative<proto::DeviceCommandRestartApp>(*p.pending_confirm);
        v.confirm = restart ? fmt::format("{} 의 키오스크 앱을 지금 다시 띄울까요? 화면이 잠깐 꺼졌다가 다시 뜹니다.",
                                          v.kiosk_id)
                            : fmt::format("{} 의 PC 를 지금 재시작할까요? 화면이 꺼졌다가 다시 켜집니다.", v.kiosk_id);
        v.confirm_go = Button{"confirm-go", restart ? "앱 재시작" : "재시작", commands};
        // The question stays on screen when the device goes offline or another command is out, but
        // then there is no command to send.
        if (commands) v.confirm_command = *p.pending_confirm;
    }
    // An empty app_state compares unequal, so a device without one is not reported as crash
    // looping.
    v.crash_loop = row.app_state == proto::AppState::CrashLooping;
    v.metrics = metric_cells(row);
    v.info = info_rows(*device, row);

    // No text fetched, a fetched but empty log, and a log with lines are three different cases.
    // Only the last fills log_lines.
    if (!p.log_text)
        v.log_note = online ? "로그 보기를 누르면 이 기기의 런처 로그를 가져옵니다."
                            : "기기가 꺼져 있어 로그를 가져올 수 없습니다.";
    else if (p.log_text->empty())
        v.log_note = "로그가 비어 있습니다.";
    else {
        v.log_lines = log_lines(*p.log_text);
        // Puts the end of the log at the top: "a\nb\nc" is listed as c, b, a.
        std::reverse(v.log_lines.begin(), v.log_lines.end());
    }
    v.logs_received = p.logs_received;

    // Media commands have an in-flight slot of their own, so a log fetch or a reboot on its way
    // does not disable these buttons, nor the other way round.
    v.media_enabled = connected(m) && online && !p.media_in_flight;
    const bool reading =
        p.media_in_flight && std::holds_alternative<proto::MediaCommandStatus>(p.media_in_flight->command);
    v.media_read = Button{"media-read", reading ? "읽는 중…" : "다시 읽기", v.media_enabled};
    // A status read earlier stays visible when the device goes offline; its buttons are merely
    // disabled. The notes are for when nothing has been read, and a read under way takes
    // precedence over the online check.
    if (p.media_status)
        v.media = media_columns(*p.media_status, v.media_enabled);
    else
        v.media_note = reading ? "이 기기가 지금 트는 음악과 영상을 읽는 중입니다."
                       : online ? "다시 읽기를 누르면 이 기기가 지금 트는 음악과 영상을 가져옵니다."
                                : "기기가 꺼져 있어 음악과 영상을 볼 수 없습니다.";
    return v;
}

// ---- patch page ------------------------------------------------------------------------------

StateChip patch_state_chip(client::PatchState state) {
    using client::PatchState;
    // Unknown leaves the switch and shares the last return with values outside the enum, so a chip
    // always has a label.
    switch (state) {
        case PatchState::Unknown: break;
        case PatchState::NoTarget: return {"목표 없음", Colour::MUTED, Colour::GREY_BG};
        case PatchState::Fetching: return {"받는 중", Colour::AMBER, Colour::AMBER_BG};
        case PatchState::FetchFailed: return {"받지 못함", Colour::RED, Colour::RED_BG};
        case PatchState::Ready: return {"준비됨", Colour::BLUE, Colour::BLUE_BG};
        case PatchState::Applying: return {"적용 중", Colour::AMBER, Colour::AMBER_BG};
        case PatchState::Checking: return {"확인 중", Colour::AMBER, Colour::AMBER_BG};
        case PatchState::Applied: return {"적용됨", Colour::GREEN, Colour::GREEN_BG};
        case PatchState::RolledBack: return {"되돌림", Colour::RED, Colour::RED_BG};
    }
    return {"-", Colour::MUTED, Colour::GREY_BG};
}

namespace {

// Spelled out for ASCII whitespace, so the result does not depend on the locale. The bytes of a
// Korean character never match.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// True for an empty text as well, so one test covers both cases in which a target cannot be set.
bool only_blanks(std::string_view text) {
    for (char c : text)
        if (!blank(c)) return false;
    return true;
}

// The application target the snapshot gives a channel: its first entry's; none without one.
std::optional<proto::ReleaseVersion> channel_target(const proto::FleetSnapshot& s, proto::Channel c) {
    // The search ends at the first entry of the channel even when that entry has no application
    // target; later ones are not tried.
    for (const auto& view : s.channels)
        if (view.channel == c) return view.target.app;
    return std::nullopt;
}

// What "적용" would switch the kiosk to: the target it has fetched and does not run yet (or
// rolled back from), while that is still its channel's target. None: nothing to apply.
std::optional<proto::ReleaseVersion> release_to_apply(const proto::DeviceView& d, const client::PatchRow& r,
                                                      const std::optional<proto::ReleaseVersion>& channel) {
    if (!d.online_since) return std::nullopt;
    // In the other states the kiosk has no target, is still fetching, or is already applying or
    // running it.
    if (r.state != client::PatchState::Ready && r.state != client::PatchState::RolledBack) return std::nullopt;
    auto target = proto::release_version_from_str(r.target);
    // The kiosk must have fetched exactly its target, and the channel must still want that
    // version. With target 2026.11.09-1 and 2026.11.02-1 fetched there is nothing to apply, nor
    // when the channel has moved on. An empty channel target equals no version.
    if (!target || r.staged != r.target || *target != channel) return std::nullopt;
    return std::move(*target);
}

// Whether "되돌리기" has something to go back to: an earlier slot, and no apply under way.
bool can_roll_back(const proto::DeviceView& d, const client::PatchRow& r) {
    // Without a report the earlier slot is unknown, which counts as none.
    const proto::LauncherReport* report = report_of(d);
    return d.online_since && report && report->patch && report->patch->previous &&
           r.state != client::PatchState::Applying && r.state != client::PatchState::Checking;
}

// Returns a reference into c, so c must outlive its use. Any channel other than Dev takes the prod
// target.
const std::optional<proto::ReleaseVersion>& target_for(const PatchRowContext& c, proto::Channel channel) {
    return channel == proto::Channel::Dev ? c.dev_target : c.prod_target;
}

}  // namespace

std::vector<ChannelCard> channel_cards(const Monitor& m) {
    std::vector<ChannelCard> cards;
    if (!m.snapshot) return cards;
    // Fixes the order of the cards, and gives both channels a card even when the snapshot has no
    // entry for one.
    for (const proto::Channel c : {proto::Channel::Dev, proto::Channel::Prod}) {
        ChannelCard card;
        card.channel = c;
        card.name = std::string(proto::channel_text(c));
        card.description = c == proto::Channel::Dev ? "새 버전을 먼저 받아 보는 기기" : "나머지 전부";
        if (auto target = channel_target(*m.snapshot, c)) card.target = target->str();
        // editing holds at most one channel, so at most one card shows the input field.
        card.editing = m.patch_page.editing == c;
        card.edit = Button{"edit-target-" + card.name, "목표 바꾸기", connected(m) && !m.request_busy};
        // The text, the hint and the set and clear buttons are filled in only for the card being
        // edited. Clear needs a target to remove.
        if (card.editing) {
            card.text = m.patch_page.target_text;
            if (card.text.empty()) card.hint = "hv-release pack 으로 올린 버전. 예: 2026.11.09-1";
            card.set.enabled = !m.request_busy && !only_blanks(card.text);
            if (card.target) card.clear = Button{"target-clear", "없애기", !m.request_busy};
        }
        const ReleaseCounts& n = m.snapshot.releases(c);
        // All six are listed even at zero, so the chips keep their places from one draw to the
        // next.
        card.counters = {
            {fmt::format("기기 {}", n.total), Colour::MUTED, Colour::GREY_BG},
            {fmt::format("적용됨 {}", n.applied), Colour::GREEN, Colour::GREEN_BG},
            {fmt::format("준비됨 {}", n.ready), Colour::BLUE, Colour::BLUE_BG},
            {fmt::format("진행 중 {}", n.moving), Colour::AMBER, Colour::AMBER_BG},
            {fmt::format("손볼 것 {}", n.attention), Colour::RED, Colour::RED_BG},
            {fmt::format("오프라인 {}", n.offline), Colour::MUTED, Colour::GREY_BG},
        };
        cards.push_back(std::move(card));
    }
    return cards;
}

// Gathers once what is the same for every row. The rows can then be made one by one without the
// Monitor and without searching the channels again.
PatchRowContext patch_row_context(const Monitor& m) {
    PatchRowContext c;
    c.connected = connected(m);
    c.request_busy = m.request_busy;
    if (m.patch_page.in_flight) c.in_flight = m.patch_page.in_flight->kiosk_id;
    if (m.snapshot) {
        c.dev_target = channel_target(*m.snapshot, proto::Channel::Dev);
        c.prod_target = channel_target(*m.snapshot, proto::Channel::Prod);
    }
    return c;
}

// Works from one device and the shared context alone, which lets PatchRows build any row by
// itself.
PatchRowItem patch_row_item(const proto::DeviceView& d, const PatchRowContext& c) {
    PatchRowItem item;
    item.row = client::patch_row(d);
    const client::PatchRow& r = item.row;
    const proto::LauncherReport* report = report_of(d);
    item.host = report ? report->host.hostname : "-";
    const bool online = d.online_since.has_value();
    item.text = online ? Colour::TEXT : Colour::MUTED;
    const StateChip chip = patch_state_chip(r.state);
    item.state_label = std::string(chip.label);
    item.state_fg = chip.fg;
    item.state_bg = chip.bg;
    // Holds for apply and rollback alike. A command out for any kiosk blocks these buttons in
    // every row.
    const bool ready = c.connected && !c.in_flight && !c.request_busy;
    // Only changes the label in the kiosk's own row; ready is already false at that point.
    const bool sending = c.in_flight == d.kiosk_id.str();
    auto release = release_to_apply(d, r, target_for(c, d.channel));
    // Tells whether there is something to apply, even while the button is off for another reason.
    // It is read before release is moved from below.
    item.applies = release.has_value();
    const bool apply = ready && release;
    item.apply = Button{"apply-" + d.kiosk_id.str(), sending ? "보내는 중…" : "적용", apply};
    if (apply) item.apply_command = proto::DeviceCommandApplyRelease{std::move(*release)};
    item.rollback = Button{"rollback-" + d.kiosk_id.str(), "되돌리기", ready && can_roll_back(d, r)};
    item.other_channel = d.channel == proto::Channel::Dev ? proto::Channel::Prod : proto::Channel::Dev;
    // Moving a kiosk is a request about its channel, so unlike apply and rollback it needs neither
    // the kiosk online nor the command slot free.
    item.move =
        Button{"channel-" + d.kiosk_id.str(), fmt::format("{} 로 옮기기", proto::channel_text(item.other_channel)),
               c.connected && !c.request_busy};
    return item;
}

PatchRowItem PatchRows::operator[](std::size_t i) const { return patch_row_item(device(i), context); }

// Gives the index at which operator[] yields this kiosk, since both go through device(i). The
// search is linear, and an ID not in the list gives no index.
std::optional<std::size_t> PatchRows::find(std::string_view kiosk_id) const {
    for (std::size_t i = 0; i < size(); ++i)
        if (device(i).kiosk_id.str() == kiosk_id) return i;
    return std::nullopt;
}

PatchView patch_view(const Monitor& m) {
    PatchView v;
    const PatchPage& p = m.patch_page;
    v.banner = banner(m);
    v.body_opacity = body_opacity(m);
    // The page's own notice comes first; the general one is shown only when there is none, never
    // both.
    if (p.notice)
        v.notice = notice_view(*p.notice);
    else if (m.request_notice)
        v.request_notice = notice_view(*m.request_notice);
    const bool free = !p.in_flight;
    if (p.pending_confirm) {
        // Null means the question is about a rollback. The pointer refers into the page state,
        // which does not change during the call.
        const auto* apply = std::get_if<proto::DeviceCommandApplyRelease>(&p.pending_confirm->command);
        v.confirm = apply ? fmt::format(
                                "{} 의 앱을 {} 으로 바꿔 띄울까요? 손님 화면이 잠깐 꺼집니다. 제대로 뜨지 "
                                "않으면 기기가 스스로 되돌립니다.",
                                p.pending_confirm->kiosk_id, apply->version.str())
                          : fmt::format("{} 를 적용하기 전 버전으로 되돌릴까요? 손님 화면이 잠깐 꺼집니다.",
                                        p.pending_confirm->kiosk_id);
        // The kiosk's row decides again at every draw: one that has applied, dropped off line
        // or lost its target since the question was asked leaves nothing for go to send.
        bool still = false;
        if (m.snapshot)
            for (std::size_t i = 0; i < m.snapshot->devices.size(); ++i) {
                const proto::DeviceView& d = m.snapshot->devices[i];
                if (d.kiosk_id.str() != p.pending_confirm->kiosk_id) continue;
                // Set on finding the device, even if its command turns out to be obsolete, and
                // left empty when it is not in the snapshot. It is a position in the snapshot's
                // device list.
                v.confirm_row = i;
                const client::PatchRow r = client::patch_row(d);
                // The version named in the question must still be the one to apply. If it asked
                // about 2026.11.09-1 and the channel now has 2026.11.10-1, the answer is no, so a
                // version the user did not confirm is not sent.
                still = apply ? release_to_apply(d, r, channel_target(*m.snapshot, d.channel)) == apply->version
                              : can_roll_back(d, r);
                break;
            }
        v.patch_go = Button{"patch-go", apply ? "적용" : "되돌리기", free && connected(m) && still};
        if (v.patch_go.enabled) v.go_command = *p.pending_confirm;
    }
    // Copied before the snapshot check, so a target being typed is not lost from the view while
    // the page waits for the server.
    v.editing = p.editing;
    v.target_text = p.target_text;
    v.target_set.enabled = !m.request_busy && !only_blanks(p.target_text);
    if (!m.snapshot) {
        v.note = std::string(waiting_text);
        return v;
    }
    v.channels = channel_cards(m);
    if (m.snapshot->devices.empty()) v.no_devices_note = std::string(no_devices_text);
    // The snapshot, its order and the context go in together, so rows made later agree with one
    // another.
    v.rows = PatchRows{m.snapshot.shared(), patch_row_context(m), m.snapshot.order()};
    return v;
}

}  // namespace hv::monitor
