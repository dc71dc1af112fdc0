// settings.json: loading with its .bak fallback, saving through the slot store's writer, and
// the lock that serialises the processes that save it.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "hv/agent/settings.hpp"
#include "hv/atomic_file.hpp"
#include "hv/slots/files.hpp"

namespace hv::agent {

// Three outcomes stay distinct: an error when the file can't be read or decoded, an empty optional
// when it doesn't exist, and the decoded state otherwise. load_settings_state relies on telling
// "absent" from "broken".
Result<std::optional<State>> read_state_file(const std::filesystem::path& path) {
    auto text = read_file_if_present(path, hv::state_file_limit);
    if (!text) return fail(std::move(text).error().context(fmt::format("{} 를 읽지 못했다", path.string())));
    if (!*text) return std::optional<State>();
    auto state = json::decode<State>(**text);
    if (!state) return fail(std::move(state).error().context(fmt::format("{} 를 해석하지 못했다", path.string())));
    return std::optional<State>(std::move(*state));
}

// The backup is tried both when the main file is absent and when it is broken. With neither file
// present the result is a default State, so a first run isn't an error; a broken main file without
// a usable backup is.
Result<State> load_settings_state(const std::filesystem::path& agent_folder) {
    const auto path = agent_folder / settings_file_name;
    auto main = read_state_file(path);
    if (main && *main) return std::move(**main);
    auto backup = read_state_file(slots::backup_path(path));
    if (backup && *backup) return std::move(**backup);
    // The backup's own failure is dropped: the main file's outcome stands.
    if (!main) return fail(std::move(main).error());
    return State{};
}

Status save_settings_state(const std::filesystem::path& agent_folder, const State& state) {
    // Static, so the pointer handed to the writer refers to one seam built on the first save.
    static const hv::WriteSeam point = slots::crash_before_replace("settings-write");
    return slots::write_json_atomic(agent_folder / settings_file_name, state, &point);
}

Result<SettingsLock> SettingsLock::acquire(const std::filesystem::path& agent_folder) {
    const auto path = agent_folder / settings_lock_name;
    auto failed = [&](int err) {
        return fail(os_error(err).context(fmt::format("{} 를 잠그지 못했다", path.string())));
    };
    std::error_code ec;
    ec = create_folders(agent_folder, private_folder_mode);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return failed(errno);
    // A signal can interrupt the blocking wait with EINTR, which only means wait again; other
    // errors end the attempt, and fd closes itself on that return.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return failed(errno);
    return SettingsLock(std::move(fd));
}

}  // namespace hv::agent
