#pragma once
// Structured logging: a Korean message plus named fields, one target per module
// ("hv_server::device"), levels ERROR/WARN/INFO/DEBUG filtered by HV_LOG directives such as
// "info,hv_server::device=debug". Field values are escaped so that no outside text can
// start a new log line or pose as another field.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "hv/error.hpp"
#include "hv/text.hpp"

namespace hv::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4 };

// A value given as text may come from outside and is cut at hv::shown_chars characters. An
// error's text is shown whole: it is our own sentences, and the outside texts it quotes were
// cut where they were quoted.
struct Field {
    std::string_view key;
    std::string value;
    bool whole = false;

    Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    Field(std::string_view k, const Error& e) : key(k), value(e.text()), whole(true) {}
    template <class T>
    requires(std::is_arithmetic_v<T> || fmt::is_formattable<T>::value) Field(std::string_view k, const T& v)
        : key(k), value(fmt::format("{}", v)) {}
};

// Replaces the level filter. An unreadable directive is skipped; the default level is info.
void set_filter(std::string_view spec);
// Replaces the level filter only when every directive of `spec` reads (a level, a module, or
// a module, "=" and a level); false, the filter unchanged, otherwise.
bool try_set_filter(std::string_view spec);
// The filter from HV_LOG (default "info").
void set_filter_from_env();

// A file that log lines are appended to, each line in one write. With `rotate_above` above 0,
// a file grown past that many bytes is moved to "<name>.1" (an older copy replaced) before the
// next line, which starts a new file: the rule a kiosk-side program applies at start, kept
// while it runs for months. A failed move leaves the file growing.
class LogFile {
public:
    // Opens for appending, creating the file (not its folder) when missing; the system error.
    static Result<LogFile> open(const std::filesystem::path& path, std::uint64_t rotate_above = 0);
    const std::filesystem::path& path() const;
    // Appends one whole line (its line feed included); a failed write loses it.
    void append(std::string_view line) const;

private:
    struct Impl;
    explicit LogFile(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// "<name>.1": the older copy a rotating log file keeps.
std::filesystem::path rotated_path(const std::filesystem::path& path);

// Where lines go. The server: standard output, times in milliseconds.
void to_stdout();
// A file alone, rotating past `max_bytes`; its folder is created.
Status to_file(const std::filesystem::path& path, std::size_t max_bytes);
// A file alone, opened by the caller, who words its failure.
void to_file(LogFile file);
// The kiosk-side programs: every line on standard output, with the level in terminal colours
// when `colour` is set, and in the file when one is open, never coloured; times in
// microseconds.
struct ConsoleAndFile {
    bool colour = false;
    std::optional<LogFile> file;
};
void to_console_and_file(ConsoleAndFile outputs);
// Tests read what was logged through this hook; it replaces the sink while set.
void set_capture(std::function<void(Level, std::string_view target, std::string_view line)> hook);

// The session agent: every line on standard error alone, times in microseconds, the level in
// terminal colours when `colour` is set.
void to_stderr(bool colour);
// HV_LOG as the session agent reads it: unset, not UTF-8 or holding a directive that does not
// read, the filter is "info"; set and empty, nothing passes.
void set_strict_filter_from_env();

class Target {
public:
    constexpr explicit Target(const char* name) : name_(name) {}
    const char* name() const { return name_; }
    bool enabled(Level level) const;

    void write(Level level, std::string_view message, std::initializer_list<Field> fields) const;
    void error(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::error, m, f); }
    void warn(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::warn, m, f); }
    void info(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::info, m, f); }
    void debug(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::debug, m, f); }

private:
    const char* name_;
};

// The line for one event, without the time stamp: "INFO target: message key=value ...".
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);
// A value as it stands in a line: bare when it is plain, else quoted with escapes; one of more
// than `max_chars` characters is quoted and cut.
std::string escape_value(std::string_view value, std::size_t max_chars = shown_chars);

}  // namespace hv::log
