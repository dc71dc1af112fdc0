/*
 * Asks a local agent for its status over a pipe, again and again, and publishes each outcome in a
 * watch. One round opens the pipe, checks the process at the other end, writes one request line
 * and reads one answer line, all under a single deadline. Failures travel back as error values and
 * become an unanswered report, so a failed round still publishes something and the loop goes on.
 */
#include "hv/launcher/agent.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/pipe_client.hpp"
#include "hv/platform/process_table.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr hv::log::Target log("hv_launcher::agent");

constexpr auto busy_pause = 50ms;
constexpr auto status_limit = 5s;
// Counts the line feed too: an answer is accepted only if its line feed is among the first 65,536
// bytes.
constexpr std::size_t answer_limit = 65'536;
constexpr std::size_t read_chunk = 8'192;

Error system_error_of(const boost::system::error_code& ec) {
    return os_error(std::error_code(ec.value(), std::system_category()));
}

// Uses the enumerator's value as an index into the JSON name table, so the table must keep the
// enumerators' order. No role gives an empty text.
std::string role_text(const std::optional<proto::AgentRole>& role) {
    if (!role) return {};
    constexpr auto info = hv_json_names(static_cast<const proto::AgentRole*>(nullptr));
    return std::string(info.names[static_cast<std::size_t>(*role)]);
}

// Has no exit of its own. The clock is held by reference across every wait, so it must outlive the
// task.
asio::awaitable<void> run_agent_poll(AgentPollSettings settings,
                                     async::WatchSender<std::optional<proto::AgentReport>> report) {
    auto& clock = *settings.clock;
    std::optional<std::string> logged_key;
    for (;;) {
        // Named before the wait (g++ 12 rule: hv/async/named_arguments.hpp).
        AgentCallContext context{status_limit, settings.pipe, settings.check, proto::AgentAskStatus{}, &clock};
        auto outcome = co_await ask_agent(std::move(context));
        proto::AgentReport now = agent_report_of(outcome);
        std::string key;
        if (auto* status = std::get_if<proto::AgentStatus>(&now)) {
            // Joins the fields that the log line shows. A line is written only when this text
            // differs from the round before, so an agent that stays the same is logged once, while
            // the report is still published every round.
            key = fmt::format("{} {} {}", status->release ? status->release->str() : "", role_text(status->role),
                              status->untrusted.value_or(""));
            if (key != logged_key)
                log.info("에이전트가 상태를 답했다", {{"release", status->release ? status->release->str() : "내장"},
                                                      {"role", role_text(status->role)},
                                                      {"untrusted", status->untrusted.value_or("")}});
        } else {
            key = std::get<proto::Unanswered>(now).reason;
            if (key != logged_key) log.warn("에이전트의 상태를 받지 못했다", {{"reason", key}});
        }
        logged_key = std::move(key);
        report.set(std::move(now));
        // The period starts after the answer or failure, so a round that runs into the 5 s limit
        // begins the next one period plus 5 s after its own start.
        co_await clock.sleep_until(clock.now() + settings.period);
    }
}

}  // namespace

// Accepts the pipe's owner only when its user is known and is a system account. A process that has
// already gone, or whose user can't be read, is refused.
Status check_agent_service(pid_t pid) {
    auto entry = platform::find_process(pid);
    if (!entry)
        return fail(fmt::format("에이전트 파이프를 연 프로그램(pid {})을 이 PC 의 프로세스 목록에서 찾지 못했다", pid));
    if (entry->uid && platform::is_system_account(*entry->uid)) return {};
    const std::string program = platform::process_program(pid).value_or("(실행 파일을 알 수 없음)");
    return fail(fmt::format("다른 프로그램이 에이전트 파이프를 차지했다. 서비스가 아니다(pid {}, 세션 {}, {})", pid,
                            entry->session, program));
}

