#pragma once
// What an operator asks one kiosk to do, and the kiosk's answer. The server reads a command
// from an operator's request and writes it anew for the kiosk, so a relayed command always
// reaches the kiosk in canonical form: defaults left out, unknown members dropped, unknown
// names written as "unknown".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::proto {

// ---- media commands, passed on to the kiosk application (tag `do`) ----

struct MediaCommandStatus {
    friend bool operator==(const MediaCommandStatus&, const MediaCommandStatus&) = default;
};
HV_VARIANT_RECORD(MediaCommandStatus, "MediaCommand::Status");

// Shuffled without `track`; in list order from `track` when given.
struct MediaCommandPlayMusic {
    std::string style;
    std::optional<std::string> track;
    friend bool operator==(const MediaCommandPlayMusic&, const MediaCommandPlayMusic&) = default;
};
HV_VARIANT_RECORD(MediaCommandPlayMusic, "MediaCommand::PlayMusic", HV_FIELD(style),
                  HV_FIELD(track, hv::json::defaulted | hv::json::omit_none));

struct MediaCommandStopMusic {
    friend bool operator==(const MediaCommandStopMusic&, const MediaCommandStopMusic&) = default;
};
HV_VARIANT_RECORD(MediaCommandStopMusic, "MediaCommand::StopMusic");

struct MediaCommandPlayVideo {
    std::string video;
    friend bool operator==(const MediaCommandPlayVideo&, const MediaCommandPlayVideo&) = default;
};
HV_VARIANT_RECORD(MediaCommandPlayVideo, "MediaCommand::PlayVideo", HV_FIELD(video));

struct MediaCommandStopVideo {
    friend bool operator==(const MediaCommandStopVideo&, const MediaCommandStopVideo&) = default;
};
HV_VARIANT_RECORD(MediaCommandStopVideo, "MediaCommand::StopVideo");

struct MediaCommand : std::variant<MediaCommandStatus, MediaCommandPlayMusic, MediaCommandStopMusic,
                                   MediaCommandPlayVideo, MediaCommandStopVideo, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(MediaCommand, "MediaCommand", "do", hv::json::unit_alt<MediaCommandStatus>("status"),
          hv::json::member_alt<MediaCommandPlayMusic>("play_music"),
          hv::json::unit_alt<MediaCommandStopMusic>("stop_music"),
          hv::json::member_alt<MediaCommandPlayVideo>("play_video"),
          hv::json::unit_alt<MediaCommandStopVideo>("stop_video"), hv::json::unknown_alt());

// ---- the kiosk's answer to any device command (tag `status`) ----

struct CommandReplyDone {
    std::optional<std::string> output;  // always a text; structured output is JSON inside it
    friend bool operator==(const CommandReplyDone&, const CommandReplyDone&) = default;
};
HV_VARIANT_RECORD(CommandReplyDone, "CommandReply::Done", HV_FIELD(output, hv::json::defaulted));

struct CommandReplyFailed {
    std::string reason;  // in the kiosk's words
    friend bool operator==(const CommandReplyFailed&, const CommandReplyFailed&) = default;
};
HV_VARIANT_RECORD(CommandReplyFailed, "CommandReply::Failed", HV_FIELD(reason));

struct CommandReplyUnsupported {
    friend bool operator==(const CommandReplyUnsupported&, const CommandReplyUnsupported&) = default;
};
HV_VARIANT_RECORD(CommandReplyUnsupported, "CommandReply::Unsupported");

struct CommandReply : std::variant<CommandReplyDone, CommandReplyFailed, CommandReplyUnsupported, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(CommandReply, "CommandReply", "status", hv::json::member_alt<CommandReplyDone>("done"),
          hv::json::member_alt<CommandReplyFailed>("failed"),
          hv::json::unit_alt<CommandReplyUnsupported>("unsupported"), hv::json::unknown_alt());

// ---- the signed server-move order ----

// Two texts relayed as they came: only the launcher checks the signature, over `order`
// exactly as signed, so the server never reads `order` as an object on the way through.
struct SignedMove {
    std::string order;      // a MoveOrder's JSON text
    std::string signature;  // Ed25519, 128 hexadecimal digits for the launcher; any text here
    friend bool operator==(const SignedMove&, const SignedMove&) = default;
};
HV_RECORD(SignedMove, "SignedMove", HV_FIELD(order), HV_FIELD(signature));

// Which kiosk moves where; read only from the text of SignedMove::order.
struct MoveOrder {
    KioskId kiosk;
    DevicePublicKey device;  // the launcher obeys only an order naming its own key
    std::string server;
    std::optional<std::string> releases;  // none: the release store in force stays
    std::int64_t issued_at = 0;           // ms since 1970
    std::int64_t expires_at = 0;
    friend bool operator==(const MoveOrder&, const MoveOrder&) = default;
};
HV_RECORD(MoveOrder, "MoveOrder", HV_FIELD(kiosk), HV_FIELD(device), HV_FIELD(server), HV_FIELD(releases),
          HV_FIELD(issued_at), HV_FIELD(expires_at));

// One JSON value with only white space around it.
hv::Result<MoveOrder> parse_move_order(std::string_view text);

// The same order as its texts and times only, nothing checked: what a relaying server that
// never obeys an order reads of it.
struct MoveOrderText {
    std::string kiosk;
    std::string device;
    std::string server;
    std::optional<std::string> releases;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    friend bool operator==(const MoveOrderText&, const MoveOrderText&) = default;
};
HV_RECORD(MoveOrderText, "MoveOrder", HV_FIELD(kiosk), HV_FIELD(device), HV_FIELD(server),
          HV_FIELD(releases, hv::json::defaulted), HV_FIELD(issued_at), HV_FIELD(expires_at));

