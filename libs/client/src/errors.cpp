/*
 * Turns refusals from the server into Korean error texts and tags some of them with a kind,
 * LoginRequired or Refused, so that callers can branch on the kind instead of the wording. A
 * rejected connection goes through `rejection_error`, a failed request through `api_error`.
 */
#include "hv/client/errors.hpp"

#include <string_view>

namespace hv::client {
namespace {

using proto::RejectReason;

}  // namespace

Error login_required() { return Error("로그인이 필요합니다.").kind(LoginRequired{}); }

bool is_login_required(const Error& e) { return e.find_kind<LoginRequired>() != nullptr; }

std::optional<proto::ErrorCode> refused_code(const Error& e) {
    if (const Refused* r = e.find_kind<Refused>()) return r->code;
    return std::nullopt;
}

Error rejection_error(RejectReason reason, bool password_sent) {
    switch (reason) {
        case RejectReason::IncompatibleProtocol:
            return Error("운영 도구와 서버의 버전이 맞지 않습니다. 둘 중 오래된 쪽을 업데이트하세요.");
        // Without a password the same reason means the ticket was refused, and the LoginRequired
        // kind is what makes `connect_with_ticket` drop it from the store.
        case RejectReason::Unauthorized: return password_sent ? Error("비밀번호가 틀렸습니다.") : login_required();
        case RejectReason::TooManyAttempts:
            return Error(
                "틀린 비밀번호가 너무 많이 들어와서 서버가 잠시 로그인을 막고 있습니다. 1분쯤 뒤에 다시 시도하세요.");
        case RejectReason::NotConfigured:
            // Most often set-password ran from another folder and made a second database.
            return Error(
                "서버에 운영자 비밀번호가 아직 없습니다. 서버 PC 에서 `hv-server set-password` 를 실행하세요. 이미 "
                "했다면 서버는 다른 데이터베이스 파일을 쓰고 있습니다: set-password 가 알려 준 파일과 서버의 시작 "
                "줄(서버 시작)의 db_file 을 견주어 보세요.");
        default: return Error("서버가 접속을 거절했습니다 (" + std::string(proto::debug_text(reason)) + ").");
    }
}

Error api_error(const proto::ApiError& error) {
    using proto::ErrorCode;
    // These two get no Refused kind, so `refused_code` yields nothing for them.
    if (error.code == ErrorCode::Internal || error.code == ErrorCode::Unknown)
        return Error("서버 오류: " + error.message);
    return Error(error.message).kind(Refused{error.code, error.message});
}

}  // namespace hv::client
