#pragma once
// Programs in the kiosk account's session: the environment they get (the account's defaults
// with the agent's variables laid over them, in Windows' sorted block form), the command line
// Windows is given, the start as the session's user, and finding a program already running in
// a session. Thin over the platform: errors are the system's, without texts of their own.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/platform/sim.hpp"
#include "hv/platform/user_process.hpp"

namespace hv::agent {

// A value sets the variable; none takes it out of the started program's environment.
struct EnvOverride {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const EnvOverride&, const EnvOverride&) = default;
};

// The name of an entry "NAME=value" upper-cased by the Unicode default mapping: the text
// before the first "=" after the first character, so "=C:=C:\" is named "=C:".
std::string env_entry_name(std::string_view entry);
// By the upper-cased names' bytes (code point order); a prefix sorts first.
bool env_entry_less(std::string_view a, std::string_view b);
// The entries whose name no override names, in their order.
std::vector<std::string> drop_overridden_env_entries(std::vector<std::string> entries,
                                                     const std::vector<EnvOverride>& overrides);
// NAME=value for each override with a value, its name as given.
void append_env_entries(std::vector<std::string>& entries, const std::vector<EnvOverride>& overrides);
// The account's entries with the overrides applied, sorted stably.
std::vector<std::string> environment_entries(std::vector<std::string> account,
                                             const std::vector<EnvOverride>& overrides);
// Each entry in UTF-16 with a zero unit after it, then one more; two zero units when empty.
std::u16string encode_environment_block(const std::vector<std::string>& entries);
// The block for a program started with the token; the system error of the account's defaults.
Result<std::u16string> build_environment_block(const platform::SimRoot& sim, const platform::UserToken& token,
                                               const std::vector<EnvOverride>& overrides);

// One argument as the C run time of Windows reads it back: bare when it is not empty and
// holds no blank, tab or quotation mark, otherwise quoted with its backslashes doubled where
// they come before a quotation mark or the closing one.
std::string quote_argument(std::string_view arg);
// The program in quotation marks, then each argument after one blank.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

inline constexpr std::string_view kiosk_desktop = "winsta0\\default";
inline constexpr std::uint32_t spawn_flags =
    platform::create_no_window | platform::create_breakaway_from_job | platform::create_unicode_environment;

// Starts the program as the user logged on in the session, with the account's environment
// and the overrides, in `cwd`. Access denied (5) is tried once more without leaving the job.
Result<platform::ProcessHandle> spawn_as_session_user(const platform::SimRoot& sim, std::uint32_t session,
                                                      const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<EnvOverride>& overrides,
                                                      const std::filesystem::path& cwd);

// The comparison key of a path: absolute (folded lexically against the working folder), a
// leading "\\?\" taken off, lower-cased; none when it cannot be made absolute.
std::optional<std::string> process_path_key(std::string_view path);

// The first running instance of exactly that program in that session, or none; never fails.
std::optional<platform::ProcessHandle> list_processes(const platform::SimRoot& sim,
                                                      const std::filesystem::path& program, std::uint32_t session);

// The path an open file or folder really has.
Result<std::string> final_path_of_handle(int fd);

}  // namespace hv::agent
