#pragma once
// hvk's parsed command line: the global options and one subcommand with its arguments, every
// value already checked, so a handler never sees raw text for an ID, a channel, a version, an
// endpoint name, a confirmation code, a span or a log source.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"

namespace hv::hvk {

using proto::Fingerprint;
using proto::IotApiName;
using proto::KioskId;
using proto::LogSource;
using proto::ReleaseVersion;
// A span of time in whole seconds, at least 1.
using Seconds = std::uint64_t;

namespace rel {
struct Status {};
struct Target {
    proto::Channel channel;
    std::string version;  // "none" clears the target; any other word is checked by the handler
};
struct Apply {
    std::optional<KioskId> kiosk;
    std::optional<proto::Channel> channel;
    bool yes = false;
};
struct Ship {
    proto::Channel channel;
    std::optional<std::filesystem::path> app;
    std::optional<std::filesystem::path> launcher;
    std::optional<std::filesystem::path> agent;
    std::optional<std::filesystem::path> from;
    std::optional<std::filesystem::path> media;
    std::optional<ReleaseVersion> version;
    std::filesystem::path store;
    bool confirm_prod = false;
    std::optional<std::filesystem::path> key_file;  // else the tool reads HV_RELEASE_KEY_FILE itself
};
struct Media {
    std::vector<std::string> targets;  // kiosk IDs and the media version last, split by the handler
    std::optional<proto::Channel> channel;
    Seconds wait = 0;
};
struct Agent {
    KioskId kiosk;
    ReleaseVersion version;
    bool retry = false;
    bool allow_older = false;
};
struct Launcher {
    KioskId kiosk;
    ReleaseVersion version;
    bool retry = false;
    bool allow_older = false;
};
struct Rollback {
    KioskId kiosk;
    bool yes = false;
};
}  // namespace rel

struct ReleaseCmd : std::variant<rel::Status, rel::Target, rel::Apply, rel::Ship, rel::Media, rel::Agent, rel::Launcher,
                                 rel::Rollback> {
    using variant::variant;
};

namespace cmd {
struct Login {
    bool use_stdin = false;  // `--stdin`
};
struct Logout {};
struct Status {
    bool watch = false;
};
struct Pending {};
struct Approve {
    KioskId kiosk;
    std::optional<Fingerprint> code;  // trimmed and upper-cased
    bool yes = false;
};
struct Reject {
    KioskId kiosk;
    std::optional<Fingerprint> code;
};
struct Logs {
    KioskId kiosk;
    LogSource source = LogSource::Launcher;
    std::uint32_t lines = 0;
    std::optional<Seconds> since;
    std::optional<std::string> grep;
};
struct Audit {
    std::optional<KioskId> kiosk;
    std::optional<Seconds> since;
    std::optional<std::string> action;
    bool with_log_reads = false;
    std::uint32_t lines = 0;
};
struct Diagnose {
    KioskId kiosk;
    Seconds since = 0;
};
struct Reboot {
    KioskId kiosk;
    bool yes = false;
};
struct RestartApp {
    KioskId kiosk;
    bool yes = false;
};
struct Media {
    KioskId kiosk;
};
struct Music {
    KioskId kiosk;
    std::optional<std::string> style;
    std::optional<std::string> track;
    bool stop = false;
};
struct Video {
    KioskId kiosk;
    std::optional<std::string> video;
    bool stop = false;
};
struct Release {
    ReleaseCmd command;
};
struct Channel {
    KioskId kiosk;
    proto::Channel channel;
};
struct IotApi {
    KioskId kiosk;
    std::optional<IotApiName> name;
    bool yes = false;
};
struct MoveServer {
    std::vector<KioskId> kiosks;  // in the order typed; empty with `--channel`
    std::optional<proto::Channel> channel;
    std::string to;
    std::optional<std::string> releases;
    bool releases_folder = false;
    bool yes = false;
};
}  // namespace cmd

// The variants in the order of the help's command list.
struct Cmd : std::variant<cmd::Login, cmd::Logout, cmd::Status, cmd::Pending, cmd::Approve, cmd::Reject, cmd::Logs,
                          cmd::Audit, cmd::Diagnose, cmd::Reboot, cmd::RestartApp, cmd::Media, cmd::Music, cmd::Video,
                          cmd::Release, cmd::Channel, cmd::IotApi, cmd::MoveServer> {
    using variant::variant;
};

struct Args {
    std::string server;  // `--server`, else HV_SERVER, else "ws://127.0.0.1:8787"; used as given
    bool json = false;
    Cmd command;
};

}  // namespace hv::hvk
