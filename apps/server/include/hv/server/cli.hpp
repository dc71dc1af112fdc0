#pragma once
// The command line of hv-server and the set-password subcommand.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "hv/error.hpp"
#include "hv/proto/identity.hpp"
#include "hv/server/version.hpp"

namespace hv::server {

struct SetPassword {
    bool use_stdin = false;
};

struct Args {
    boost::asio::ip::tcp::endpoint listen;
    bool behind_proxy = false;
    std::string db;  // used unchanged, relative to the working folder
    std::vector<proto::IotApi> iot_apis;
    std::optional<SetPassword> set_password;  // none: serve
};

// The arguments, or the exit code once the parser has said what it had to: 0 after help
// or the version, 2 when the command line cannot be read.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv);

// An IPv4 address and a port joined by ":", or an IPv6 address in brackets, ":" and a port.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// Sets or changes the operator password; prints which of the two it did.
Status set_password_command(const std::string& db, bool use_stdin);

// The database file `db` names, absolute: a relative --db is read from the working folder, so
// a password set from another folder would otherwise land in a second database unseen.
std::string database_file(const std::string& db);

}  // namespace hv::server
