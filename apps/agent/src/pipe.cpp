/*
 * Answers one-line requests over a named pipe, one client at a time, and keeps that pipe open as
 * long as its thread lives. agent_pipe_thread creates the pipe and hands it to serve_agent_pipe,
 * which loops over connections until waiting for a client fails; the thread then pauses and
 * creates the pipe anew. For each connection one line is read, one line is written back, and the
 * rest of the input is drained. Trouble with a single client is logged at debug level and does not
 * end the loop, while trouble with the pipe itself does.
 */
#include "hv/agent/pipe.hpp"

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "hv/agent/status.hpp"
#include "hv/log.hpp"

namespace hv::agent {
namespace {

namespace platform = hv::platform;
using namespace std::chrono_literals;
using Instant = async::SteadyClock::time_point;

constexpr hv::log::Target log("hv_agent::pipe");

constexpr std::size_t read_chunk = 4096;
constexpr std::size_t drain_chunk = 256;
constexpr std::size_t request_cap = 65537;
constexpr auto request_limit = 5s;
constexpr auto answer_limit = 5s;
constexpr auto retry_after = 5s;
constexpr auto relog_after = 600s;

platform::PipeDeadline deadline_in(std::chrono::steady_clock::duration d) {
    return std::chrono::steady_clock::now() + d;
}

// Tells a passed deadline by the kind attached to the error, not by its text, so rewording a
// message does not change the result.
bool timed_out(const Error& e) { return e.find_kind<platform::PipeTimedOut>() != nullptr; }

// A read or write that failed outright carries the step's own text; a wait past its
// deadline says only that.
Error io_error(Error e, const char* text) {
    if (timed_out(e)) return e;
    return std::move(e).context(text);
}

Result<std::string> read_request(platform::PipeConnection& conn) {
    // One deadline covers the whole request. It is not renewed per read, so a client that sends a
    // byte now and then still gets 5 seconds in all.
    const auto deadline = deadline_in(request_limit);
    std::string buffer;
    std::array<char, read_chunk> chunk;
    while (true) {
        auto got = conn.read(chunk, deadline);
        if (!got) return fail(io_error(std::move(got).error(), "읽지 못했다"));
        const auto* n = std::get_if<std::size_t>(&*got);
        // A closed connection and a read of zero bytes count the same. Text that came without its
        // line feed is dropped, as an unfinished request is not answered.
        if (!n || *n == 0) return fail("요청 없이 끊겼다");
        // Only the new bytes are searched. After a first chunk of 4096 bytes without a line feed,
        // the next search starts at offset 4096.
        const std::size_t searched = buffer.size();
        buffer.append(chunk.data(), *n);
        if (auto lf = buffer.find('\n', searched); lf != std::string::npos) {
            // The line feed and whatever followed it in the same chunk are cut off, so a
            // connection carries a single request.
            buffer.resize(lf);
            return buffer;
        }
        // 65536 bytes without a line feed may still read on; one more byte without it reaches
        // 65537 and fails.
        if (buffer.size() >= request_cap) return fail("요청이 너무 길다");
    }
}

Status write_answer(platform::PipeConnection& conn, std::string_view line) {
    // Sending the answer and draining afterwards share this one deadline, so a client that never
    // closes its end holds the loop for 5 seconds at most here.
    const auto deadline = deadline_in(answer_limit);
    while (!line.empty()) {
        auto wrote = conn.write(line, deadline);
        if (!wrote) return fail(io_error(std::move(wrote).error(), "답을 쓰지 못했다"));
        const auto* n = std::get_if<std::size_t>(&*wrote);
        if (!n) return fail("답을 다 보내기 전에 끊겼다");
        // A write may take only part of the line. What was sent is removed from the front and the
        // loop sends the rest.
        line.remove_prefix(*n);
    }
    // What the client still sends is thrown away until it closes its end.
    std::array<char, drain_chunk> chunk;
    while (true) {
        auto got = conn.read(chunk, deadline);
        if (!got) return fail(io_error(std::move(got).error(), "읽지 못했다"));
        const auto* n = std::get_if<std::size_t>(&*got);
        // The client closing its end is the expected finish here, so it is a success, unlike in
        // read_request.
        if (!n || *n == 0) return {};
    }
}

Status serve_connection(platform::PipeConnection& conn, AgentShared& shared) {
    const std::string request = HV_TRY(read_request(conn));
    // A request that cannot be parsed still gets an answer, one that carries the parse error. Only
    // failures to read or write leave this function as errors.
    proto::AgentAnswer answer = [&]() -> proto::AgentAnswer {
        auto ask = read_agent_ask(request);
        if (!ask) return proto::AgentAnswerFailed{"요청을 해석하지 못했다: " + ask.error().text()};
        return answer_agent_ask(shared, *ask, conn.client_pid());
    }();
    std::string line;
    line.reserve(128);
    line += proto::encode_agent_answer(answer);
    line += '\n';
    return write_answer(conn, line);
}

// The last error logged and when; the same text again is logged only after 600 seconds.
struct LogMemory {
    std::optional<std::string> text;
    Instant at{};
};

void log_failure(LogMemory& memory, const std::string& pipe, const Error& error, Instant now) {
    const std::string text = error.text();
    // A suppressed repeat does not touch the memory, so the 600 seconds run from the last logged
    // entry and a lasting failure shows up again after them. A different text is logged at once
    // and replaces the remembered one.
    if (memory.text == text && now - memory.at < relog_after) return;
    log.error("런처의 요청을 받는 파이프를 열어 두지 못했다. 5초마다 다시 해 본다", {{"pipe", pipe}, {"error", error}});
    memory.text = text;
    memory.at = now;
}

}  // namespace

void PipeSeams::default_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Result<platform::PipeInstance> create_agent_pipe(std::string_view name, std::string_view sddl,
                                                 const platform::SimRoot& sim) {
    auto access = HV_TRY(platform::security_descriptor_from_sddl(sddl));
    auto made = platform::PipeInstance::create(name, std::move(access), sim);
    if (!made) {
        // Both codes can mean that the name is already taken, so they get their own explanation.
        // The system's error stays underneath in either case.
        const auto code = platform::windows_code(made.error());
        if (code == platform::error_access_denied || code == platform::error_pipe_busy)
            return fail(std::move(made).error().context(
                "파이프를 만들지 못했다. 다른 프로그램이 같은 이름의 파이프를 먼저 만들어 차지하고 있다"));
        return fail(std::move(made).error().context("파이프를 만들지 못했다"));
    }
    return made;
}

// Returns only when waiting for a client fails, which is why the result is a plain Error with no
// success case.
Error serve_agent_pipe(platform::PipeInstance& pipe, AgentShared& shared, const PipeSeams& seams) {
    while (true) {
        auto accepted = pipe.connect();
        if (!accepted) return std::move(accepted).error().context("런처가 붙기를 기다리지 못했다");
        if (const auto* lost = std::get_if<platform::LostClient>(&*accepted)) {
            log.debug("파이프에 붙은 것을 받지 못했다", {{"error", lost->code}});
            // The short pause keeps the loop from spinning if clients are lost one after another.
            seams.sleep(100ms);
            continue;
        }
        auto& conn = std::get<platform::PipeConnection>(*accepted);
        if (auto served = serve_connection(conn, shared); !served)
            log.debug("런처와 말하다 끊었다", {{"error", served.error()}});
    }
}

void agent_pipe_thread(AgentPipeContext context) {
    LogMemory memory;
    while (true) {
        Error error;
        if (auto pipe = create_agent_pipe(context.name, context.sddl, context.seams.sim); !pipe) {
            error = std::move(pipe).error();
        } else {
            log.info("런처의 요청을 받는 파이프를 열었다", {{"pipe", context.name}});
            // The flag is true only while a created pipe is being served. The store of false sits
            // after the catch, so it is reached on an exception too.
            context.pipe_open->store(true);
            // An exception leaving the thread function would end the whole process. Caught here,
            // it becomes an ordinary error and the pipe is created again.
            try {
                if (context.seams.opened) context.seams.opened(*pipe);
                error = serve_agent_pipe(*pipe, *context.shared, context.seams);
            } catch (...) {
                error = Error("런처의 요청에 답하다 멈췄다(panic)");
            }
            context.pipe_open->store(false);
        }
        log_failure(memory, context.name, error, context.seams.clock->now());
        // The pipe object was scoped to the if statement above and is already destroyed here, so
        // the next creation does not meet this thread's own old instance.
        context.seams.sleep(retry_after);
    }
}

}  // namespace hv::agent
