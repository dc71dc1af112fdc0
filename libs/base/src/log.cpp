/*
 * Filters log events by target and level, formats each as one line, and passes it to a capture
 * hook or to the console and a file. The filter, the outputs and the hook are globals behind g_mu,
 * which the setters replace whole. Target::write checks the filter, builds the line, copies the
 * outputs under a shared lock and writes after releasing it. Copies of a LogFile share one state
 * with its own mutex, so they append in turn and rotate together.
 */
#include "hv/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "hv/atomic_file.hpp"
#include "hv/fd.hpp"
#include "hv/text.hpp"
#include "hv/time.hpp"

namespace hv::log {
namespace {

struct Directive {
    std::string target;  // empty: the default
    Level level;
};

// The fallback decides for targets that no directive covers.
struct Filter {
    Level fallback = Level::info;
    std::vector<Directive> directives;  // longest target first
};

// Where lines go. The default is the server's: standard output, milliseconds.
struct Outputs {
    bool console = true;
    bool colour = false;
    bool micros = false;
    bool on_stderr = false;  // the console lines go to standard error instead
    std::optional<LogFile> file;
};

// Guards the three globals below: shared for logging, exclusive for changing them.
std::shared_mutex g_mu;
Filter g_filter;
Outputs g_outputs;
std::function<void(Level, std::string_view, std::string_view)> g_capture;

std::optional<Level> parse_level(std::string_view s) {
    // Only the input is lowered, so the names compared with it must be written in lower case.
    auto eq = [&](std::string_view a) {
        if (a.size() != s.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != a[i]) return false;
        return true;
    };
    if (eq("off")) return Level::off;
    if (eq("error")) return Level::error;
    if (eq("warn") || eq("warning")) return Level::warn;
    if (eq("info")) return Level::info;
    if (eq("debug") || eq("trace")) return Level::debug;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A directive names a module path; it covers that module and those below it.
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    // "hv::net" covers itself and "hv::net::tcp" but not "hv::network".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::shared_ptr<spdlog::logger> make_stdout_logger() {
    auto l = std::make_shared<spdlog::logger>("hv", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // The message alone, because Target::write already puts the time and level into it.
    l->set_pattern("%v");
    // Lets everything through, as Target::enabled has done the filtering. Flushing from the same
    // level up hands each line on at once.
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
}

const std::shared_ptr<spdlog::logger>& default_logger() {
    static const auto l = make_stdout_logger();
    return l;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::off: break;
    }
    return "OFF";
}

std::string timestamp(bool micros) {
    using namespace std::chrono;
    // Fractions go before the Z: log lines are ordered finer than seconds.
    if (!micros) {
        auto ms = hv::now_ms();
        std::string t = format_utc_ms(ms);
        // Goes in before the closing Z: with 7 ms left over, "05Z" becomes "05.007Z".
        t.insert(t.size() - 1, fmt::format(".{:03}", ms % 1000));
        return t;
    }
    // A clock set before 1970 is held at zero, since a negative remainder would spoil the
    // fraction.
    auto us = std::max<std::int64_t>(0, duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    std::string t = format_utc_ms(us / 1000);
    t.insert(t.size() - 1, fmt::format(".{:06}", us % 1'000'000));
    return t;
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::off: break;
    }
    return "";
}

// The level field (the first five characters of an event) in its colour.
std::string coloured(Level level, std::string_view line) {
    // Relies on format_event padding the level to five characters, as in " WARN"; a line must be
    // at least that long.
    return fmt::format("{}{}\x1b[0m{}", level_colour(level), line.substr(0, 5), line.substr(5));
}

// In "warn,net=error,db" the bare level sets the fallback, net gets error, and the bare name db
// gets debug. Empty parts are skipped, and of several bare levels the last one counts. Strict mode
// refuses the whole list for an unknown level or an empty target after splitting at "="; otherwise
// an entry with an unknown level is dropped and a filter is always returned.
std::optional<Filter> parse_filter(std::string_view spec, bool strict) {
    Filter f;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(part))
                f.fallback = *l;
            else
                f.directives.push_back({std::string(part), Level::debug});  // a bare module: all of it
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        auto l = parse_level(trim(part.substr(eq + 1)));
        if (strict && (!l || target.empty())) return std::nullopt;
        if (l) f.directives.push_back({std::string(target), *l});
    }
    // Target::enabled stops at the first directive that covers a target, so the more specific one
    // has to come first.
    std::sort(f.directives.begin(), f.directives.end(),
              [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

int open_append(const std::filesystem::path& path) {
    // O_APPEND makes each write go to the current end of the file, even when another process
    // writes to it too.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

void set_filter(std::string_view spec) {
    // Without strict mode parse_filter has no empty result, so it can be dereferenced unchecked.
    // Parsing happens before the lock, which then covers just the move.
    Filter f = *parse_filter(spec, false);
    std::unique_lock lock(g_mu);
    g_filter = std::move(f);
}

// A refused list leaves the current filter in force.
bool try_set_filter(std::string_view spec) {
    auto f = parse_filter(spec, true);
    if (!f) return false;
    std::unique_lock lock(g_mu);
    g_filter = std::move(*f);
    return true;
}

void set_filter_from_env() {
    const char* v = std::getenv("HV_LOG");
    // Unset and empty both mean "info" here, unlike in set_strict_filter_from_env.
    set_filter(v && *v ? v : "info");
}

// mu guards fd and size; path and rotate_above are set once in open.
struct LogFile::Impl {
    std::filesystem::path path;
    std::uint64_t rotate_above = 0;
    std::mutex mu;
    Fd fd;
    std::uint64_t size = 0;

    // Moves the full file aside and begins a new one; on any failure the old file takes more.
    void rotate() {
        // Replaces an earlier ".1", so one old file is kept. The open descriptor follows the file
        // to its new name, which is why fd has to be exchanged for a fresh one.
        if (::rename(path.c_str(), rotated_path(path).c_str()) != 0) return;
        Fd fresh(open_append(path));
        if (!fresh) return;
        fd = std::move(fresh);
        size = 0;
    }
};

Result<LogFile> LogFile::open(const std::filesystem::path& path, std::uint64_t rotate_above) {
    auto impl = std::make_shared<Impl>();
    impl->path = path;
    impl->rotate_above = rotate_above;
    impl->fd = Fd(open_append(path));
    if (!impl->fd) return fail(os_error(errno));
    struct stat st {};
    // Counts what an existing file already holds, so the limit also applies across restarts. If
    // the size cannot be read, counting starts at zero.
    if (::fstat(impl->fd.get(), &st) == 0) impl->size = static_cast<std::uint64_t>(st.st_size);
    return LogFile(std::move(impl));
}

const std::filesystem::path& LogFile::path() const { return impl_->path; }

void LogFile::append(std::string_view line) const {
    std::lock_guard lock(impl_->mu);
    // Checked before the write, so a file can pass the limit by its last line: with a limit of
    // 100, a file at 100 takes another line and is moved aside at the next. A limit of 0 turns
    // rotation off.
    if (impl_->rotate_above > 0 && impl_->size > impl_->rotate_above) impl_->rotate();
    if (write_all(impl_->fd.get(), line) == 0) impl_->size += line.size();
}

std::filesystem::path rotated_path(const std::filesystem::path& path) {
    auto p = path;
    // Added to the whole name: "a.log" becomes "a.log.1".
    p += ".1";
    return p;
}

void to_stdout() {
    std::unique_lock lock(g_mu);
    g_outputs = Outputs{};
}

Status to_file(const std::filesystem::path& path, std::size_t max_bytes) {
    std::error_code ec;
    ec = create_folders(path.parent_path(), log_folder_mode);
    auto file = LogFile::open(path, max_bytes);
    if (!file) return fail(fmt::format("로그 파일을 열지 못했다 ({}): {}", path.string(), file.error().text()));
    std::unique_lock lock(g_mu);
    g_outputs = Outputs{.console = false, .colour = false, .micros = false, .file = std::move(*file)};
    return {};
}

void to_file(LogFile file) {
    std::unique_lock lock(g_mu);
    g_outputs = Outputs{.console = false, .colour = false, .micros = true, .file = std::move(file)};
}

void to_console_and_file(ConsoleAndFile outputs) {
    std::unique_lock lock(g_mu);
    g_outputs = Outputs{.console = true, .colour = outputs.colour, .micros = true, .file = std::move(outputs.file)};
}

// The hook runs with g_mu held shared, so it must not call the setters in this namespace, which
// would wait for that same lock. Several threads may be inside it at once.
void set_capture(std::function<void(Level, std::string_view, std::string_view)> hook) {
    std::unique_lock lock(g_mu);
    g_capture = std::move(hook);
}

namespace {

const std::shared_ptr<spdlog::logger>& stderr_logger() {
    static const auto l = [] {
        auto out = std::make_shared<spdlog::logger>("hv-stderr", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        out->set_pattern("%v");
        out->set_level(spdlog::level::trace);
        out->flush_on(spdlog::level::trace);
        return out;
    }();
    return l;
}

}  // namespace

void to_stderr(bool colour) {
    std::unique_lock lock(g_mu);
    g_outputs = Outputs{.console = true, .colour = colour, .micros = true, .on_stderr = true, .file = std::nullopt};
}

void set_strict_filter_from_env() {
    const char* v = std::getenv("HV_LOG");
    if (!v) return set_filter("info");
    // An empty list names nothing, so nothing passes.
    if (!*v) return set_filter("off");
    // Text that is not UTF-8, or a list strict parsing refuses, falls back to "info" as a whole;
    // its good entries are not kept.
    if (!hv::is_utf8(v) || !try_set_filter(v)) set_filter("info");
}

bool Target::enabled(Level level) const {
    std::shared_lock lock(g_mu);
    std::string_view t(name_);
    // The first match decides alone, even when it is stricter than the fallback: with
    // "debug,net=error", net passes errors only.
    for (const auto& d : g_filter.directives)
        if (covers(d.target, t)) return level <= d.level;
    return level <= g_filter.fallback;
}

std::string escape_value(std::string_view v, std::size_t max_chars) {
    // Bare when quoting would change nothing and no space or "=" could split the field.
    std::string quoted = quoted_form(v, max_chars);
    // Two characters more than the value means quoting added just the quote marks and escaped
    // nothing. An empty value stays quoted, so the field does not look cut off.
    const bool plain = !v.empty() && shown_prefix(v, max_chars) == v.size() && quoted.size() == v.size() + 2 &&
                       v.find_first_of(" =") == std::string_view::npos;
    return plain ? std::string(v) : quoted;
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
    std::string line = fmt::format("{:>5} {}: ", level_name(level), target);
    // The message is our own text, but a field-free message may still carry outside text.
    for (unsigned char c : message) {
        // Line breaks are written as escapes, so one event stays one line.
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += static_cast<char>(c);
    }
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        // A field marked whole is shown without a limit; others are cut at shown_chars.
        line += escape_value(f.value, f.whole ? std::string_view::npos : shown_chars);
    }
    return line;
}

void Target::write(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    // Comes first so that a filtered event costs no formatting.
    if (!enabled(level)) return;
    std::string line = format_event(level, name_, message, fields);
    bool console, colour, micros, on_stderr;
    std::optional<LogFile> file;
    {
        std::shared_lock lock(g_mu);
        // A hook takes the place of the console and the file, and gets the line without a
        // timestamp.
        if (g_capture) {
            g_capture(level, name_, line);
            return;
        }
        console = g_outputs.console;
        colour = g_outputs.colour;
        micros = g_outputs.micros;
        on_stderr = g_outputs.on_stderr;
        // The copy shares the file's state, so it stays open for this write even if another thread
        // replaces the outputs meanwhile.
        file = g_outputs.file;
    }
    // Taken once, so the console and the file show the same time for an event.
    const std::string stamp = timestamp(micros);
    if (console)
        (on_stderr ? stderr_logger() : default_logger())
            ->log(spdlog::level::info, "{} {}", stamp, colour ? coloured(level, line) : line);
    // The line goes to the file without colour codes, whatever the console shows.
    if (file) file->append(fmt::format("{} {}\n", stamp, line));
}

}  // namespace hv::log
