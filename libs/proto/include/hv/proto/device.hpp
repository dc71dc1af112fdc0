#pragma once
// The kiosk link: every frame a launcher sends is one DeviceUp, every frame the server sends
// one DeviceDown, each one JSON text.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/channel.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::proto {

struct LauncherReport;  // report.hpp, which needs HostInfo from here

struct ProtoVersion {
    std::uint16_t major = 0;  // another major and the two sides cannot talk
    std::uint16_t minor = 0;
    friend bool operator==(const ProtoVersion&, const ProtoVersion&) = default;
};
HV_RECORD(ProtoVersion, "ProtoVersion", HV_FIELD(major), HV_FIELD(minor));

// "ProtoVersion { major: 1, minor: 0 }", the form log fields show.
std::string debug_text(const ProtoVersion& version);

struct HostInfo {
    std::string hostname;
    std::string os;  // name and version
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
};
HV_RECORD(HostInfo, "HostInfo", HV_FIELD(hostname), HV_FIELD(os));

// Why the server refuses a kiosk or an operator's login.
enum class RejectReason {
    IncompatibleProtocol,
    BadSignature,
    Denied,
    Busy,
    Unauthorized,
    TooManyAttempts,
    NotConfigured,
    Unknown,
};
// "IncompatibleProtocol", "Unknown", …: the form log lines and error texts show.
std::string_view debug_text(RejectReason reason);
HV_NAMES(RejectReason, "incompatible_protocol", "bad_signature", "denied", "busy", "unauthorized", "too_many_attempts",
         "not_configured", "unknown");

// ---- DeviceUp: from the launcher ----

// The first message of every connection.
struct DeviceHello {
    ProtoVersion proto;
    KioskId kiosk_id;
    std::string launcher_version;  // not checked; operators see it on waiting kiosks
    DevicePublicKey public_key;
    HostInfo host;
    friend bool operator==(const DeviceHello&, const DeviceHello&) = default;
};
HV_RECORD(DeviceHello, "DeviceHello", HV_FIELD(proto), HV_FIELD(kiosk_id), HV_FIELD(launcher_version),
          HV_FIELD(public_key), HV_FIELD(host));

// The proof's signature bytes of any length: a wrong length is the proof check's to find,
// so the kiosk link can answer it as a bad signature rather than a broken frame.
struct DeviceSignature {
    hv::Bytes bytes;
    friend bool operator==(const DeviceSignature&, const DeviceSignature&) = default;
};
hv::Status hv_json_read(const hv::json::Value& v, DeviceSignature& out);
void hv_json_write(hv::json::Writer& w, const DeviceSignature& v);

struct DeviceUpProof {
    DeviceSignature signature;  // P-256 ECDSA over the challenge message, r then s
    friend bool operator==(const DeviceUpProof&, const DeviceUpProof&) = default;
};
HV_VARIANT_RECORD(DeviceUpProof, "DeviceUp::Proof", HV_FIELD(signature));

// A report is large and kept whole by its readers, so the message holds it apart; it is
// never changed once made, so copies of the message may share it.
//
// The server keeps a kiosk's report only as its canonical text, the compact JSON the writer
// makes of it, and splices that text into every fleet answer instead of writing the report
// anew each time. Such a handle has no decoded form: `get()` is null and `*` a program fault.
class SharedReport {
public:
    SharedReport() = default;
    SharedReport(std::nullptr_t) {}
    template <class T>
    requires std::is_convertible_v<std::shared_ptr<T>, std::shared_ptr<const LauncherReport>> SharedReport(
        std::shared_ptr<T> report)
        : report_(std::move(report)) {}

    // The canonical text of `report` alone; the decoded form is let go.
    static SharedReport canonical(const LauncherReport& report);
    // A canonical text kept in memory that `owner` holds, such as a copy the keeper placed
    // where its long-lived records live.
    static SharedReport canonical_text(std::shared_ptr<const void> owner, std::string_view text);

    const LauncherReport* get() const { return report_.get(); }
    // Throws std::logic_error for a handle without a decoded report.
    const LauncherReport& operator*() const;
    const LauncherReport* operator->() const { return &**this; }
    // A report in either form.
    explicit operator bool() const { return report_ || text_; }
    // The canonical text when the handle keeps it.
    std::optional<std::string_view> text() const {
        if (!text_) return std::nullopt;
        return std::string_view(text_.get(), text_size_);
    }

    // The same report: the same handle, equal decoded reports or equal texts.
    friend bool operator==(const SharedReport& a, const SharedReport& b);
    friend bool operator==(const SharedReport& a, std::nullptr_t) { return !a; }

private:
    std::shared_ptr<const LauncherReport> report_;
    std::shared_ptr<const char> text_;  // shares its owner's count
    std::size_t text_size_ = 0;
};
hv::Status hv_json_read(const hv::json::Value& v, SharedReport& out);
// Throws std::logic_error for an empty handle: a report message always carries a report.
void hv_json_write(hv::json::Writer& w, const SharedReport& v);
// The report's own diagnostic form; an empty handle, which no reader makes, shows as None.
void hv_json_diagnostic(std::string& out, const SharedReport& v);

struct DeviceUpReport {
    std::uint64_t seq = 0;  // set by the kiosk
    SharedReport report;
};
HV_VARIANT_RECORD(DeviceUpReport, "DeviceUp::Report", HV_FIELD(seq), HV_FIELD(report));

struct DeviceUpCommandResult {
    std::uint64_t id = 0;  // the id of the DeviceDown command answered
    CommandReply reply;
    friend bool operator==(const DeviceUpCommandResult&, const DeviceUpCommandResult&) = default;
};
HV_VARIANT_RECORD(DeviceUpCommandResult, "DeviceUp::CommandResult", HV_FIELD(id), HV_FIELD(reply));

