/*
 * Turns a command's failure into the process exit code and the text shown to the operator. `stop`
 * packs a message and a chosen code into an Error, and `exit_code` finds that code again.
 */
#include "hv/hvk/failure.hpp"

#include <utility>

#include "hv/client/errors.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

constexpr const char* login_hint = "`hvk login` 으로 로그인한 뒤 다시 실행하세요.";

}  // namespace

Error stop(int code, std::string message) {
    // Copies the message; the next line moves the original into Stop, so the order matters.
    Error e(message);
    return std::move(e).kind(Stop{code, std::move(message)});
}

int exit_code(const Error& e) {
    // Asked first, so a missing login gives 3 whatever else the error carries.
    if (client::is_login_required(e)) return 3;
    if (const Stop* s = e.find_kind<Stop>()) return s->code;
    if (auto code = client::refused_code(e)) {
        switch (*code) {
            case proto::ErrorCode::NotFound: return 7;
            case proto::ErrorCode::Offline: return 4;
            case proto::ErrorCode::Timeout: return 5;
            case proto::ErrorCode::DeviceFailed: return 6;
            default: return 1;
        }
    }
    return 1;
}

std::string failure_report(const Error& e) {
    std::string out = "오류: " + escaped_controls(e.text()) + "\n";  // a kiosk's words travel in refusals
    if (client::is_login_required(e)) out += std::string(login_hint) + "\n";
    return out;
}

}  // namespace hv::hvk
