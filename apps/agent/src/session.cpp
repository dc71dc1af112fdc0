/*
 * Starts a program as the user of a given session and finds a running one again by path and
 * session. For a start, the account's environment is merged with the overrides, the arguments are
 * quoted into one command line, and both go with the token into a single request to the platform
 * layer. For a search, paths are turned into comparable keys. Names and paths are case-folded with
 * ICU under the root locale, so the outcome does not depend on the machine's language.
 */
#include "hv/agent/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "hv/agent/machine.hpp"
#include "hv/platform/process_table.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string unicode_upper(std::string_view text) {
    icu::UnicodeString u = unicode(text);
    // The root locale matters: under Turkish rules a plain i becomes a dotted capital, and names
    // such as windir would no longer match.
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = unicode(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Folded the same way as env_entry_name folds entries; the two must stay alike or an override
// would stand beside the old entry instead of replacing it.
std::vector<std::string> override_names(const std::vector<EnvOverride>& overrides) {
    std::vector<std::string> names;
    names.reserve(overrides.size());
    for (const auto& o : overrides) names.push_back(unicode_upper(o.name));
    return names;
}

constexpr std::string_view verbatim_prefix = "\\\\?\\";

// Absolute as GetFullPathNameW makes it: against the working folder, "." and ".." folded by
// text alone (no link is followed), separators made one.
std::optional<std::string> full_path(std::string_view path) {
    // A verbatim path is taken literally, so its dots and separators are left as they are.
    if (path.starts_with(verbatim_prefix)) return std::string(path);
    fs::path p(path);
    if (p.empty()) return std::nullopt;
    if (p.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        p = cwd / p;
    }
    // For example /opt/hv/../hv/bin/ becomes /opt/hv/bin/ and then loses its last slash. The size
    // check keeps a bare / whole.
    std::string out = p.lexically_normal().string();
    if (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out;
}

}  // namespace

std::string env_entry_name(std::string_view entry) {
    // The search starts at the second character because Windows keeps per-drive folders in entries
    // such as =C:=C:\work, whose name is =C:. An entry without a later = is a name as a whole.
    const auto eq = entry.empty() ? std::string_view::npos : entry.find('=', 1);
    return unicode_upper(entry.substr(0, eq));
}

bool env_entry_less(std::string_view a, std::string_view b) {
    // std::string compares as unsigned bytes, which for UTF-8 is code point order.
    return env_entry_name(a) < env_entry_name(b);
}

// Overrides without a value count here too, and append_env_entries skips them, so such an override
// removes the variable.
std::vector<std::string> drop_overridden_env_entries(std::vector<std::string> entries,
                                                     const std::vector<EnvOverride>& overrides) {
    const auto names = override_names(overrides);
    std::erase_if(entries, [&](const std::string& e) {
        return std::find(names.begin(), names.end(), env_entry_name(e)) != names.end();
    });
    return entries;
}

void append_env_entries(std::vector<std::string>& entries, const std::vector<EnvOverride>& overrides) {
    for (const auto& o : overrides)
        if (o.value) entries.push_back(o.name + "=" + *o.value);
}

// Account entries Path=a and TEMP=b with overrides PATH=c and a valueless TEMP end as PATH=c
// alone. Sorting comes last so that appended entries find their place; Windows expects the block
// ordered by name without regard to case.
std::vector<std::string> environment_entries(std::vector<std::string> account,
                                             const std::vector<EnvOverride>& overrides) {
    auto entries = drop_overridden_env_entries(std::move(account), overrides);
    append_env_entries(entries, overrides);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::string& a, const std::string& b) { return env_entry_less(a, b); });
    return entries;
}

std::u16string encode_environment_block(const std::vector<std::string>& entries) {
    std::u16string block;
    for (const auto& e : entries) {
        block += string_to_wide(e);
        block.push_back(u'\0');
    }
    // Each entry brings its own zero and one more closes the block, so A=1 becomes A=1 and two
    // zeros. An empty list has no entry zero, and this line supplies it.
    if (entries.empty()) block.push_back(u'\0');
    block.push_back(u'\0');
    return block;
}

