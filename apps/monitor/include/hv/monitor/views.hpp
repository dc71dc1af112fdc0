#pragma once
// What each page shows, read from the Monitor and nothing else: texts, theme colours, enabled
// flags, element ids, opacities and the list items with what a click on them does. The window's
// QML only lays these out; every rule of what is shown when lives here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/client/rows.hpp"
#include "hv/monitor/state.hpp"

namespace hv::monitor {

// The theme's named colours, drawn opaque.
enum class Colour : std::uint8_t {
    BG,
    SIDEBAR_BG,
    PANEL,
    HOVER,
    BORDER,
    CHIP,
    GREY_BG,
    TEXT,
    MUTED,
    FAINT,
    ACCENT,
    ACCENT_HOVER,
    WHITE,
    DANGER,
    DANGER_HOVER,
    GREEN,
    GREEN_BG,
    BLUE,
    BLUE_BG,
    AMBER,
    AMBER_BG,
    RED,
    RED_BG,
};
std::string_view colour_name(Colour c);
std::uint32_t colour_value(Colour c);  // 0xRRGGBB

inline constexpr double disabled_opacity = 0.4;  // a control that cannot act
inline constexpr double dimmed_opacity = 0.5;    // the last list while the link is lost

struct NoticeView {
    std::string text;
    Colour foreground = Colour::GREEN;
    Colour background = Colour::GREEN_BG;
};
NoticeView notice_view(const Notice& notice);

struct Button {
    std::string id;
    std::string label;
    bool enabled = false;
    double opacity() const { return enabled ? 1.0 : disabled_opacity; }
};

// ---- root and sidebar ----

// The login screen replaces the whole layout while a login is needed.
bool shows_login(const Monitor& m);

enum class NavState : std::uint8_t { Selected, Normal, NotReady };

struct NavEntry {
    std::string id;  // the label
    std::string_view icon;
    NavState state = NavState::Normal;
    Colour colour = Colour::MUTED;
    std::optional<Page> page;             // none: the entry has no page and no click
    std::optional<std::string> count;     // "기기": the number of devices, in mono
    std::optional<std::size_t> badge;     // a count badge, only above 0
    std::optional<std::string> trailing;  // "준비 중" for an entry without a page
};

struct SidebarView {
    std::vector<NavEntry> entries;
    std::string status_text;
    Colour status_dot = Colour::AMBER;
    std::string server;  // server_label of the address
    std::string logout_id = "logout";
};
SidebarView sidebar_view(const Monitor& m);

// ---- login ----

struct LoginView {
    std::string server;
    std::string field_id = "password";
    std::optional<std::string> placeholder;  // while nothing is typed
    std::string mask;                        // one "●" per typed character
    std::optional<std::string> error;
    Button login;
};
LoginView login_view(const Monitor& m);

// ---- fleet page ----

struct Chip {
    std::string id;  // the label
    FleetFilter filter = FleetFilter::All;
    std::optional<std::size_t> count;  // only while a snapshot is known
    bool chosen = false;
    Colour text = Colour::MUTED;
};
// "전체", "온라인", "오프라인", with counts when given.
std::vector<Chip> filter_chip_items(std::optional<client::FleetCount> counts, FleetFilter current);

struct FleetRowItem {
    client::DeviceRow row;
    std::string id;                     // "device-" and the row's kiosk ID text
    std::optional<std::string> opens;   // the checked kiosk ID; none: no hover, no cursor, no click
    std::string subline;                // the PC name, and the iot-api endpoint when there is one
    Colour text = Colour::TEXT;         // MUTED for a device off line
    Colour connection = Colour::GREEN;  // the chip's pair
    Colour connection_bg = Colour::GREEN_BG;
    Colour app = Colour::FAINT;
    bool app_dot = false;  // crash looping
};
FleetRowItem fleet_row_item(client::DeviceRow row);
std::vector<FleetRowItem> fleet_row_items(const std::vector<client::DeviceRow>& rows);

// The table's rows after the filter, each formatted only when asked for: a redraw costs the
// filter over the devices, never a formatted row per device, as a list view shows a few dozen
// of thousands.
struct FleetRows {
    std::shared_ptr<const proto::FleetSnapshot> snapshot;
    std::vector<std::size_t> shown;  // positions in the snapshot's devices, in its order
    std::uint64_t order = 0;         // the snapshot's (HeldSnapshot::order)