// ---- device commands (tag `do`) ----

// The log a log request reads; a kiosk refuses to read `Unknown`.
enum class LogSource { Launcher, App, Agent, Boot, Unknown };
HV_NAMES(LogSource, "launcher", "app", "agent", "boot", "unknown");

struct DeviceCommandReboot {
    friend bool operator==(const DeviceCommandReboot&, const DeviceCommandReboot&) = default;
};
HV_VARIANT_RECORD(DeviceCommandReboot, "DeviceCommand::Reboot");

// The last `lines` lines of `source`, among those that meet every condition given.
struct DeviceCommandFetchLog {
    std::uint32_t lines = 0;
    LogSource source = LogSource::Launcher;
    std::optional<std::uint64_t> since_s;  // written within this many seconds
    std::optional<std::string> contains;   // letter case disregarded
    friend bool operator==(const DeviceCommandFetchLog&, const DeviceCommandFetchLog&) = default;
};
HV_VARIANT_RECORD(DeviceCommandFetchLog, "DeviceCommand::FetchLog", HV_FIELD(lines),
                  HV_FIELD(source, hv::json::defaulted | hv::json::omit_default),
                  HV_FIELD(since_s, hv::json::defaulted | hv::json::omit_none),
                  HV_FIELD(contains, hv::json::defaulted | hv::json::omit_none));

struct DeviceCommandRestartApp {
    friend bool operator==(const DeviceCommandRestartApp&, const DeviceCommandRestartApp&) = default;
};
HV_VARIANT_RECORD(DeviceCommandRestartApp, "DeviceCommand::RestartApp");

struct DeviceCommandApplyRelease {
    ReleaseVersion version;
    friend bool operator==(const DeviceCommandApplyRelease&, const DeviceCommandApplyRelease&) = default;
};
HV_VARIANT_RECORD(DeviceCommandApplyRelease, "DeviceCommand::ApplyRelease", HV_FIELD(version));

struct DeviceCommandRollbackRelease {
    friend bool operator==(const DeviceCommandRollbackRelease&, const DeviceCommandRollbackRelease&) = default;
};
HV_VARIANT_RECORD(DeviceCommandRollbackRelease, "DeviceCommand::RollbackRelease");

// `retry`: the very version already tried and reverted; `allow_older`: an older version.
struct DeviceCommandApplyLauncher {
    ReleaseVersion version;
    bool retry = false;
    bool allow_older = false;
    friend bool operator==(const DeviceCommandApplyLauncher&, const DeviceCommandApplyLauncher&) = default;
};
HV_VARIANT_RECORD(DeviceCommandApplyLauncher, "DeviceCommand::ApplyLauncher", HV_FIELD(version),
                  HV_FIELD(retry, hv::json::defaulted),
                  HV_FIELD(allow_older, hv::json::defaulted | hv::json::omit_default));

struct DeviceCommandApplyAgent {
    ReleaseVersion version;
    bool retry = false;
    bool allow_older = false;
    friend bool operator==(const DeviceCommandApplyAgent&, const DeviceCommandApplyAgent&) = default;
};
HV_VARIANT_RECORD(DeviceCommandApplyAgent, "DeviceCommand::ApplyAgent", HV_FIELD(version),
                  HV_FIELD(retry, hv::json::defaulted),
                  HV_FIELD(allow_older, hv::json::defaulted | hv::json::omit_default));

struct DeviceCommandMedia {
    MediaCommand media;
    friend bool operator==(const DeviceCommandMedia&, const DeviceCommandMedia&) = default;
};
HV_VARIANT_RECORD(DeviceCommandMedia, "DeviceCommand::Media", HV_FIELD(media));

struct DeviceCommandMoveServer {
    SignedMove order;
    friend bool operator==(const DeviceCommandMoveServer&, const DeviceCommandMoveServer&) = default;
};
HV_VARIANT_RECORD(DeviceCommandMoveServer, "DeviceCommand::MoveServer", HV_FIELD(order));

struct DeviceCommandSyncMedia {
    ReleaseVersion version;
    friend bool operator==(const DeviceCommandSyncMedia&, const DeviceCommandSyncMedia&) = default;
};
HV_VARIANT_RECORD(DeviceCommandSyncMedia, "DeviceCommand::SyncMedia", HV_FIELD(version));

struct DeviceCommand
    : std::variant<DeviceCommandReboot, DeviceCommandFetchLog, DeviceCommandRestartApp, DeviceCommandApplyRelease,
                   DeviceCommandRollbackRelease, DeviceCommandApplyLauncher, DeviceCommandApplyAgent,
                   DeviceCommandMedia, DeviceCommandMoveServer, DeviceCommandSyncMedia, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(DeviceCommand, "DeviceCommand", "do", hv::json::unit_alt<DeviceCommandReboot>("reboot"),
          hv::json::member_alt<DeviceCommandFetchLog>("fetch_log"),
          hv::json::unit_alt<DeviceCommandRestartApp>("restart_app"),
          hv::json::member_alt<DeviceCommandApplyRelease>("apply_release"),
          hv::json::unit_alt<DeviceCommandRollbackRelease>("rollback_release"),
          hv::json::member_alt<DeviceCommandApplyLauncher>("apply_launcher"),
          hv::json::member_alt<DeviceCommandApplyAgent>("apply_agent"),
          hv::json::member_alt<DeviceCommandMedia>("media"),
          hv::json::member_alt<DeviceCommandMoveServer>("move_server"),
          hv::json::member_alt<DeviceCommandSyncMedia>("sync_media"), hv::json::unknown_alt());

}  // namespace hv::proto
