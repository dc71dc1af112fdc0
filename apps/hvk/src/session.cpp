// login and logout: the password for a login ticket kept in the store both operator tools
// share, and the ticket given back.
#include <unistd.h>

#include <fmt/format.h>

#include "hv/client/connection.hpp"
#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/client/session.hpp"
#include "hv/console.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/hvk/output.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

// The first line of standard input without its line end; blanks stay part of the password.
Result<std::string> password_from_stdin() {
    auto line = read_line(STDIN_FILENO);
    if (!line) return fail(std::move(line.error()).context("표준 입력을 읽지 못했습니다"));
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    // The password is wiped before the error is returned, so text that is turned down does not
    // stay behind in memory.
    if (!is_utf8(*line)) {
        wipe(*line);
        return fail(Error(not_utf8_text).context("표준 입력을 읽지 못했습니다"));
    }
    return line;
}

}  // namespace

// The password is read before the store path is looked up, so each way out in between has to wipe
// it.
asio::awaitable<Status> login(const Context& ctx, const cmd::Login& args) {
    HV_CO_TRY(password, args.use_stdin
                            ? password_from_stdin()
                            : with_context(prompt_hidden("운영자 비밀번호: "), "비밀번호를 입력받지 못했습니다"));
    // Not done with HV_CO_TRY, which would leave at once and skip the wipe.
    auto store = client::sessions_path();
    if (!store) {
        wipe(*password);
        co_return fail(std::move(store.error()));
    }
    const client::ClientOptions options;  // named: see connect_logged_in
    // The password is moved into the call, so it must not be used after this line.
    HV_CO_TRY(connection,
              co_await client::login_with_password(ctx.server, client_label(), std::move(*password), *store, options));
    print_out("로그인했습니다. 30일 동안 유지됩니다.\n");
    co_return Status{};
}

// Removes the local ticket even when the server cannot be reached or does not confirm. If the
// server asks for a login, neither branch runs and the logout simply counts as done.
asio::awaitable<Status> logout(const Context& ctx) {
    HV_CO_TRY(store, client::sessions_path());
    const client::ClientOptions options;  // named: see connect_logged_in
    auto connection = co_await client::connect_with_ticket(ctx.server, client_label(), *store, options);
    // An unreachable server is no reason to keep the ticket: it is removed here, and the text
    // printed says that the server was not told.
    if (!connection && !client::is_login_required(connection.error())) {
        if (auto removed = client::remove_ticket(*store, ctx.server); !removed)
            co_return fail(std::move(removed.error()));
        print_out(fmt::format("서버에는 알리지 못했습니다: {}\n", connection.error().text()));
    } else if (connection) {
        // The answer is kept, not acted on yet: the ticket is removed first, and a failed request
        // is reported after that.
        auto told = co_await client::request_done(*connection, proto::OperatorRequestLogout{});
        if (auto removed = client::remove_ticket(*store, ctx.server); !removed)
            co_return fail(std::move(removed.error()));
        if (!told) co_return fail(std::move(told.error()));
    }
    print_out("로그아웃했습니다.\n");
    co_return Status{};
}

}  // namespace hv::hvk