asio::awaitable<Result<proto::AgentAnswer>> agent_exchange(std::string pipe, ServerCheck check, proto::AgentAsk ask,
                                                           async::SteadyClock& clock) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<platform::PipeSocket> opened;
    for (;;) {
        auto attempt = platform::open_pipe_client(executor, pipe);
        if (attempt) {
            opened.emplace(std::move(*attempt));
            break;
        }
        // An error without a pipe code counts as 0, which matches none of the cases below and ends
        // in the general failure.
        const auto* kind = attempt.error().find_kind<platform::PipeOpenError>();
        const int code = kind ? kind->code : 0;
        // Busy is retried without a count. Only the deadline that ask_agent puts around this
        // coroutine ends the attempts.
        if (code == EAGAIN) {
            co_await clock.sleep_until(clock.now() + busy_pause);
            continue;
        }
        if (code == ENOENT || code == ECONNREFUSED) co_return fail(std::string(agent_pipe_missing_text));
        if (code == EACCES) co_return fail(std::string(agent_pipe_denied_text));
        co_return fail(std::move(attempt.error()).context("에이전트의 파이프를 열지 못했다"));
    }
    platform::PipeSocket& socket = *opened;

    HV_CO_TRY_CTX(server, platform::pipe_server_pid(socket), "에이전트 파이프를 연 프로그램을 알아내지 못했다");
    // Refused before any byte goes out: a squatter learns nothing of the request.
    HV_CO_TRY_VOID(check(*server));

    std::string request;
    request.reserve(128);
    request = proto::encode_agent_ask(ask);
    request += '\n';
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), async::use_tuple); ec)
        co_return fail(system_error_of(ec).context("에이전트에 요청을 보내지 못했다"));

    std::string answer;
    char chunk[read_chunk];
    bool ended = false;
    while (!ended && answer.size() < answer_limit) {
        // Never asks for more than the room left: with 65,000 bytes held, the next read takes at
        // most 536.
        const std::size_t want = std::min(read_chunk, answer_limit - answer.size());
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, want), async::use_tuple);
        if (ec == asio::error::eof) break;
        if (ec) co_return fail(system_error_of(ec).context("에이전트의 답을 읽지 못했다"));
        const std::string_view got(chunk, n);
        const auto lf = got.find('\n');
        // Keeps the line feed and drops whatever followed it in the same chunk.
        answer.append(got.substr(0, lf == std::string_view::npos ? n : lf + 1));
        ended = lf != std::string_view::npos;
    }
    // Reached when the stream ended early and also when the size limit was filled without a line
    // feed.
    if (!ended) co_return fail("에이전트가 답을 끝내지 않고 끊었다");
    auto read = proto::read_agent_answer(answer);
    if (!read) co_return fail(Error(read.error().text()).context("에이전트의 답을 해석하지 못했다"));
    co_return std::move(*read);
}

asio::awaitable<Result<proto::AgentAnswer>> ask_agent(AgentCallContext context) {
    auto& clock = *context.clock;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.limit).count();
    const auto limit = std::chrono::duration_cast<async::SteadyClock::duration>(context.limit);
    auto exchange = agent_exchange(std::move(context.pipe), std::move(context.check), std::move(context.ask), clock);
    auto outcome = co_await async::with_deadline(clock, limit, std::move(exchange));
    // The outer value is empty only when time ran out; the exchange's own errors are inside it and
    // pass through unchanged.
    if (!outcome) co_return fail(fmt::format("에이전트가 {}초 안에 답하지 않았다", seconds));
    co_return std::move(*outcome);
}

proto::AgentReport agent_report_of(const Result<proto::AgentAnswer>& outcome) {
    if (!outcome) return proto::Unanswered{outcome.error().text()};
    return std::visit(
        Overloaded{
            [](const proto::AgentAnswerStatus& s) { return proto::AgentReport(s.status); },
            [](const proto::AgentAnswerFailed& f) {
                return proto::AgentReport(proto::Unanswered{"에이전트가 상태를 답하지 못했다: " + f.reason});
            },
            [](const auto&) { return proto::AgentReport(proto::Unanswered{"에이전트가 상태 요청을 모른다"}); },
        },
        static_cast<const proto::AgentAnswer::variant&>(*outcome));
}

async::WatchReceiver<std::optional<proto::AgentReport>> spawn_agent_poll(const asio::any_io_executor& executor,
                                                                         AgentPollSettings settings) {
    // Readers see no value until the first round has ended, which tells "not asked yet" from
    // "unanswered".
    auto [sender, receiver] = async::watch<std::optional<proto::AgentReport>>(std::nullopt);
    asio::co_spawn(executor, run_agent_poll(std::move(settings), std::move(sender)), asio::detached);
    return receiver;
}

}  // namespace hv::launcher
