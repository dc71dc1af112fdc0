#pragma once
// The operator client's errors: the two kinds callers decide by (a login that is needed, a
// request the server refused with its code) and the Korean texts of the server's refusals.
// Every other failure is a plain text with its causes.
#include <optional>

#include "hv/error.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/operator.hpp"

namespace hv::client {

// No usable login ticket for the server: the operator logs in with the password again.
struct LoginRequired {
    friend bool operator==(const LoginRequired&, const LoginRequired&) = default;
};

// A request the server answered with an error of its own; the error's text is `message` alone.
struct Refused {
    proto::ErrorCode code{};
    std::string message;
    friend bool operator==(const Refused&, const Refused&) = default;
};

// "로그인이 필요합니다.", marked LoginRequired.
Error login_required();
// True when LoginRequired marks any link of the chain; never for a text that merely matches.
bool is_login_required(const Error& e);
// The code of the outermost refusal in the chain, none for every other failure.
std::optional<proto::ErrorCode> refused_code(const Error& e);

// The error of a refused hello or session; `password_sent` tells a wrong password from a
// ticket the server no longer takes.
Error rejection_error(proto::RejectReason reason, bool password_sent);
// A request's "Err": internal and unknown become "서버 오류: " and the message, without a
// code; every other code is the refusal itself.
Error api_error(const proto::ApiError& error);

}  // namespace hv::client