    std::size_t size() const { return shown.size(); }
    bool empty() const { return shown.empty(); }
    const proto::DeviceView& device(std::size_t i) const { return snapshot->devices[shown[i]]; }
    FleetRowItem operator[](std::size_t i) const;  // formatted now
};

struct FleetView {
    std::optional<std::string> banner;    // the reason, while disconnected
    std::array<std::string, 3> counters;  // all, on line, off line; "-" without a snapshot
    std::vector<Chip> chips;
    std::optional<std::string> note;  // in place of the table
    FleetRows rows;                   // empty while the note shows
    double list_opacity = 1.0;
};
FleetView fleet_view(const Monitor& m);

// ---- approvals page ----

struct PendingCard {
    std::string id;      // "pending-<kiosk>-<code>"
    PendingKey key;      // what a click selects
    std::string waited;  // "45초 전"
    std::string line2;   // "PC · address"
    std::string badge;
    Colour badge_fg = Colour::BLUE;
    Colour badge_bg = Colour::BLUE_BG;
    bool highlighted = false;
    bool first = false;
};

struct PendingDetail {
    std::string kiosk_id;
    std::string waiting;  // "45초 전부터 기다리는 중"
    std::string code;
    std::string hostname;
    std::string remote_addr;
    std::string os;
    std::string launcher;
    bool replaces_approved = false;
};

// The card shown in detail: the chosen pair while it is listed; the first card only while
// nothing has been chosen. A chosen pair that left the list shows nothing until the operator
// picks again, so "승인" never falls through to another kiosk.
std::optional<std::size_t> pending_position(const Monitor& m);

struct ApprovalsView {
    std::optional<std::string> banner;
    std::optional<NoticeView> notice;
    std::optional<std::string> note;  // in place of the body
    std::vector<PendingCard> cards;
    std::optional<PendingDetail> detail;
    std::optional<std::string> selection_gone;  // in place of the detail
    std::string hint;
    Button reject{"reject", "거절"};
    Button approve{"approve", "승인"};
    std::optional<FeedRequest> reject_request;  // what the enabled buttons send
    std::optional<FeedRequest> approve_request;
    double body_opacity = 1.0;
};
ApprovalsView approvals_view(const Monitor& m);

// ---- device page ----

// What "fetch-log" sends: the launcher's last 200 lines, no time limit, no search text.
inline constexpr std::uint32_t log_line_count = 200;
proto::DeviceCommand fetch_log_command();

// The log text as its lines: cut at each line feed, a carriage return before it dropped, no
// empty line after a final line feed; empty lines inside stay.
std::vector<std::string> log_lines(std::string_view text);

// One music style or video the kiosk offers, and the command its "틀기" sends.
struct MediaItem {
    std::string label;  // a style's track count and "곡"; empty for a video
    std::string kind;   // "style" or "video"
    std::string id;
    std::string name;
    bool playing = false;
    friend bool operator==(const MediaItem&, const MediaItem&) = default;
};
struct PlayButton {
    std::string element_id;  // "play-<kind>-<id>"
    MediaItem item;
    proto::MediaCommand command;
    bool enabled = false;
};
std::vector<PlayButton> style_play_buttons(const std::vector<client::StyleEntry>& styles,
                                           std::optional<std::string_view> current, bool enabled);
std::vector<PlayButton> video_play_buttons(const std::vector<client::VideoEntry>& videos,
                                           std::optional<std::string_view> current, bool enabled);

// The music or the video half of the media card.
struct MediaColumn {
    std::string title;  // "음악", "두 번째 모니터"
    std::string label;  // what plays now
    Colour label_colour = Colour::FAINT;
    std::string list_id;  // "list-" and the title
    std::string empty_text;
    bool playing = false;
    Button stop;  // "stop-" and the title
    proto::MediaCommand stop_command;
    std::vector<PlayButton> rows;
};

struct MetricCell {
    std::string label;
    std::string value;
    bool mono = true;
    std::optional<std::uint8_t> bar;  // the CPU bar, while live
    std::optional<std::string> note;  // "마지막 보고 …" under the uptime
};

struct InfoRow {
    std::string label;
    std::string value;
    Colour colour = Colour::TEXT;
};

struct DeviceView {
    std::string kiosk_id;
    bool listed = false;                     // the snapshot still holds the device
    std::optional<std::string> absent_note;  // the short form's card, while not listed
    std::optional<client::DeviceRow> row;
    std::optional<std::string> chip;  // the connection's text, with a row
    Colour chip_fg = Colour::MUTED;
    Colour chip_bg = Colour::GREY_BG;
    std::optional<std::string> banner;
    std::optional<NoticeView> notice;
    std::optional<std::string> confirm;  // the confirmation strip's question
    Button fetch_log{"fetch-log", "로그 보기"};
    Button restart_app{"restart-app", "앱 재시작"};
    Button reboot{"reboot", "PC 재시작"};
    Button confirm_go{"confirm-go", "재시작"};
    Button confirm_cancel{"confirm-cancel", "취소", true};
    // What confirm-go sends: the command waiting when the page was drawn, while it may go.
    std::optional<proto::DeviceCommand> confirm_command;
    bool crash_loop = false;
    std::vector<MetricCell> metrics;
    std::string log_caption;
    std::optional<std::string> log_note;  // in place of the lines
    std::vector<std::string> log_lines;   // newest first, so the card opens on what just happened
    std::uint64_t logs_received = 0;      // a new one moves the list back to its top
    std::vector<InfoRow> info;
    bool media_enabled = false;
    Button media_read{"media-read", "다시 읽기"};
    std::optional<std::string> media_note;  // before the first status
    std::vector<MediaColumn> media;         // music, video; once a status was read
    double body_opacity = 1.0;
};
DeviceView device_view(const Monitor& m);

// ---- patch page ----

struct PatchRowItem {
    client::PatchRow row;
    std::string host;            // the last report's PC name, "-" without one
    Colour text = Colour::TEXT;  // MUTED off line
    std::string state_label;
    Colour state_fg = Colour::MUTED;
    Colour state_bg = Colour::GREY_BG;
    Button apply;
    bool applies = false;  // something to apply, whether or not it may go now
    Button rollback;
    Button move;
    std::optional<proto::DeviceCommand> apply_command;
    proto::Channel other_channel = proto::Channel::Dev;
};

// The chip label and colours of a patch state.
struct StateChip {
    std::string_view label;
    Colour fg;
    Colour bg;
};
StateChip patch_state_chip(client::PatchState state);

struct CountBadge {
    std::string text;
    Colour fg = Colour::MUTED;
    Colour bg = Colour::GREY_BG;
};

struct ChannelCard {
    proto::Channel channel = proto::Channel::Dev;
    std::string name;
    std::string description;
    std::optional<std::string> target;  // the channel's application target
    bool editing = false;               // the editor row stands in place of the target row
    Button edit;                        // "edit-target-<name>", not shown while editing
    Button set{"target-set", "정하기"};
    std::optional<Button> clear;  // only when the channel has a target
    Button cancel{"target-cancel", "취소", true};
    std::string field_id = "target-draft";
    std::string text;                  // what was typed
    std::optional<std::string> hint;   // while nothing is typed
    std::vector<CountBadge> counters;  // total, applied, ready, in progress, attention, off line
};

// One card per channel, dev first, with the counts the snapshot took as it arrived.
std::vector<ChannelCard> channel_cards(const Monitor& m);

// What a patch row reads of the Monitor besides its device: rows of one snapshot drawn under
// equal contexts are equal.
struct PatchRowContext {
    bool connected = false;
    bool request_busy = false;
    std::optional<std::string> in_flight;  // the kiosk a patch command is out for
    // The application target of each channel in the snapshot: a kiosk's report may still name
    // one its channel no longer has.
    std::optional<proto::ReleaseVersion> dev_target;
    std::optional<proto::ReleaseVersion> prod_target;
    friend bool operator==(const PatchRowContext&, const PatchRowContext&) = default;
};
PatchRowContext patch_row_context(const Monitor& m);
PatchRowItem patch_row_item(const proto::DeviceView& device, const PatchRowContext& context);

// Every device's patch row, each formatted only when asked for, as the fleet table's are.
struct PatchRows {
    std::shared_ptr<const proto::FleetSnapshot> snapshot;
    PatchRowContext context;
    std::uint64_t order = 0;  // the snapshot's (HeldSnapshot::order)

