#pragma once
// The operator link's messages: what an operator tool sends (`OperatorUp`: hello with its
// credential, numbered requests) and what the server answers (`OperatorDown`: welcome with
// a login ticket, refusal, responses carrying a fleet snapshot, audit rows, an approval
// record or an error). The server reads OperatorUp and writes OperatorDown; the operator
// tools use the same declarations the other way round. The defaults below are the tools'
// reading of what the server always writes; they only loosen reading, never the written form.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/channel.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"
#include "hv/proto/report.hpp"

namespace hv::proto {

// ---- login ----------------------------------------------------------------------------------

// The operator password, unchanged (nothing trimmed or folded). Its debug form hides it.
struct CredentialPassword {
    std::string password;
    friend bool operator==(const CredentialPassword&, const CredentialPassword&) = default;
};
HV_VARIANT_RECORD(CredentialPassword, "Credential::Password", HV_FIELD(password));

// A login ticket an earlier password login issued.
struct CredentialSession {
    SessionToken token;
    friend bool operator==(const CredentialSession&, const CredentialSession&) = default;
};
HV_VARIANT_RECORD(CredentialSession, "Credential::Session", HV_FIELD(token));

struct Credential : std::variant<CredentialPassword, CredentialSession, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(Credential, "Credential", "by", hv::json::member_alt<CredentialPassword>("password"),
          hv::json::member_alt<CredentialSession>("session"), hv::json::unknown_alt());

// The login ticket handed out after a password login.
struct IssuedSession {
    SessionToken token;
    std::int64_t expires_at = 0;  // ms since 1970
    friend bool operator==(const IssuedSession&, const IssuedSession&) = default;
};
HV_RECORD(IssuedSession, "IssuedSession", HV_FIELD(token), HV_FIELD(expires_at));

// Debug forms that never show the password or the token: "Password(…)",
// "Session(SessionToken(…))", "Unknown", "IssuedSession { token: SessionToken(…), expires_at: N }".
std::string debug_text(const CredentialPassword& password);
std::string debug_text(const CredentialSession& session);
std::string debug_text(const Credential& credential);
std::string debug_text(const IssuedSession& session);
std::ostream& operator<<(std::ostream& os, const CredentialPassword& password);
std::ostream& operator<<(std::ostream& os, const CredentialSession& session);
std::ostream& operator<<(std::ostream& os, const Credential& credential);
std::ostream& operator<<(std::ostream& os, const IssuedSession& session);
// The diagnostic form of a password credential hides the password too: "Password(…)".
void hv_json_diagnostic(std::string& out, const CredentialPassword& password);

// ---- records of the answers -----------------------------------------------------------------

// One row of the audit log, as stored. `kiosk_id` is plain text here, not checked.
struct AuditEntry {
    std::int64_t at = 0;
    std::string action;
    std::string kiosk_id;
    std::string detail;
    std::string client;
    std::string remote_addr;
    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};
HV_RECORD(AuditEntry, "AuditEntry", HV_FIELD(at), HV_FIELD(action), HV_FIELD(kiosk_id, hv::json::defaulted),
          HV_FIELD(detail, hv::json::defaulted), HV_FIELD(client, hv::json::defaulted),
          HV_FIELD(remote_addr, hv::json::defaulted));

// The approval record of one kiosk, exported by one server and imported by another.
struct ApprovedDevice {
    KioskId kiosk_id;
    DevicePublicKey public_key;
    Channel channel{};
    friend bool operator==(const ApprovedDevice&, const ApprovedDevice&) = default;
};
HV_RECORD(ApprovedDevice, "ApprovedDevice", HV_FIELD(kiosk_id), HV_FIELD(public_key), HV_FIELD(channel));

// A kiosk's last report with the time the server received it. The report is shared with the
// message it came in and the fleet view, so a fleet snapshot copies none of it.
struct Stamped {
    SharedReport value;
    std::int64_t received_at = 0;
    friend bool operator==(const Stamped&, const Stamped&) = default;
};
HV_RECORD(Stamped, "Stamped", HV_FIELD(value), HV_FIELD(received_at));

// One approved kiosk. At most one of `iot_api` (the chosen endpoint, configured) and
// `iot_api_not_configured` (the chosen name, which the server lacks) is set by the server.
struct DeviceView {
    KioskId kiosk_id;
    std::int64_t first_seen = 0;
    std::optional<std::int64_t> online_since;  // none while not connected
    std::int64_t last_seen = 0;
    std::optional<Stamped> report;
    Channel channel = Channel::Prod;
    std::optional<IotApi> iot_api;
    std::optional<IotApiName> iot_api_not_configured;
    friend bool operator==(const DeviceView&, const DeviceView&) = default;
};
HV_RECORD(DeviceView, "DeviceView", HV_FIELD(kiosk_id), HV_FIELD(first_seen), HV_FIELD(online_since),
          HV_FIELD(last_seen), HV_FIELD(report), HV_FIELD(channel, hv::json::defaulted),
          HV_FIELD(iot_api, hv::json::defaulted), HV_FIELD(iot_api_not_configured, hv::json::defaulted));

// One kiosk waiting for approval; one kiosk ID may wait with several keys, one row each.
struct PendingDevice {
    KioskId kiosk_id;
    Fingerprint fingerprint;
    std::int64_t since = 0;
    std::string remote_addr;
    std::string launcher_version;
    HostInfo host;
    bool replaces_approved = false;
    friend bool operator==(const PendingDevice&, const PendingDevice&) = default;
};
HV_RECORD(PendingDevice, "PendingDevice", HV_FIELD(kiosk_id), HV_FIELD(fingerprint), HV_FIELD(since),
          HV_FIELD(remote_addr), HV_FIELD(launcher_version), HV_FIELD(host), HV_FIELD(replaces_approved));

struct ChannelView {
    Channel channel{};
    ChannelTarget target;
    friend bool operator==(const ChannelView&, const ChannelView&) = default;
};
HV_RECORD(ChannelView, "ChannelView", HV_FIELD(channel), HV_FIELD(target, hv::json::defaulted));

// The fleet at one moment (`at`, the server's clock, is what operator displays measure
// ages against).
struct FleetSnapshot {
    std::int64_t at = 0;
    std::vector<DeviceView> devices;
    std::vector<PendingDevice> pending;
    std::vector<ChannelView> channels;
    std::vector<IotApi> iot_apis;
    friend bool operator==(const FleetSnapshot&, const FleetSnapshot&) = default;
};
HV_RECORD(FleetSnapshot, "FleetSnapshot", HV_FIELD(at), HV_FIELD(devices), HV_FIELD(pending, hv::json::defaulted),
          HV_FIELD(channels, hv::json::defaulted), HV_FIELD(iot_apis, hv::json::defaulted));

// ---- requests -------------------------------------------------------------------------------

struct OperatorRequestFleet {
    friend bool operator==(const OperatorRequestFleet&, const OperatorRequestFleet&) = default;
};
HV_VARIANT_RECORD(OperatorRequestFleet, "OperatorRequest::Fleet");

struct OperatorRequestApprove {
    KioskId kiosk_id;
    Fingerprint fingerprint;
    friend bool operator==(const OperatorRequestApprove&, const OperatorRequestApprove&) = default;
};
HV_VARIANT_RECORD(OperatorRequestApprove, "OperatorRequest::Approve", HV_FIELD(kiosk_id), HV_FIELD(fingerprint));

struct OperatorRequestReject {
    KioskId kiosk_id;
    Fingerprint fingerprint;
    friend bool operator==(const OperatorRequestReject&, const OperatorRequestReject&) = default;
};
HV_VARIANT_RECORD(OperatorRequestReject, "OperatorRequest::Reject", HV_FIELD(kiosk_id), HV_FIELD(fingerprint));

struct OperatorRequestLogout {
    friend bool operator==(const OperatorRequestLogout&, const OperatorRequestLogout&) = default;
};
HV_VARIANT_RECORD(OperatorRequestLogout, "OperatorRequest::Logout");

struct OperatorRequestCommand {
    KioskId kiosk_id;
    DeviceCommand command;
    friend bool operator==(const OperatorRequestCommand&, const OperatorRequestCommand&) = default;
};
HV_VARIANT_RECORD(OperatorRequestCommand, "OperatorRequest::Command", HV_FIELD(kiosk_id), HV_FIELD(command));

// No `app` clears the channel's application target.
struct OperatorRequestSetTarget {
    Channel channel{};
    std::optional<ReleaseVersion> app;
    friend bool operator==(const OperatorRequestSetTarget&, const OperatorRequestSetTarget&) = default;
};
HV_VARIANT_RECORD(OperatorRequestSetTarget, "OperatorRequest::SetTarget", HV_FIELD(channel),
                  HV_FIELD(app, hv::json::defaulted));

struct OperatorRequestSetMediaTarget {
    Channel channel{};
    std::optional<ReleaseVersion> media;
    friend bool operator==(const OperatorRequestSetMediaTarget&, const OperatorRequestSetMediaTarget&) = default;
};
HV_VARIANT_RECORD(OperatorRequestSetMediaTarget, "OperatorRequest::SetMediaTarget", HV_FIELD(channel),
                  HV_FIELD(media, hv::json::defaulted));

struct OperatorRequestSetChannel {
    KioskId kiosk_id;
    Channel channel{};
    friend bool operator==(const OperatorRequestSetChannel&, const OperatorRequestSetChannel&) = default;
};
HV_VARIANT_RECORD(OperatorRequestSetChannel, "OperatorRequest::SetChannel", HV_FIELD(kiosk_id), HV_FIELD(channel));

struct OperatorRequestSetIotApi {
    KioskId kiosk_id;
    IotApiName name;
    friend bool operator==(const OperatorRequestSetIotApi&, const OperatorRequestSetIotApi&) = default;
};
HV_VARIANT_RECORD(OperatorRequestSetIotApi, "OperatorRequest::SetIotApi", HV_FIELD(kiosk_id), HV_FIELD(name));

// Filters of the audit query; `limit` is clamped by the query (0 counts as 1, at most 1000),
// not here. The array form needs all five values.
struct OperatorRequestAudit {
    std::optional<KioskId> kiosk_id;
    std::optional<std::uint64_t> since_s;
    std::optional<std::string> action;
    bool with_log_reads = false;
    std::uint32_t limit = 0;
    friend bool operator==(const OperatorRequestAudit&, const OperatorRequestAudit&) = default;
};
HV_VARIANT_RECORD(OperatorRequestAudit, "OperatorRequest::Audit", HV_FIELD(kiosk_id), HV_FIELD(since_s),
                  HV_FIELD(action), HV_FIELD(with_log_reads, hv::json::defaulted), HV_FIELD(limit));

struct OperatorRequestExportDevice {
    KioskId kiosk_id;
    friend bool operator==(const OperatorRequestExportDevice&, const OperatorRequestExportDevice&) = default;
};
HV_VARIANT_RECORD(OperatorRequestExportDevice, "OperatorRequest::ExportDevice", HV_FIELD(kiosk_id));

struct OperatorRequestImportDevice {
    ApprovedDevice device;
    friend bool operator==(const OperatorRequestImportDevice&, const OperatorRequestImportDevice&) = default;
};
HV_VARIANT_RECORD(OperatorRequestImportDevice, "OperatorRequest::ImportDevice", HV_FIELD(device));

struct OperatorRequest
    : std::variant<OperatorRequestFleet, OperatorRequestApprove, OperatorRequestReject, OperatorRequestLogout,
                   OperatorRequestCommand, OperatorRequestSetTarget, OperatorRequestSetMediaTarget,
                   OperatorRequestSetChannel, OperatorRequestSetIotApi, OperatorRequestAudit,
                   OperatorRequestExportDevice, OperatorRequestImportDevice, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(OperatorRequest, "OperatorRequest", "op", hv::json::unit_alt<OperatorRequestFleet>("fleet"),
          hv::json::member_alt<OperatorRequestApprove>("approve"),
          hv::json::member_alt<OperatorRequestReject>("reject"), hv::json::unit_alt<OperatorRequestLogout>("logout"),
          hv::json::member_alt<OperatorRequestCommand>("command"),
          hv::json::member_alt<OperatorRequestSetTarget>("set_target"),
          hv::json::member_alt<OperatorRequestSetMediaTarget>("set_media_target"),
          hv::json::member_alt<OperatorRequestSetChannel>("set_channel"),
          hv::json::member_alt<OperatorRequestSetIotApi>("set_iot_api"),
          hv::json::member_alt<OperatorRequestAudit>("audit"),
          hv::json::member_alt<OperatorRequestExportDevice>("export_device"),
          hv::json::member_alt<OperatorRequestImportDevice>("import_device"), hv::json::unknown_alt());

// ---- responses ------------------------------------------------------------------------------

struct OperatorResponseDone {
    friend bool operator==(const OperatorResponseDone&, const OperatorResponseDone&) = default;
};
HV_VARIANT_RECORD(OperatorResponseDone, "OperatorResponse::Done");

// The kiosk carried a command out; `output` is what its launcher returned, if anything.
struct OperatorResponseCommandDone {
    std::optional<std::string> output;
    friend bool operator==(const OperatorResponseCommandDone&, const OperatorResponseCommandDone&) = default;
};
HV_VARIANT_RECORD(OperatorResponseCommandDone, "OperatorResponse::CommandDone", HV_FIELD(output, hv::json::defaulted));

// Audit rows, newest first.
struct OperatorResponseAudit {
    std::vector<AuditEntry> entries;
    friend bool operator==(const OperatorResponseAudit&, const OperatorResponseAudit&) = default;
};
HV_VARIANT_RECORD(OperatorResponseAudit, "OperatorResponse::Audit", HV_FIELD(entries));

// The successful answer to a request. The fleet snapshot and the approval record stand
// inline, beside `kind`.
struct OperatorResponse : std::variant<FleetSnapshot, OperatorResponseDone, OperatorResponseCommandDone,
                                       OperatorResponseAudit, ApprovedDevice, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(OperatorResponse, "OperatorResponse", "kind", hv::json::inline_alt<FleetSnapshot>("fleet"),
          hv::json::unit_alt<OperatorResponseDone>("done"),
          hv::json::member_alt<OperatorResponseCommandDone>("command_done"),
          hv::json::member_alt<OperatorResponseAudit>("audit"), hv::json::inline_alt<ApprovedDevice>("device"),
          hv::json::unknown_alt());

enum class ErrorCode { Unsupported, NotFound, Offline, Timeout, DeviceFailed, Internal, Conflict, Unknown };
HV_NAMES(ErrorCode, "unsupported", "not_found", "offline", "timeout", "device_failed", "internal", "conflict",
         "unknown");

// Why a request failed: a kind for programs and a polite Korean sentence for the operator.
struct ApiError {
    ErrorCode code{};
    std::string message;
    friend bool operator==(const ApiError&, const ApiError&) = default;
};
HV_RECORD(ApiError, "ApiError", HV_FIELD(code), HV_FIELD(message));

struct RequestResult;
hv::Status read_request_result(const hv::json::Value& v, RequestResult& out);
void write_request_result(hv::json::Writer& w, const RequestResult& result);
// "Ok(…)" or "Err(…)" around the side's own diagnostic form.
void diagnostic_request_result(std::string& out, const RequestResult& result);

// A response's `result`: {"Ok": OperatorResponse} or {"Err": ApiError}, member names
// capitalised as shown.
struct RequestResult : std::variant<OperatorResponse, ApiError> {
    using variant::variant;
    // Hidden friends: found only for a RequestResult itself. Declared at namespace scope,
    // they would also take an OperatorResponse or an ApiError through the converting
    // constructor, and writing either would wrap it again without end.
    friend hv::Status hv_json_read(const hv::json::Value& v, RequestResult& out) { return read_request_result(v, out); }
    friend void hv_json_write(hv::json::Writer& w, const RequestResult& result) { write_request_result(w, result); }
    friend void hv_json_diagnostic(std::string& out, const RequestResult& result) {
        diagnostic_request_result(out, result);
    }
};

// ---- the two messages -----------------------------------------------------------------------

// The tool's first message. No credential leaves the decision to the operator session.
struct OperatorUpHello {
    ProtoVersion proto;
    std::string client;  // free text naming the tool; kept with its tickets and audit rows
    std::optional<Credential> credential;
    friend bool operator==(const OperatorUpHello&, const OperatorUpHello&) = default;
};
HV_VARIANT_RECORD(OperatorUpHello, "OperatorUp::Hello", HV_FIELD(proto), HV_FIELD(client),
                  HV_FIELD(credential, hv::json::defaulted));

// One numbered request; the response carries `id` back as `re`.
struct OperatorUpRequest {
    std::uint64_t id = 0;
    OperatorRequest request;
    friend bool operator==(const OperatorUpRequest&, const OperatorUpRequest&) = default;
};
HV_VARIANT_RECORD(OperatorUpRequest, "OperatorUp::Request", HV_FIELD(id), HV_FIELD(request));

struct OperatorUp : std::variant<OperatorUpHello, OperatorUpRequest, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(OperatorUp, "OperatorUp", "kind", hv::json::member_alt<OperatorUpHello>("hello"),
          hv::json::member_alt<OperatorUpRequest>("request"), hv::json::unknown_alt());

// The login succeeded; `session` is the new ticket after a password login, none after a
// login with a ticket.
struct OperatorDownWelcome {
    ProtoVersion proto;
    std::string server_version;
    std::optional<IssuedSession> session;
    friend bool operator==(const OperatorDownWelcome&, const OperatorDownWelcome&) = default;
};
HV_VARIANT_RECORD(OperatorDownWelcome, "OperatorDown::Welcome", HV_FIELD(proto), HV_FIELD(server_version),
                  HV_FIELD(session, hv::json::defaulted));

struct OperatorDownRejected {
    RejectReason reason{};
    friend bool operator==(const OperatorDownRejected&, const OperatorDownRejected&) = default;
};
HV_VARIANT_RECORD(OperatorDownRejected, "OperatorDown::Rejected", HV_FIELD(reason));

struct OperatorDownResponse {
    std::uint64_t re = 0;
    RequestResult result;
    friend bool operator==(const OperatorDownResponse&, const OperatorDownResponse&) = default;
};
HV_VARIANT_RECORD(OperatorDownResponse, "OperatorDown::Response", HV_FIELD(re), HV_FIELD(result));

struct OperatorDown : std::variant<OperatorDownWelcome, OperatorDownRejected, OperatorDownResponse, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(OperatorDown, "OperatorDown", "kind", hv::json::member_alt<OperatorDownWelcome>("welcome"),
          hv::json::member_alt<OperatorDownRejected>("rejected"),
          hv::json::member_alt<OperatorDownResponse>("response"), hv::json::unknown_alt());

// ---- entry points ---------------------------------------------------------------------------

// One frame's text from an operator tool: exactly one JSON value, at most 127 levels deep.
// Any failure anywhere fails the whole frame; failures of the text itself carry
// " at line L column C".
hv::Result<OperatorUp> decode_operator_up(std::string_view text);

// The variant an OperatorUp's `kind` names.
enum class OperatorUpKind { Hello, Request, Unknown };

// Reads the value of `kind` at the start of `text` (white space first): a JSON string, its
// escapes decoded, compared exactly; any other string is Unknown. Any other JSON value fails
// with "variant identifier", the end of the text as the end of input, with line and column.
hv::Result<OperatorUpKind> operator_up_tag(std::string_view text);

// The compact text of one frame for an operator tool, members in declared order. Cannot fail
// for any value of the type; a failure would be a program fault:
// "OperatorDown 은 항상 JSON 으로 바뀐다".
std::string encode_operator_down(const OperatorDown& message);

// ---- the operator tools' side ---------------------------------------------------------------

// The compact text of one frame for the server: members in declared order, absent optional
// members of the message and its requests as null, those of device and media commands left
// out. Cannot fail for any value of the type (texts, integers, booleans and records of them);
// a failure would be a program fault: "OperatorUp 은 항상 JSON 으로 바뀐다".
std::string encode_operator_up(const OperatorUp& message);

// One frame's text from the server: exactly one JSON value, at most 127 levels deep; unknown
// kinds, codes and reasons read as Unknown, unknown members are skipped. Any failure anywhere
// fails the whole frame; failures of the text itself carry " at line L column C", failures of
// the members read afterwards do not.
hv::Result<OperatorDown> decode_operator_down(std::string_view text);

// The diagnostic text form, as a tool shows an answer it did not expect: declared names,
// members in order, "SessionToken(…)" for every ticket.
std::string diagnostic_text(const OperatorDown& message);
std::string diagnostic_text(const OperatorResponse& response);

}  // namespace hv::proto

// Log fields: the same hiding debug forms.
template <>
struct fmt::formatter<hv::proto::Credential> : fmt::formatter<std::string_view> {
    auto format(const hv::proto::Credential& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hv::proto::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<hv::proto::CredentialPassword> : fmt::formatter<std::string_view> {
    auto format(const hv::proto::CredentialPassword& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hv::proto::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<hv::proto::CredentialSession> : fmt::formatter<std::string_view> {
    auto format(const hv::proto::CredentialSession& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hv::proto::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<hv::proto::IssuedSession> : fmt::formatter<std::string_view> {
    auto format(const hv::proto::IssuedSession& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hv::proto::debug_text(v), ctx);
    }
};