// Merges the entries as spawn_as_session_user does, but returns them as one UTF-16 block.
Result<std::u16string> build_environment_block(const platform::SimRoot& sim, const platform::UserToken& token,
                                               const std::vector<EnvOverride>& overrides) {
    auto account = HV_TRY(platform::create_environment_block(sim, token));
    return encode_environment_block(environment_entries(std::move(account), overrides));
}

// Quotes by the rules Windows programs commonly use to split a command line: backslashes are
// special just before a quote. An empty argument must be quoted or it would vanish.
std::string quote_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled and one more escapes the quote: one becomes
            // three, none becomes one.
            out.append(2 * slashes + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out.push_back(c);
    }
    out.append(2 * slashes, '\\');
    out.push_back('"');
    return out;
}

// The program is quoted without escaping, since a Windows path cannot contain a quote and the
// first word is split without backslash escapes.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string out = fmt::format("\"{}\"", program);
    for (const auto& a : args) {
        out.push_back(' ');
        out += quote_argument(a);
    }
    return out;
}

Result<platform::ProcessHandle> spawn_as_session_user(const platform::SimRoot& sim, std::uint32_t session,
                                                      const fs::path& program, const std::vector<std::string>& args,
                                                      const std::vector<EnvOverride>& overrides, const fs::path& cwd) {
    auto token = HV_TRY(platform::query_user_token(sim, session));
    auto account = HV_TRY(platform::create_environment_block(sim, token));
    platform::CreateAsUser request;
    // The request holds a pointer, so token must live until the last create call below.
    request.token = &token;
    request.application = program;
    request.command_line = command_line(program.string(), args);
    request.argv = args;
    request.environment = environment_entries(std::move(account), overrides);
    request.cwd = cwd;
    request.desktop = std::string(kiosk_desktop);
    request.flags = spawn_flags;
    auto started = platform::create_process_as_user(sim, request);
    // Just a refusal for access leads to a second try; another error is returned as it came.
    if (!started && platform::windows_code(started.error()) == platform::error_access_denied) {
        // Outside a job that allows no breakaway, the start is refused; inside the job is
        // better than no launcher.
        request.flags = spawn_flags & ~platform::create_breakaway_from_job;
        started = platform::create_process_as_user(sim, request);
    }
    return started;
}

// Two spellings of one path should give the same key: /opt/HV/./App becomes /opt/hv/app. There is
// no key for an empty path, or for a relative one when the working folder cannot be read.
std::optional<std::string> process_path_key(std::string_view path) {
    auto full = full_path(path);
    if (!full) return std::nullopt;
    std::string_view text = *full;
    if (text.starts_with(verbatim_prefix)) text.remove_prefix(verbatim_prefix.size());
    return unicode_lower(text);
}

// Returns the first match, already opened, or nullopt. The file name is compared first and the
// full path last, on the opened process.
std::optional<platform::ProcessHandle> list_processes(const platform::SimRoot& sim, const fs::path& program,
                                                      std::uint32_t session) {
    auto key = process_path_key(program.string());
    if (!key) return std::nullopt;
    const std::string file_name = fs::path(*key).filename().string();
    if (file_name.empty()) return std::nullopt;
    for (pid_t pid : platform::list_process_ids()) {
        auto image = platform::process_program(pid);
        if (!image || unicode_lower(fs::path(*image).filename().string()) != file_name) continue;
        if (platform::process_session(sim, pid) != session) continue;
        auto handle = platform::ProcessHandle::open(pid);
        if (!handle) continue;
        // Read again once opened: the id may have gone to another program in between.
        image = platform::process_program(pid);
        if (!image || process_path_key(*image) != key) continue;
        return std::move(*handle);
    }
    return std::nullopt;
}

Result<std::string> final_path_of_handle(int fd) {
    std::array<char, 1024> buffer{};
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = ::readlink(proc.c_str(), buffer.data(), buffer.size());
    // readlink neither ends the text with a zero nor reports a cut, so a result that fills the
    // buffer counts as too long: 1023 bytes pass, 1024 fail.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return fail(fmt::format("실제 경로를 알아내지 못했다: {}", os_error_text(n < 0 ? errno : ENAMETOOLONG)));
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace hv::agent
