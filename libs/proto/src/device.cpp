/*
 * Reads and writes the JSON messages exchanged with devices, along with the signature, nonce and
 * report values inside them. A report handle can hold a decoded report, its encoded text, or
 * neither, and the comparison, writing and diagnostic code each choose a path by which form is
 * present. Text is reused where possible and decoded only when a caller needs the members. Failed
 * reads come back as results, while using a handle in a form it lacks throws.
 */
#include "hv/proto/device.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "hv/json/diagnostic.hpp"
#include "hv/json/reader.hpp"
#include "hv/proto/report.hpp"

namespace hv::proto {

namespace {

// The nesting limit of the fleet link readers; the message's own object is the first level.
constexpr json::ParseOptions link_options{.max_depth = 127};
// The launcher's reader counts one level more than the server's.
constexpr json::ParseOptions launcher_options{.max_depth = 128};

}  // namespace

std::string_view debug_text(RejectReason reason) {
    switch (reason) {
        case RejectReason::IncompatibleProtocol: return "IncompatibleProtocol";
        case RejectReason::BadSignature: return "BadSignature";
        case RejectReason::Denied: return "Denied";
        case RejectReason::Busy: return "Busy";
        case RejectReason::Unauthorized: return "Unauthorized";
        case RejectReason::TooManyAttempts: return "TooManyAttempts";
        case RejectReason::NotConfigured: return "NotConfigured";
        case RejectReason::Unknown: break;
    }
    return "Unknown";
}

std::string debug_text(const ProtoVersion& version) {
    return fmt::format("ProtoVersion {{ major: {}, minor: {} }}", version.major, version.minor);
}

// No length rule applies here: any hex that decodes is accepted, and verify_proof later requires
// 64 bytes.
Status hv_json_read(const json::Value& v, DeviceSignature& out) {
    return json::read_checked_string(v, out, [](const std::string& text) -> Result<DeviceSignature> {
        return DeviceSignature{HV_TRY(signature_from_hex(text))};
    });
}

void hv_json_write(json::Writer& w, const DeviceSignature& v) { w.hex(v.bytes); }

Status hv_json_read(const json::Value& v, SharedReport& out) {
    // Reading into a local first leaves the caller's handle untouched when the report fails to
    // parse.
    auto report = json::Access::make<LauncherReport>();
    HV_TRY_VOID(json::read(v, report));
    out = std::make_shared<const LauncherReport>(std::move(report));
    return {};
}

SharedReport SharedReport::canonical(const LauncherReport& report) {
    auto text = std::make_shared<const std::string>(json::encode(report));
    // The pointer is passed as owner by copy, so the string outlives this function and the view
    // into it stays valid.
    return canonical_text(text, *text);
}

SharedReport SharedReport::canonical_text(std::shared_ptr<const void> owner, std::string_view text) {
    SharedReport out;
    // The aliasing constructor points at the characters but shares ownership with the owner, so
    // the buffer lives as long as the handle. The view must therefore lie inside memory that the
    // owner keeps alive and unchanged.
    out.text_ = std::shared_ptr<const char>(std::move(owner), text.data());
    out.text_size_ = text.size();
    return out;
}

// Callers must check get() first, because a handle made by canonical_text has no decoded report
// even though it is not empty.
const LauncherReport& SharedReport::operator*() const {
    if (!report_) throw std::logic_error("보고가 글로만 남아 있어 풀어 볼 수 없다");
    return *report_;
}

bool operator==(const SharedReport& a, const SharedReport& b) {
    // Handles sharing the same pointers are equal without looking at content, and so are two empty
    // ones.
    if (a.report_ == b.report_ && a.text_ == b.text_) return true;
    if (a.report_ && b.report_) return *a.report_ == *b.report_;
    if (a.text_ && b.text_) return *a.text() == *b.text();
    // In the mixed case the decoded side is encoded for the comparison, so equality depends on the
    // stored text being byte for byte what json::encode produces; extra whitespace would make
    // equal reports differ.
    if (a.report_ && b.text_) return json::encode(*a.report_) == *b.text();
    if (a.text_ && b.report_) return *a.text() == json::encode(*b.report_);
    return false;
}

namespace {

// The decoded form of a handle that keeps only the text; the text came from the writer, so
// it reads back.
LauncherReport decoded_text(std::string_view text) {
    auto report = json::decode<LauncherReport>(text);
    if (!report) throw std::logic_error("보고의 글을 다시 읽지 못했다: " + report.error().text());
    return std::move(*report);
}

}  // namespace

void hv_json_write(json::Writer& w, const SharedReport& v) {
    if (!v) throw std::logic_error("DeviceUp 의 report 메시지에 보고가 없다");
    // The text is the compact form; a writer that lays out or widens numbers writes anew.
    if (v.text() && w.compact()) return w.raw(*v.text());
    if (v.get()) return json::write(w, *v);
    // Only text is held but the writer is not compact, so the report is decoded for this call
    // alone and is not kept in the handle.
    json::write(w, decoded_text(*v.text()));
}

void hv_json_diagnostic(std::string& out, const SharedReport& v) {
    if (!v) {
        out += "None";
        return;
    }
    if (v.get()) return json::diagnostic(out, *v);
    json::diagnostic(out, decoded_text(*v.text()));
}

Result<DeviceUp> decode_device_up(std::string_view text) { return json::decode<DeviceUp>(text, link_options); }

Result<DeviceUpKind> device_up_tag(std::string_view text) {
    // The cast below needs alternatives and enumerators in the same order; this assertion checks
    // only that their counts agree, with Unknown last.
    static_assert(json::alternative_count<DeviceUp>() == static_cast<std::size_t>(DeviceUpKind::Unknown) + 1);
    const std::string tag = HV_TRY(json::parse_tag_value(text, link_options));
    // Every string selects an alternative: names compare exactly, anything else is Unknown.
    return static_cast<DeviceUpKind>(*json::alternative_by_name<DeviceUp>(tag));
}

Status hv_json_read(const json::Value& v, ChallengeNonce& out) {
    return json::read_checked_string(v, out, [](const std::string& text) -> Result<ChallengeNonce> {
        ChallengeNonce nonce;
        if (text.size() % 2 != 0) return fail("Odd number of digits");
        // The length must match before decoding, since the bytes go straight into a fixed array.
        if (text.size() != 2 * nonce.bytes.size()) return fail("Invalid string length");
        HV_TRY_VOID(hex_decode_into(text, nonce.bytes));
        return nonce;
    });
}

void hv_json_write(json::Writer& w, const ChallengeNonce& v) { w.hex(v.bytes); }

std::string encode_device_down(const DeviceDown& message) {
    // The writer only appends to a growing text and has no failure of its own.
    return json::encode(message);
}

std::string encode_device_up(const DeviceUp& message) { return json::encode(message); }

void encode_device_up(const DeviceUp& message, std::string& out) { json::encode_into(message, out); }

Result<DeviceDown> decode_device_down(std::string_view text) {
    return json::decode<DeviceDown>(text, launcher_options);
}

}  // namespace hv::proto
