#pragma once
// How a failure ends a run: the exit code it gives and the failure report ("오류: " and the
// chain) printed for it. Handlers give a Stop for a code of their own.
#include <string>

#include "hv/error.hpp"

namespace hv::hvk {

// An error that fixes the exit code; its text is `message` alone.
struct Stop {
    int code = 1;
    std::string message;
    friend bool operator==(const Stop&, const Stop&) = default;
};
Error stop(int code, std::string message);

// 3 for a login that is needed, a Stop's code, 7/4/5/6 for a refusal with not_found, offline,
// timeout or device_failed; 1 for everything else. The first rule that holds decides.
int exit_code(const Error& e);

// "오류: " and the chain joined by ": ", and the login hint when a login is needed.
std::string failure_report(const Error& e);

}  // namespace hv::hvk
