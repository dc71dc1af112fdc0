/*
 * Connects to a server with the operator's stored session: it finds the session store first, and a
 * failure there ends the coroutine before any connection is tried.
 */
#include "hv/hvk/connect.hpp"

#include <utility>

#include "hv/client/session.hpp"
#include "hv/hvk/cli.hpp"
#include "hv/proto/identity.hpp"

namespace hv::hvk {

namespace asio = boost::asio;

std::string client_label() { return proto::version_text(program_name, program_version); }

// Taking server by value keeps the string alive in the coroutine while it is suspended.
asio::awaitable<Result<client::OperatorConnection>> connect_logged_in(std::string server) {
    HV_CO_TRY(store, client::sessions_path());
    // The options are named (g++ 12 rule: hv/async/named_arguments.hpp).
    const client::ClientOptions options;
    co_return co_await client::connect_with_ticket(std::move(server), client_label(), std::move(*store), options);
}

}  // namespace hv::hvk
