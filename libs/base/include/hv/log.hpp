#pragma once
// Structured logging: a Korean message plus named fields, one target per module
// ("hv_server::device"), levels ERROR/WARN/INFO/DEBUG filtered by HV_LOG directives such as
// "info,hv_server::device=debug". Field values are escaped so that no outside text can
// start a new log line or pose as another field.
#include <filesystem>
#include <functional>
#include <initializer_list>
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
        requires(std::is_arithmetic_v<T> || fmt::is_formattable<T>::value)
    Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

// Replaces the level filter. An unreadable directive is skipped; the default level is info.
void set_filter(std::string_view spec);
// The filter from HV_LOG (default "info").
void set_filter_from_env();

// Where lines go: standard output (the server), or a file that rotates into one older copy
// ending in ".1" once it passes `max_bytes` (kiosk-side programs).
void to_stdout();
Status to_file(const std::filesystem::path& path, std::size_t max_bytes);
// Tests read what was logged through this hook; it replaces the sink while set.
void set_capture(std::function<void(Level, std::string_view target, std::string_view line)> hook);

// The session agent's lines: on standard error, times to the microsecond, the level in
// terminal colours when `colour` is set. Chosen once for the process: the outputs above no
// longer apply.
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
