#include "hv/hvk/run.hpp"

#include <csignal>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/client/errors.hpp"
#include "hv/client/session.hpp"
#include "hv/hvk/cli.hpp"
#include "hv/hvk/device_commands.hpp"
#include "hv/hvk/diagnose.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/hvk/iot_api.hpp"
#include "hv/hvk/layer.hpp"
#include "hv/hvk/media_release.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release.hpp"
#include "hv/hvk/server_move.hpp"
#include "hv/hvk/ship.hpp"
#include "hv/overloaded.hpp"
#include "hv/proto/identity.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

constexpr const char* login_hint = "`hvk login` 으로 로그인한 뒤 다시 실행하세요.";

asio::awaitable<Status> dispatch(Args args) {
    const Context ctx{args.server, args.json};
    if (const auto* s = std::get_if<cmd::Status>(&args.command); s && s->watch && ctx.json)
        co_return fail("--watch 와 --json 은 함께 쓸 수 없습니다");
    // Every subcommand has its handler: a new one that had none would not compile.
    auto release = [&](const ReleaseCmd& sub) {
        return std::visit(Overloaded{
                              [&](const rel::Status&) { return release_status(ctx); },
                              [&](const rel::Target& t) { return release_target(ctx, t); },
                              [&](const rel::Apply& a) { return release_apply(ctx, a); },
                              [&](const rel::Ship& s) { return ship(ctx, s); },
                              [&](const rel::Media& m) { return release_media(ctx, m); },
                              [&](const rel::Agent& a) { return release_agent(ctx, a); },
                              [&](const rel::Launcher& l) { return release_launcher(ctx, l); },
                              [&](const rel::Rollback& r) { return release_rollback(ctx, r); },
                          },
                          static_cast<const ReleaseCmd::variant&>(sub));
    };
    co_return co_await std::visit(Overloaded{
                                      [&](const cmd::Login& l) { return login(ctx, l); },
                                      [&](const cmd::Logout&) { return logout(ctx); },
                                      [&](const cmd::Status& s) { return s.watch ? status_watch(ctx) : status(ctx); },
                                      [&](const cmd::Pending&) { return pending(ctx); },
                                      [&](const cmd::Approve& a) { return approve(ctx, a); },
                                      [&](const cmd::Reject& r) { return reject(ctx, r); },
                                      [&](const cmd::Logs& l) { return logs(ctx, l); },
                                      [&](const cmd::Audit& a) { return audit(ctx, a); },
                                      [&](const cmd::Diagnose& d) { return diagnose(ctx, d); },
                                      [&](const cmd::Reboot& r) { return reboot(ctx, r); },
                                      [&](const cmd::RestartApp& r) { return restart_app(ctx, r); },
                                      [&](const cmd::Media& m) { return media(ctx, m); },
                                      [&](const cmd::Music& m) { return music(ctx, m); },
                                      [&](const cmd::Video& v) { return video(ctx, v); },
                                      [&](const cmd::Release& r) { return release(r.command); },
                                      [&](const cmd::Channel& c) { return channel(ctx, c); },
                                      [&](const cmd::IotApi& i) { return iot_api(ctx, i); },
                                      [&](const cmd::MoveServer& m) { return move_server(ctx, m); },
                                  },
                                  static_cast<const Cmd::variant&>(args.command));
}

}  // namespace

Error stop(int code, std::string message) {
    Error e(message);
    return std::move(e).kind(Stop{code, std::move(message)});
}

int exit_code(const Error& e) {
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

std::string client_label() { return proto::version_text(program_name, program_version); }

asio::awaitable<Result<client::OperatorConnection>> connect_logged_in(std::string server) {
    auto store = client::sessions_path();
    if (!store) co_return fail(std::move(store).error());
    // The options are a named value, never a temporary: g++ 12 copies a temporary argument of
    // a coroutine bytewise into its frame, and its strings then free memory they do not own.
    const client::ClientOptions options;
    co_return co_await client::connect_with_ticket(std::move(server), client_label(), std::move(*store), options);
}

int run(const std::vector<std::string>& words, void (*before_work)()) {
    // A closed pipe shows as a failed write, which ends the tool, rather than as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = parse_args(words);
    if (const auto* printed = std::get_if<Printed>(&parsed)) {
        print_out(printed->out);
        print_err(printed->err);
        return printed->code;
    }
    if (before_work) before_work();

    asio::io_context io;
    std::optional<Status> result;
    asio::co_spawn(io, dispatch(std::move(std::get<Args>(parsed))), [&](std::exception_ptr e, Status done) {
        if (e) std::rethrow_exception(e);
        result = std::move(done);
    });
    io.run();
    if (!result || *result) return 0;
    print_err(failure_report(result->error()));
    return exit_code(result->error());
}

}  // namespace hv::hvk
