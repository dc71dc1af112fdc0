/*
 * Turns text into a span in seconds or a log source, handing back a Korean message as the error
 * when the text does not fit.
 */
#include "hv/hvk/span.hpp"

#include <fmt/format.h>

#include "hv/text.hpp"

namespace hv::hvk {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<std::uint64_t, std::string> parse_span(std::string_view text) {
    const std::string_view t = trim_unicode_space(text);
    auto unreadable = [&] {
        return std::unexpected(fmt::format("기간을 읽지 못했습니다: {}. 예: 90s, 30m, 2h, 1d", t));
    };

    // Walks back over trailing letters, so "90s" splits into "90" and "s"; in "5 m" the space
    // stays with the number and fails the digit check.
    std::size_t split = t.size();
    while (split > 0 && ascii_letter(t[split - 1])) --split;
    std::string_view number = t.substr(0, split);
    const std::string_view unit = t.substr(split);
    if (number.empty()) return unreadable();

    // Drops one plus only; a second fails as a non-digit.
    if (number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return unreadable();
    std::uint64_t count = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return unreadable();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently.
        if (count > (UINT64_MAX - digit) / 10) return unreadable();
        count = count * 10 + digit;
    }

    std::uint64_t per = 0;
    // A bare number counts as minutes: "5" gives 300.
    if (unit.empty() || unit == "m") {
        per = 60;
    } else if (unit == "s") {
        per = 1;
    } else if (unit == "h") {
        per = 3600;
    } else if (unit == "d") {
        per = 86'400;
    } else {
        return std::unexpected(fmt::format("기간의 단위를 모릅니다: {}. s, m, h, d 가운데 하나를 씁니다", unit));
    }
    if (count == 0) return std::unexpected(std::string("기간은 0보다 커야 합니다"));
    // `per` is nonzero here, and dividing keeps the check itself from overflowing.
    if (count > UINT64_MAX / per) return std::unexpected(std::string("기간이 너무 깁니다"));
    return count * per;
}

std::expected<proto::LogSource, std::string> parse_log_source(std::string_view text) {
    using proto::LogSource;
    // Matches exactly: unlike `parse_span`, nothing is trimmed first.
    if (text == "launcher") return LogSource::Launcher;
    if (text == "app") return LogSource::App;
    if (text == "agent") return LogSource::Agent;
    if (text == "boot") return LogSource::Boot;
    return std::unexpected(fmt::format("모르는 로그입니다: {}. launcher, app, agent, boot 가운데 하나를 씁니다", text));
}

}  // namespace hv::hvk
