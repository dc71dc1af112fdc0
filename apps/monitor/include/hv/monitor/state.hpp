#pragma once
// Everything the monitor's window knows and does, without a window: the last snapshot, what
// was sent and not yet answered, the notices, the login and target fields, and every action a
// click or key runs. The window only draws this state (views.hpp) and calls these actions;
// the network thread's events come in through `apply_feed_event`.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hv/client/media.hpp"
#include "hv/client/rows.hpp"
#include "hv/monitor/feed.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"

namespace hv::monitor {

// What a failed send shows: the network thread has ended and will not come back.
inline constexpr std::string_view stopped_text = "서버와 말하는 부분이 멈췄습니다. 프로그램을 다시 시작해 주세요.";
// The approvals page's chosen kiosk is no longer waiting.
inline constexpr std::string_view selection_gone_text = "선택한 기기가 목록에서 빠졌습니다. 다시 골라 주세요.";
// Fields take at most this many characters (code points).
inline constexpr std::size_t field_limit = 256;

enum class Page : std::uint8_t { Devices, Approvals, Patch };
enum class FleetFilter : std::uint8_t { All, Online, Offline };

struct Notice {
    std::string text;
    bool success = false;
    friend bool operator==(const Notice&, const Notice&) = default;
};

// A waiting device as the server lists it: one kiosk ID may wait with several keys.
struct PendingKey {
    std::string kiosk_id;
    std::string fingerprint;
    friend bool operator==(const PendingKey&, const PendingKey&) = default;
};

// A device command and the kiosk it went to; its answer carries both back.
struct PatchCommand {
    std::string kiosk_id;
    proto::DeviceCommand command;
    friend bool operator==(const PatchCommand&, const PatchCommand&) = default;
};

struct MediaRequest {
    std::uint64_t id = 0;
    proto::MediaCommand command;
    friend bool operator==(const MediaRequest&, const MediaRequest&) = default;
};

// A command sent and not yet answered outlives the page state around it: `reset` keeps
// `in_flight`, so its buttons stay disabled until the answer comes, whatever page is shown.
struct PatchPage {
    std::string target_text;
    std::optional<PatchCommand> in_flight;
    std::optional<PatchCommand> pending_confirm;
    std::optional<Notice> notice;
    std::optional<proto::Channel> editing;

    void reset();
    void apply_command_result(const std::string& kiosk_id, const proto::DeviceCommand& command,
                              const CommandResult& result);
};

struct DevicePage {
    std::optional<Notice> notice;
    std::optional<std::string> log_text;
    std::uint64_t logs_received = 0;  // every fetched log counts, also one equal to the last
    std::optional<client::MediaStatus> media_status;
    std::optional<MediaRequest> media_in_flight;
    std::optional<PatchCommand> in_flight;  // kept by reset, see PatchPage
    std::optional<proto::DeviceCommand> pending_confirm;

    void reset();
    // The answer's texts go to the page only while `shown` (the page shows that kiosk).
    void apply_command_result(const proto::DeviceCommand& command, const CommandResult& result, bool shown);
    void apply_media_result(std::uint64_t id, const proto::MediaCommand& command, const CommandResult& result);
};

// The Notice of a finished request: its success text, or its failure text, a space and the error.
Notice request_outcome(const FeedRequest& request, const std::optional<std::string>& error);

// The address without its scheme: what follows the first "://", or all of it.
std::string_view server_label(std::string_view server_address);

// What a key press did to a one-line field.
enum class EditOutcome : std::uint8_t { Submit, Changed, Unchanged };

// One key on a field that only grows and shrinks at its end: "enter" submits, "escape" empties,
// "backspace" takes the last character (a whole code point); otherwise the typed text, or the
// clipboard's with the command modifier and "v", is added without control characters up to
// `field_limit` characters. Any other key with the command modifier types nothing.
EditOutcome edit_field(std::string& text, std::string_view key, bool command_modifier,
                       std::optional<std::string_view> typed,
                       const std::function<std::optional<std::string>()>& clipboard);

class Monitor {
public:
    Monitor(std::string server_address, CommandSender commands);

    // ---- state (read by the views; changed by the actions and events below) ----
    std::string server_address;
    std::string password_text;
    PatchPage patch_page;
    HeldSnapshot snapshot;
    std::optional<PendingKey> selected_pending;
    std::optional<Notice> request_notice;
    std::optional<std::string> login_error;
    std::optional<std::string> device_id;
    DevicePage device_page;
    ConnectionStatus connection;
    std::uint64_t media_seq = 0;
    bool request_busy = false;
    bool login_busy = false;
    Page page = Page::Devices;
    FleetFilter filter = FleetFilter::All;

    // ---- the network thread's side ----
    void apply_feed_event(FeedEvent event);
    // The events queue has ended: the network thread is gone, so the list is no longer live.
    void apply_feed_end();
    // Applies every event waiting in `events`, then its end when it has ended. True when
    // anything changed.
    bool pump(EventReceiver& events);

    // ---- navigation and selection ----
    void select_page(Page page);
    void open_device(const std::string& kiosk_id);
    void close_device();
    void set_filter(FleetFilter filter);
    void select_pending(std::string kiosk_id, std::string fingerprint);

    // ---- login ----
    void submit_login();
    void logout();
    // The password field's keys; true when the window is to be redrawn.
    bool password_key(std::string_view key, bool command_modifier, std::optional<std::string_view> typed,
                      const std::function<std::optional<std::string>()>& clipboard);

    // ---- requests ----
    void send_request(FeedRequest request);
    void edit_target(proto::Channel channel);
    void close_target_editor();
    void clear_target(proto::Channel channel);
    void save_target();
    void move_channel(const std::string& kiosk_id, proto::Channel channel);
    // The target field's keys; true when the window is to be redrawn.
    bool target_key(std::string_view key, bool command_modifier, std::optional<std::string_view> typed,
                    const std::function<std::optional<std::string>()>& clipboard);

    // ---- device commands ----
    void ask_patch_command(const std::string& kiosk_id, proto::DeviceCommand command);
    void send_patch_command(const std::string& kiosk_id, proto::DeviceCommand command);
    void cancel_patch_command();
    void ask_device_command(proto::DeviceCommand command);
    void send_device_command(proto::DeviceCommand command);
    void cancel_device_command();
    void send_media(proto::MediaCommand command);

private:
    bool send(FeedCommand command);

    CommandSender commands_;
};

}  // namespace hv::monitor
