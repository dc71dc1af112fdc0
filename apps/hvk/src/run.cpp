/*
 * Takes the command line from words to an exit code. The words are parsed first, and a parse that
 * only has something to print ends there; otherwise dispatch runs as a single coroutine on an
 * io_context and picks the handler by the type of the parsed command. The handler's Status comes
 * back through the completion callback, and run turns an error into a report on standard error and
 * an exit code.
 */
#include "hv/hvk/run.hpp"

#include <csignal>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/hvk/cli.hpp"
#include "hv/hvk/device_commands.hpp"
#include "hv/hvk/diagnose.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/hvk/iot_api.hpp"
#include "hv/hvk/layer.hpp"
#include "hv/hvk/media_release.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release.hpp"
#include "hv/hvk/server_move.hpp"
#include "hv/hvk/ship.hpp"
#include "hv/overloaded.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

// Takes args by value so that the coroutine frame owns them: the handlers get references into args
// and ctx, and both must live until the last co_await here is done.
asio::awaitable<Status> dispatch(Args args) {
    const Context ctx{args.server, args.json};
    // Checked before any handler starts, so this pairing is refused without touching the server.
    if (const auto* s = std::get_if<cmd::Status>(&args.command); s && s->watch && ctx.json)
        co_return fail("--watch 와 --json 은 함께 쓸 수 없습니다");
    // Every subcommand has its handler: a new one that had none would not compile.
    auto release = [&](const ReleaseCmd& sub) {
        // Hands back the handler's awaitable without running it. The reference sub points into
        // args in dispatch's frame, so it is still valid when the outer co_await starts the
        // handler.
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
    // The visit only chooses and creates the awaitable; the one co_await in front of it runs the
    // work. The cast names the variant base, since Cmd is a type derived from it.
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

// Gives the process exit code: the parser's own code when it printed something, 0 on success, and
// otherwise the code that belongs to the error.
int run(const std::vector<std::string>& words, void (*before_work)()) {
    // A closed pipe shows as a failed write, which ends the tool, rather than as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = parse_args(words);
    if (const auto* printed = std::get_if<Printed>(&parsed)) {
        print_out(printed->out);
        print_err(printed->err);
        return printed->code;
    }
    // Called after the words were accepted and before the io_context exists, so a parse that ends
    // in printed text never reaches it. Null means there is nothing to do.
    if (before_work) before_work();

    asio::io_context io;
    std::optional<Status> result;
    // The callback runs inside io.run(). An exception rethrown here therefore leaves through
    // io.run() to the caller of run, while an ordinary failure is stored in result.
    asio::co_spawn(io, dispatch(std::move(std::get<Args>(parsed))), [&](std::exception_ptr e, Status done) {
        if (e) std::rethrow_exception(e);
        result = std::move(done);
    });
    // Blocks this thread until the coroutine and what it started have finished, so result can be
    // read below without a lock.
    io.run();
    if (!result || *result) return 0;
    print_err(failure_report(result->error()));
    return exit_code(result->error());
}

}  // namespace hv::hvk