struct DeviceUp : std::variant<DeviceHello, DeviceUpProof, DeviceUpReport, DeviceUpCommandResult, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(DeviceUp, "DeviceUp", "kind", hv::json::inline_alt<DeviceHello>("hello"),
          hv::json::member_alt<DeviceUpProof>("proof"), hv::json::member_alt<DeviceUpReport>("report"),
          hv::json::member_alt<DeviceUpCommandResult>("command_result"), hv::json::unknown_alt());

// One frame from a kiosk: one JSON value nested at most 127 levels, white space around it.
hv::Result<DeviceUp> decode_device_up(std::string_view text);

// The compact text of one frame for the server, as the launcher sends it. A report message
// without its report is a program fault (std::logic_error).
std::string encode_device_up(const DeviceUp& message);
// The same into `out`, replacing what it held, so a sender that keeps one buffer reuses its room.
void encode_device_up(const DeviceUp& message, std::string& out);

// The variant a DeviceUp's `kind` names.
enum class DeviceUpKind { Hello, Proof, Report, CommandResult, Unknown };

// Reads the value of `kind` at the start of `text` (white space first): a JSON string, its
// escapes decoded, compared exactly; any other string is Unknown. Any other JSON value fails
// with "variant identifier", the end of the text as the end of input, with line and column.
hv::Result<DeviceUpKind> device_up_tag(std::string_view text);

// ---- DeviceDown: from the server ----

// Fresh random bytes the kiosk signs to prove its key.
struct ChallengeNonce {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const ChallengeNonce&, const ChallengeNonce&) = default;
};
// Exactly 64 hexadecimal digits of either case; written in lower case.
hv::Status hv_json_read(const hv::json::Value& v, ChallengeNonce& out);
void hv_json_write(hv::json::Writer& w, const ChallengeNonce& v);

struct DeviceDownChallenge {
    ChallengeNonce nonce;
    friend bool operator==(const DeviceDownChallenge&, const DeviceDownChallenge&) = default;
};
HV_VARIANT_RECORD(DeviceDownChallenge, "DeviceDown::Challenge", HV_FIELD(nonce));

// Not approved with this key: the kiosk waits for an operator.
struct DeviceDownPending {
    friend bool operator==(const DeviceDownPending&, const DeviceDownPending&) = default;
};
HV_VARIANT_RECORD(DeviceDownPending, "DeviceDown::Pending");

struct DeviceDownWelcome {
    std::int64_t server_time = 0;  // ms since 1970, 0 for a clock before 1970
    friend bool operator==(const DeviceDownWelcome&, const DeviceDownWelcome&) = default;
};
HV_VARIANT_RECORD(DeviceDownWelcome, "DeviceDown::Welcome", HV_FIELD(server_time));

struct DeviceDownRejected {
    RejectReason reason = RejectReason::Unknown;
    friend bool operator==(const DeviceDownRejected&, const DeviceDownRejected&) = default;
};
HV_VARIANT_RECORD(DeviceDownRejected, "DeviceDown::Rejected", HV_FIELD(reason));

struct DeviceDownCommand {
    std::uint64_t id = 0;  // carried back in the kiosk's command result
    DeviceCommand command;
    friend bool operator==(const DeviceDownCommand&, const DeviceDownCommand&) = default;
};
HV_VARIANT_RECORD(DeviceDownCommand, "DeviceDown::Command", HV_FIELD(id), HV_FIELD(command));

struct DeviceDownTarget {
    ChannelTarget target;  // of the kiosk's channel
    friend bool operator==(const DeviceDownTarget&, const DeviceDownTarget&) = default;
};
HV_VARIANT_RECORD(DeviceDownTarget, "DeviceDown::Target", HV_FIELD(target));

struct DeviceDownIotApi {
    IotApi iot_api;
    friend bool operator==(const DeviceDownIotApi&, const DeviceDownIotApi&) = default;
};
HV_VARIANT_RECORD(DeviceDownIotApi, "DeviceDown::IotApi", HV_FIELD(iot_api));

struct DeviceDown : std::variant<DeviceDownChallenge, DeviceDownPending, DeviceDownWelcome, DeviceDownRejected,
                                 DeviceDownCommand, DeviceDownTarget, DeviceDownIotApi, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(DeviceDown, "DeviceDown", "kind", hv::json::member_alt<DeviceDownChallenge>("challenge"),
          hv::json::unit_alt<DeviceDownPending>("pending"), hv::json::member_alt<DeviceDownWelcome>("welcome"),
          hv::json::member_alt<DeviceDownRejected>("rejected"), hv::json::member_alt<DeviceDownCommand>("command"),
          hv::json::member_alt<DeviceDownTarget>("target"), hv::json::member_alt<DeviceDownIotApi>("iot_api"),
          hv::json::unknown_alt());

// The compact text of one frame for the kiosk. Cannot fail for any value of the type; a
// failure would be a program fault ("DeviceDown 은 항상 JSON 으로 바뀐다").
std::string encode_device_down(const DeviceDown& message);

// One frame from the server, as the launcher reads it: one JSON value nested at most 128
// levels, white space around it. Kinds and reject reasons it does not know read as Unknown.
hv::Result<DeviceDown> decode_device_down(std::string_view text);

}  // namespace hv::proto

template <>
struct fmt::formatter<hv::proto::ProtoVersion> : fmt::formatter<std::string_view> {
    auto format(const hv::proto::ProtoVersion& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hv::proto::debug_text(v), ctx);
    }
};
