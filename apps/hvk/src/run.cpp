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
#include "hv/proto/identity.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

constexpr const char* login_hint = "`hvk login` 으로 로그인한 뒤 다시 실행하세요.";

asio::awaitable<Status> dispatch(Args args) {
    const Context ctx{args.server, args.json};
    const Cmd& command = args.command;
    if (std::holds_alternative<cmd::Login>(command)) co_return co_await login(ctx, std::get<cmd::Login>(command));
    if (std::holds_alternative<cmd::Logout>(command)) co_return co_await logout(ctx);
    if (const auto* s = std::get_if<cmd::Status>(&command)) {
        if (s->watch && ctx.json) co_return fail("--watch 와 --json 은 함께 쓸 수 없습니다");
        if (s->watch) co_return co_await status_watch(ctx);
        co_return co_await status(ctx);
    }
    if (std::holds_alternative<cmd::Pending>(command)) co_return co_await pending(ctx);
    if (const auto* a = std::get_if<cmd::Approve>(&command)) co_return co_await approve(ctx, *a);
    if (const auto* r = std::get_if<cmd::Reject>(&command)) co_return co_await reject(ctx, *r);
    if (const auto* a = std::get_if<cmd::Audit>(&command)) co_return co_await audit(ctx, *a);
    if (const auto* l = std::get_if<cmd::Logs>(&command)) co_return co_await logs(ctx, *l);
    if (const auto* d = std::get_if<cmd::Diagnose>(&command)) co_return co_await diagnose(ctx, *d);
    if (const auto* r = std::get_if<cmd::Reboot>(&command)) co_return co_await reboot(ctx, *r);
    if (const auto* r = std::get_if<cmd::RestartApp>(&command)) co_return co_await restart_app(ctx, *r);
    if (const auto* m = std::get_if<cmd::Media>(&command)) co_return co_await media(ctx, *m);
    if (const auto* m = std::get_if<cmd::Music>(&command)) co_return co_await music(ctx, *m);
    if (const auto* v = std::get_if<cmd::Video>(&command)) co_return co_await video(ctx, *v);
    if (const auto* c = std::get_if<cmd::Channel>(&command)) co_return co_await channel(ctx, *c);
    if (const auto* i = std::get_if<cmd::IotApi>(&command)) co_return co_await iot_api(ctx, *i);
    if (const auto* m = std::get_if<cmd::MoveServer>(&command)) co_return co_await move_server(ctx, *m);
    if (const auto* r = std::get_if<cmd::Release>(&command)) {
        const ReleaseCmd& sub = r->command;
        if (std::holds_alternative<rel::Status>(sub)) co_return co_await release_status(ctx);
        if (const auto* t = std::get_if<rel::Target>(&sub)) co_return co_await release_target(ctx, *t);
        if (const auto* a = std::get_if<rel::Apply>(&sub)) co_return co_await release_apply(ctx, *a);
        if (const auto* b = std::get_if<rel::Rollback>(&sub)) co_return co_await release_rollback(ctx, *b);
        if (const auto* s = std::get_if<rel::Ship>(&sub)) co_return co_await ship(ctx, *s);
        if (const auto* m = std::get_if<rel::Media>(&sub)) co_return co_await release_media(ctx, *m);
        if (const auto* a = std::get_if<rel::Agent>(&sub)) co_return co_await release_agent(ctx, *a);
        if (const auto* l = std::get_if<rel::Launcher>(&sub)) co_return co_await release_launcher(ctx, *l);
        static constexpr const char* names[] = {"release status",   "release target",  "release apply",
                                                "release ship",     "release media",   "release agent",
                                                "release launcher", "release rollback"};
        co_return not_built(names[sub.index()]);
    }

    static constexpr const char* names[] = {"login", "logout", "status",   "pending", "approve",     "reject",
                                            "logs",  "audit",  "diagnose", "reboot",  "restart-app", "media",
                                            "music", "video",  "release",  "channel", "iot-api",     "move-server"};
    co_return not_built(names[command.index()]);
}

}  // namespace

Status not_built(std::string_view command) { return fail(fmt::format("아직 만들지 않은 명령입니다: hvk {}", command)); }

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

int run(const std::vector<std::string>& words) {
    // A closed pipe shows as a failed write, which ends the tool, rather than as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = parse_args(words);
    if (const auto* printed = std::get_if<Printed>(&parsed)) {
        print_out(printed->out);
        print_err(printed->err);
        return printed->code;
    }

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
