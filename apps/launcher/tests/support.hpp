#pragma once
// What the launcher's tests share beyond hv_testing: the program's file, reading a file whole
// and the time at the head of every log line.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher::testing {

using hv::testing::Env;
using hv::testing::Program;
using hv::testing::TempDir;

inline const std::filesystem::path launcher_exe = HV_LAUNCHER_BIN;

// Runs hv-launcher to its end.
inline Program::Outcome run(const std::vector<std::string>& args, const Env& env = {}) {
    return hv::testing::run(launcher_exe, args, env);
}

// A file's whole content; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True for a log line's time: "2026-01-02T03:04:05.123456Z", six fractional digits.
inline bool is_log_time(std::string_view t) {
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (t.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != form[i]) return false;
    return true;
}

// A log line without its time and the blank after it; "(no time): " and the line without one.
inline std::string after_log_time(std::string_view line) {
    if (line.size() < 28 || !is_log_time(line.substr(0, 27)) || line[27] != ' ')
        return "(no time): " + std::string(line);
    return std::string(line.substr(28));
}

}  // namespace hv::launcher::testing
