/*
 * Starts the server program on loopback with its database in dir, and finishes construction only
 * after the start line has been logged. A password, if given, is stored beforehand by a separate
 * run on the same database.
 */
#include "hv/testing/server_program.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace hv::testing {

ServerProgram::ServerProgram(const std::filesystem::path& exe, const std::filesystem::path& dir,
                             std::string_view password, const Env& env, unsigned short port)
    : db_(dir / "control.db") {
    if (!password.empty()) {
        auto set = run(exe, {"--db", db_.string(), "set-password", "--stdin"}, env, std::string(password) + "\n");
        if (set.code != 0) throw std::runtime_error("set-password failed: " + set.err);
    }
    port_ = port != 0 ? port : free_port();
    program_ = std::make_unique<Program>(
        exe, std::vector<std::string>{"--listen", fmt::format("127.0.0.1:{}", port_), "--db", db_.string()}, env, dir);
    start_log_ = program_->read_until("서버 시작");
    // read_until also returns when the output ends, so the line is looked for again before the
    // start counts as done.
    if (start_log_.find("서버 시작") == std::string::npos)
        throw std::runtime_error("hv-server did not start: " + program_->wait().err);
}

std::string ServerProgram::url(std::string_view path) const { return fmt::format("ws://127.0.0.1:{}{}", port_, path); }

}  // namespace hv::testing
