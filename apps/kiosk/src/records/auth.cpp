/*
 * Reads the answer to a verify request and sorts it into a grant or a request still to be handled.
 * The reader fills one VerifyResult with both possibilities, and classify then picks one. The
 * grant's fields lie beside the other members in the same object, so they are gathered separately.
 */
#include "hv/kiosk/records/auth.hpp"

#include <array>
#include <vector>

namespace hv::kiosk {

namespace json = hv::json;

namespace {

// The order must match granted_field, which maps 0 to device, 1 to place and the rest to account.
constexpr std::array<std::string_view, 3> granted_names = {"device", "place", "account"};

std::optional<json::OwnedValue>& granted_field(Granted& g, std::size_t i) {
    return i == 0 ? g.device : i == 1 ? g.place : g.account;
}

}  // namespace

Status hv_json_read(const json::Value& v, VerifyResult& out) {
    if (!v.is_object()) return fail(json::invalid_type(v, "struct VerifyResult"));
    bool seen_request = false;
    bool seen_auth = false;
    // Points into `v`, so nothing is copied until a name is known to belong to the grant; other
    // names are dropped without an error.
    std::vector<const json::Value*> held;
    for (const json::Value& m : v.items()) {
        if (m.key() == "requestInfo") {
            if (seen_request) {
                json::detail::failed_here(m);
                return fail(json::duplicate_field("requestInfo"));
            }
            seen_request = true;
            HV_TRY_VOID(json::read_field_value(m, out.request_info));
        } else if (m.key() == "deviceAuth") {
            if (seen_auth) {
                json::detail::failed_here(m);
                return fail(json::duplicate_field("deviceAuth"));
            }
            // Marked before the null check, so a second deviceAuth is a duplicate even if the
            // first was null.
            seen_auth = true;
            if (m.is_null())
                out.device_auth.reset();
            else
                out.device_auth.emplace(m);
        } else {
            held.push_back(&m);
        }
    }
    // The grant is made from what was held back, once the object has ended.
    std::array<bool, granted_names.size()> seen{};
    // Runs second, which settles the error reported: if both "device" and "deviceAuth" appear
    // twice, the deviceAuth duplicate is the one returned, wherever it stands.
    for (const json::Value* m : held) {
        for (std::size_t i = 0; i < granted_names.size(); ++i) {
            if (m->key() != granted_names[i]) continue;
            if (seen[i]) {
                json::detail::failed_here(v);
                return fail(json::duplicate_field(granted_names[i]));
            }
            seen[i] = true;
            auto& field = granted_field(out.granted, i);
            if (m->is_null())
                field.reset();
            else
                field.emplace(*m);
        }
    }
    return {};
}

std::string write_verify_request(const VerifyRequest& request) { return json::encode(request); }

Result<VerifyResult> read_verify_result(std::string_view body) { return json::decode_strict<VerifyResult>(body); }

Result<std::optional<Granted>> read_granted(const json::Value& v) {
    return json::decode_value<std::optional<Granted>>(v);
}

std::string write_granted(const std::optional<Granted>& granted) { return json::encode(granted); }

Result<VerifyOutcome> classify(VerifyResult result) {
    // The grant wins over a request in the same answer.
    if (result.device_auth) return VerifyOutcome(std::in_place_index<0>, std::move(result.granted));
    if (result.request_info) return VerifyOutcome(std::in_place_index<1>, std::move(*result.request_info));
    return fail("iot-api 의 답에 인증 정보도 요청 정보도 없다");
}

}  // namespace hv::kiosk
