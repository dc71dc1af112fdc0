#pragma once
// The lines between the launcher and the kiosk application on the launcher's pipe: one compact
// JSON object per line. Down: the screen to show and media commands; up: hello, signs of life
// and the answers to media commands. The application reads and writes the same records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/command.hpp"

namespace hv::proto {

// One bound for the lines of both ends, their line feed and a carriage return before it not
// counted: a longer line ends its connection. A media status carries every track id of the
// kiosk, escaped inside the answer's output, so the bound is that of a media manifest.
inline constexpr std::size_t app_line_limit = 1'048'576;

// ---- the screen the application shows (tag `screen`) ----

struct ScreenConnecting {
    std::string kiosk_id;
    friend bool operator==(const ScreenConnecting&, const ScreenConnecting&) = default;
};
HV_VARIANT_RECORD(ScreenConnecting, "Screen::Connecting", HV_FIELD(kiosk_id));

struct ScreenWaitingForApproval {
    std::string kiosk_id;
    std::string code;  // the confirmation code an operator compares
    friend bool operator==(const ScreenWaitingForApproval&, const ScreenWaitingForApproval&) = default;
};
HV_VARIANT_RECORD(ScreenWaitingForApproval, "Screen::WaitingForApproval", HV_FIELD(kiosk_id), HV_FIELD(code));

struct ScreenReady {
    std::string kiosk_id;
    friend bool operator==(const ScreenReady&, const ScreenReady&) = default;
};
HV_VARIANT_RECORD(ScreenReady, "Screen::Ready", HV_FIELD(kiosk_id));

struct Screen : std::variant<ScreenConnecting, ScreenWaitingForApproval, ScreenReady, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(Screen, "Screen", "screen", hv::json::member_alt<ScreenConnecting>("connecting"),
          hv::json::member_alt<ScreenWaitingForApproval>("waiting_for_approval"),
          hv::json::member_alt<ScreenReady>("ready"), hv::json::unknown_alt());

// ---- launcher to application (tag `kind`) ----

struct AppDownShow {
    Screen screen;
    friend bool operator==(const AppDownShow&, const AppDownShow&) = default;
};
HV_VARIANT_RECORD(AppDownShow, "AppDown::Show", HV_FIELD(screen));

// Ids count from 1 on each connection; the answer carries the same id back.
struct AppDownMedia {
    std::uint64_t id = 0;
    MediaCommand media;
    friend bool operator==(const AppDownMedia&, const AppDownMedia&) = default;
};
HV_VARIANT_RECORD(AppDownMedia, "AppDown::Media", HV_FIELD(id), HV_FIELD(media));

struct AppDown : std::variant<AppDownShow, AppDownMedia, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(AppDown, "AppDown", "kind", hv::json::member_alt<AppDownShow>("show"),
          hv::json::member_alt<AppDownMedia>("media"), hv::json::unknown_alt());

// ---- application to launcher (tag `kind`) ----

struct AppUpHello {
    std::string app_version;
    friend bool operator==(const AppUpHello&, const AppUpHello&) = default;
};
HV_VARIANT_RECORD(AppUpHello, "AppUp::Hello", HV_FIELD(app_version));

struct AppUpAlive {
    friend bool operator==(const AppUpAlive&, const AppUpAlive&) = default;
};
HV_VARIANT_RECORD(AppUpAlive, "AppUp::Alive");

struct AppUpAnswer {
    std::uint64_t id = 0;
    CommandReply reply;
    friend bool operator==(const AppUpAnswer&, const AppUpAnswer&) = default;
};
HV_VARIANT_RECORD(AppUpAnswer, "AppUp::Answer", HV_FIELD(id), HV_FIELD(reply));

struct AppUp : std::variant<AppUpHello, AppUpAlive, AppUpAnswer, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(AppUp, "AppUp", "kind", hv::json::member_alt<AppUpHello>("hello"), hv::json::unit_alt<AppUpAlive>("alive"),
          hv::json::member_alt<AppUpAnswer>("answer"), hv::json::unknown_alt());

// The compact text of one message, without the line feed. Cannot fail for any value; a failure
// would be a program fault ("AppDown 은 항상 JSON 으로 바뀐다").
std::string encode_app_down(const AppDown& message);
std::string encode_app_up(const AppUp& message);

// One line's text (line feed and a carriage return before it already removed): one JSON value
// nested at most 128 levels, only white space after it. Unknown kinds read as Unknown.
Result<AppUp> read_app_up_text(std::string_view text);
Result<AppDown> read_app_down_text(std::string_view text);

}  // namespace hv::proto