    std::size_t size() const { return snapshot ? snapshot->devices.size() : 0; }
    bool empty() const { return size() == 0; }
    const proto::DeviceView& device(std::size_t i) const { return snapshot->devices[i]; }
    PatchRowItem operator[](std::size_t i) const;  // formatted now
    // The first row of that kiosk, as the device page finds its device.
    std::optional<std::size_t> find(std::string_view kiosk_id) const;
};

struct PatchView {
    std::optional<std::string> banner;
    std::optional<NoticeView> notice;  // the page's own, else the request's: at most one
    std::optional<NoticeView> request_notice;
    std::optional<std::string> confirm;
    std::optional<std::size_t> confirm_row;  // the row of the kiosk it asks about
    Button patch_go{"patch-go", "적용"};
    Button patch_cancel{"patch-cancel", "취소", true};
    // What patch-go sends: the pair waiting when the page was drawn, while it may go.
    std::optional<PatchCommand> go_command;
    std::optional<std::string> note;             // no snapshot: the waiting panel alone
    std::optional<std::string> no_devices_note;  // in place of the list
    std::vector<ChannelCard> channels;
    PatchRows rows;  // empty without a snapshot
    std::optional<proto::Channel> editing;
    std::string target_text;
    Button target_set{"target-set", "정하기"};
    double body_opacity = 1.0;
};
PatchView patch_view(const Monitor& m);

}  // namespace hv::monitor
