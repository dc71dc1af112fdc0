#pragma once
// The sim machine with the kiosk account logged on at the console, as the real chain of
// programs finds it: the account with its default environment (the pipe folder, unless a test
// gives another) and the console session.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hv/testing/files.hpp"

namespace hv::testing {

inline const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
// nobody: a user the tests may run the launcher as.
inline constexpr uid_t kiosk_uid = 65534;

// The account's default environment as "NAME=value" texts, quoted as JSON strings.
inline void write_kiosk_at_console_with(const std::filesystem::path& sim_dir,
                                        const std::vector<std::string>& environment) {
    std::string list;
    for (const auto& entry : environment) list += (list.empty() ? "\"" : ",\"") + entry + "\"";
    write_text(sim_dir / "accounts.json", R"([{"domain":"KIOSK-PC","user":"kiosk","sid":")" + kiosk_sid +
                                              R"(","uid":)" + std::to_string(kiosk_uid) + R"(,"environment":[)" + list +
                                              "]}]");
    write_text(sim_dir / "sessions.json",
               R"({"console":1,"sessions":[{"id":1,"state":"active","domain":"KIOSK-PC","user":"kiosk"}]})");
}

inline void write_kiosk_at_console(const std::filesystem::path& sim_dir, const std::filesystem::path& pipes) {
    write_kiosk_at_console_with(sim_dir, {"HV_PIPE_DIR=" + pipes.string()});
}

}  // namespace hv::testing
