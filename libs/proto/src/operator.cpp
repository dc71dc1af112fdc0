#include "hv/proto/operator.hpp"

#include <array>
#include <ostream>

#include "hv/json/diagnostic.hpp"
#include "hv/json/reader.hpp"

namespace hv::proto {

namespace {

// The nesting limit of the fleet link readers; the message's own object is the first level.
constexpr hv::json::ParseOptions link_options{.max_depth = 127};

constexpr std::array<std::string_view, 2> result_sides = {"Ok", "Err"};

}  // namespace

hv::Status read_request_result(const hv::json::Value& v, RequestResult& out) {
    if (v.is_string()) {
        const std::string_view side = v.as_string();
        // Both sides carry a value; a bare name has none.
        if (side == "Ok" || side == "Err") return hv::fail("invalid type: unit variant, expected newtype variant");
        return hv::fail(hv::json::unknown_variant(side, result_sides));
    }
    if (!v.is_object()) return hv::fail(hv::json::invalid_type(v, "string or map"));
    if (v.items().size() != 1) return hv::fail(hv::json::invalid_value(v, "map with a single key"));
    const hv::json::Value& only = v.items()[0];
    if (only.key() == "Ok") {
        out = HV_TRY(hv::json::decode_value<OperatorResponse>(only));
        return {};
    }
    if (only.key() == "Err") {
        out = HV_TRY(hv::json::decode_value<ApiError>(only));
        return {};
    }
    return hv::fail(hv::json::unknown_variant(only.key(), result_sides));
}

void write_request_result(hv::json::Writer& w, const RequestResult& result) {
    w.begin_object();
    if (const auto* ok = std::get_if<OperatorResponse>(&result)) {
        w.key("Ok");
        hv::json::write(w, *ok);
    } else {
        w.key("Err");
        hv::json::write(w, std::get<ApiError>(result));
    }
    w.end_object();
}

void diagnostic_request_result(std::string& out, const RequestResult& result) {
    if (const auto* ok = std::get_if<OperatorResponse>(&result)) {
        out += "Ok(";
        hv::json::diagnostic(out, *ok);
    } else {
        out += "Err(";
        hv::json::diagnostic(out, std::get<ApiError>(result));
    }
    out += ')';
}

std::string debug_text(const CredentialPassword&) { return "Password(…)"; }

void hv_json_diagnostic(std::string& out, const CredentialPassword& password) { out += debug_text(password); }

std::string debug_text(const CredentialSession& session) { return "Session(" + debug_text(session.token) + ")"; }

std::string debug_text(const Credential& credential) {
    if (const auto* p = std::get_if<CredentialPassword>(&credential)) return debug_text(*p);
    if (const auto* s = std::get_if<CredentialSession>(&credential)) return debug_text(*s);
    return "Unknown";
}

std::string debug_text(const IssuedSession& session) {
    return fmt::format("IssuedSession {{ token: {}, expires_at: {} }}", debug_text(session.token), session.expires_at);
}

std::ostream& operator<<(std::ostream& os, const CredentialPassword& password) { return os << debug_text(password); }

std::ostream& operator<<(std::ostream& os, const CredentialSession& session) { return os << debug_text(session); }

std::ostream& operator<<(std::ostream& os, const Credential& credential) { return os << debug_text(credential); }

std::ostream& operator<<(std::ostream& os, const IssuedSession& session) { return os << debug_text(session); }

hv::Result<OperatorUp> decode_operator_up(std::string_view text) {
    return hv::json::decode<OperatorUp>(text, link_options);
}

hv::Result<OperatorUpKind> operator_up_tag(std::string_view text) {
    static_assert(hv::json::alternative_count<OperatorUp>() == static_cast<std::size_t>(OperatorUpKind::Unknown) + 1);
    const std::string tag = HV_TRY(hv::json::parse_tag_value(text, link_options));
    // Every string selects an alternative: names compare exactly, anything else is Unknown.
    return static_cast<OperatorUpKind>(*hv::json::alternative_by_name<OperatorUp>(tag));
}

namespace {

// Close to the size of a fleet answer, so its megabytes are laid down once rather than
// copied over at every doubling of the text.
std::size_t expected_size(const OperatorDown& message) {
    constexpr std::size_t per_device = 320;   // the members around a report
    constexpr std::size_t per_report = 1024;  // a report kept only decoded
    constexpr std::size_t per_pending = 320;
    const auto* response = std::get_if<OperatorDownResponse>(&message);
    const auto* ok = response ? std::get_if<OperatorResponse>(&response->result) : nullptr;
    const auto* fleet = ok ? std::get_if<FleetSnapshot>(ok) : nullptr;
    if (!fleet) return 0;
    std::size_t n = 512 + fleet->pending.size() * per_pending;
    for (const auto& d : fleet->devices) {
        n += per_device;
        if (d.report && d.report->value) n += d.report->value.text() ? d.report->value.text()->size() : per_report;
    }
    return n;
}

}  // namespace

std::string encode_operator_down(const OperatorDown& message) {
    // The writer only appends to a growing text and has no failure of its own.
    hv::json::Writer w;
    w.reserve(expected_size(message));
    hv::json::write(w, message);
    return w.take();
}

std::string encode_operator_up(const OperatorUp& message) {
    // As above: nothing in an OperatorUp has a form the writer could refuse.
    return hv::json::encode(message);
}

hv::Result<OperatorDown> decode_operator_down(std::string_view text) {
    return hv::json::decode<OperatorDown>(text, link_options);
}

std::string diagnostic_text(const OperatorDown& message) { return hv::json::diagnostic_text(message); }

std::string diagnostic_text(const OperatorResponse& response) { return hv::json::diagnostic_text(response); }

}  // namespace hv::proto
