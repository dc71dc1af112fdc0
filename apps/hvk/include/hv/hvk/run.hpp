#pragma once
// hvk's spine: one subcommand per process. `run` parses the command line, hands the chosen
// subcommand to its handler and turns a failure into the failure report ("오류: " and the chain)
// and the exit code.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/client/connection.hpp"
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

// "hvk 0.1.0 (proto v1)", the label every hello carries.
std::string client_label();

// A connection with the ticket stored for `server`; LoginRequired when there is none.
boost::asio::awaitable<Result<client::OperatorConnection>> connect_logged_in(std::string server);

// Runs one command line (the arguments after the program name) and gives the exit code.
// `before_work` runs once a subcommand is about to run: never for help, the version or a
// usage error, which print and end at once.
int run(const std::vector<std::string>& words, void (*before_work)() = nullptr);

}  // namespace hv::hvk
