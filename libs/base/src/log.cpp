#include "hv/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "hv/text.hpp"
#include "hv/time.hpp"

namespace hv::log {
namespace {

struct Directive {
    std::string target;  // empty: the default
    Level level;
};

struct Filter {
    Level fallback = Level::info;
    std::vector<Directive> directives;  // longest target first
};

std::shared_mutex g_mu;
Filter g_filter;
std::shared_ptr<spdlog::logger> g_logger;
std::function<void(Level, std::string_view, std::string_view)> g_capture;

std::optional<Level> parse_level(std::string_view s) {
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
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::shared_ptr<spdlog::logger> make_stdout_logger() {
    auto l = std::make_shared<spdlog::logger>("hv", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    l->set_pattern("%v");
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

std::string timestamp() {
    using namespace std::chrono;
    auto ms = hv::now_ms();
    std::string t = format_utc_ms(ms);
    // Insert milliseconds before the Z: log lines are ordered finer than seconds.
    t.insert(t.size() - 1, fmt::format(".{:03}", ms % 1000));
    return t;
}

}  // namespace

void set_filter(std::string_view spec) {
    Filter f;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(part)) f.fallback = *l;
            else f.directives.push_back({std::string(part), Level::debug});  // a bare module: all of it
            continue;
        }
        if (auto l = parse_level(trim(part.substr(eq + 1))))
            f.directives.push_back({std::string(trim(part.substr(0, eq))), *l});
    }
    std::sort(f.directives.begin(), f.directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    std::unique_lock lock(g_mu);
    g_filter = std::move(f);
}

void set_filter_from_env() {
    const char* v = std::getenv("HV_LOG");
    set_filter(v && *v ? v : "info");
}

void to_stdout() {
    std::unique_lock lock(g_mu);
    g_logger.reset();
}

Status to_file(const std::filesystem::path& path, std::size_t max_bytes) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), max_bytes, 1);
        auto l = std::make_shared<spdlog::logger>("hv", sink);
        l->set_pattern("%v");
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        std::unique_lock lock(g_mu);
        g_logger = std::move(l);
        return {};
    } catch (const spdlog::spdlog_ex& e) {
        return fail(fmt::format("로그 파일을 열지 못했다 ({}): {}", path.string(), e.what()));
    }
}

void set_capture(std::function<void(Level, std::string_view, std::string_view)> hook) {
    std::unique_lock lock(g_mu);
    g_capture = std::move(hook);
}

namespace {

// Set while the agent's form is chosen: whether its levels are coloured.
std::optional<bool> g_stderr_colour;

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

std::string microsecond_timestamp() {
    using namespace std::chrono;
    const auto us = std::max<std::int64_t>(0, duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    std::string t = format_utc_ms(us / 1000);
    t.insert(t.size() - 1, fmt::format(".{:06}", us % 1'000'000));
    return t;
}

const char* stderr_level_colour(Level l) {
    switch (l) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::off: break;
    }
    return "";
}

// One line, formatted whole before it is written, so lines of different threads never mix.
void write_stderr_line(Level level, std::string_view event, bool colour) {
    // The level stands in the event's first five columns.
    const std::string line = colour ? fmt::format("{}{}\x1b[0m{}", stderr_level_colour(level), event.substr(0, 5), event.substr(5))
                                    : std::string(event);
    stderr_logger()->log(spdlog::level::info, "{} {}", microsecond_timestamp(), line);
}

bool is_target_name(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-';
    });
}

// Each directive a level, a target, or a target, "=" and a level; empty ones are skipped.
bool directives_read(std::string_view spec) {
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (!parse_level(part) && !is_target_name(part)) return false;
            continue;
        }
        if (!is_target_name(trim(part.substr(0, eq))) || !parse_level(trim(part.substr(eq + 1)))) return false;
    }
    return true;
}

}  // namespace

void to_stderr(bool colour) {
    std::unique_lock lock(g_mu);
    g_stderr_colour = colour;
}

void set_strict_filter_from_env() {
    const char* v = std::getenv("HV_LOG");
    if (!v) return set_filter("info");
    // An empty list names nothing, so nothing passes.
    if (!*v) return set_filter("off");
    set_filter(hv::is_utf8(v) && directives_read(v) ? v : "info");
}

bool Target::enabled(Level level) const {
    std::shared_lock lock(g_mu);
    std::string_view t(name_);
    for (const auto& d : g_filter.directives)
        if (covers(d.target, t)) return level <= d.level;
    return level <= g_filter.fallback;
}

std::string escape_value(std::string_view v, std::size_t max_chars) {
    // Bare when quoting would change nothing and no space or "=" could split the field.
    std::string quoted = quoted_form(v, max_chars);
    const bool plain = !v.empty() && shown_prefix(v, max_chars) == v.size() && quoted.size() == v.size() + 2 &&
                       v.find_first_of(" =") == std::string_view::npos;
    return plain ? std::string(v) : quoted;
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
    std::string line = fmt::format("{:>5} {}: ", level_name(level), target);
    // The message is our own text, but a field-free message may still carry outside text.
    for (unsigned char c : message) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += static_cast<char>(c);
    }
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        line += escape_value(f.value, f.whole ? std::string_view::npos : shown_chars);
    }
    return line;
}

void Target::write(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    if (!enabled(level)) return;
    std::string line = format_event(level, name_, message, fields);
    std::shared_ptr<spdlog::logger> out;
    std::optional<bool> stderr_colour;
    {
        std::shared_lock lock(g_mu);
        if (g_capture) {
            g_capture(level, name_, line);
            return;
        }
        out = g_logger ? g_logger : default_logger();
        stderr_colour = g_stderr_colour;
    }
    if (stderr_colour) return write_stderr_line(level, line, *stderr_colour);
    out->log(spdlog::level::info, "{} {}", timestamp(), line);
}

}  // namespace hv::log
