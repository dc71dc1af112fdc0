#pragma once
// The hv-server program on a free loopback port over a database in a folder of the test's,
// with the operator password set first as a script sets it (`set-password --stdin`). Tests of
// other programs talk to it without linking the server's code.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "hv/testing/program.hpp"

namespace hv::testing {

class ServerProgram {
public:
    // Returns once the server has said it serves. `exe` is the hv-server file; the database
    // is `dir`/control.db. A `port` of 0 takes a free one; a server started again after a
    // kill passes the port of the one before, and an empty `password` to keep the one the
    // database has (setting it again would end every login).
    ServerProgram(const std::filesystem::path& exe, const std::filesystem::path& dir, std::string_view password,
                  const Env& env = {}, unsigned short port = 0);

    unsigned short port() const { return port_; }
    std::string url(std::string_view path) const;
    const std::filesystem::path& db() const { return db_; }
    // Standard output up to the start line. The rest stays in a pipe nobody reads, so a run
    // that logs much quiets it in `env`, keeping the start line (INFO of `hv_server` itself):
    // HV_LOG=warn,hv_server=info,hv_server::device=warn.
    const std::string& start_log() const { return start_log_; }
    Program& program() { return *program_; }

private:
    std::filesystem::path db_;
    unsigned short port_ = 0;
    std::unique_ptr<Program> program_;
    std::string start_log_;
};

}  // namespace hv::testing
