/*
 * Writes command output straight to the standard descriptors, asks yes/no questions, formats
 * elapsed time and looks kiosks up in a fleet snapshot. print_out and print_err end the process
 * when a write fails, so their callers have no write error to handle. WaitLine shows a long wait
 * through the output function and clock it is given: it draws once when built, then on step, and
 * ignores steps after end.
 */
#include "hv/hvk/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "hv/console.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

// A write may accept only part of the text, so the loop drops what was taken and sends the rest:
// 10 bytes with 4 accepted leaves 6. On false, errno still holds the cause, which print_out and
// print_err read at once.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reports through write_all and ignores its result. Going through print_err would come back here
// without end when standard error is the stream that failed.
[[noreturn]] void stream_fault(const char* stream, int error) {
    const std::string text = fmt::format("hvk: {} 에 쓰지 못했습니다: {}\n", stream, os_error_text(error));
    (void)write_all(STDERR_FILENO, text);
    std::_Exit(101);
}

std::vector<std::shared_ptr<const void>>& left_to_exit() {
    static std::vector<std::shared_ptr<const void>> kept;
    return kept;
}

}  // namespace

void leave_to_exit(std::shared_ptr<const void> kept) { left_to_exit().push_back(std::move(kept)); }

int end_process(int code) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return code;
#else
    // _Exit runs no static destructors, so whatever leave_to_exit holds is never destroyed on this
    // path. Buffered stdio is flushed first because _Exit need not do it.
    std::fflush(nullptr);
    std::_Exit(code);
#endif
}

void print_out(std::string_view text) {
    if (!write_all(STDOUT_FILENO, text)) stream_fault("표준 출력", errno);
}

void print_err(std::string_view text) {
    if (!write_all(STDERR_FILENO, text)) stream_fault("표준 오류", errno);
}

// Anything but the five listed answers means no, an empty line and "YES" included. Bad UTF-8 is a
// failure, not a no.
Result<bool> confirm(std::string_view question) {
    print_out(fmt::format("{} [y/N] ", question));
    auto line = HV_TRY(read_line(STDIN_FILENO));
    if (!is_utf8(line)) return fail(not_utf8_text);
    const std::string_view answer = trim_unicode_space(line);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "예" || answer == "네";
}

// Seconds are dropped from one hour up: 125 gives "2분 5초", 3600 gives "1시간" and 3725 gives "1시간
// 2분".
std::string span_text(std::int64_t secs) {
    if (secs < 60) return fmt::format("{}초", secs);
    if (secs < 3600) return secs % 60 ? fmt::format("{}분 {}초", secs / 60, secs % 60) : fmt::format("{}분", secs / 60);
    const std::int64_t minutes = secs / 60 % 60;
    return minutes ? fmt::format("{}시간 {}분", secs / 3600, minutes) : fmt::format("{}시간", secs / 3600);
}

bool out_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool err_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

WaitLine::WaitLine(std::string header, async::SteadyClock& clock, bool terminal, Put put)
    : header_(std::move(header)), clock_(clock), started_(clock.now()), terminal_(terminal), put_(std::move(put)) {
    if (terminal_)
        redraw();
    else
        put_(header_ + "\n");
}

void WaitLine::step(std::string_view kiosk, std::string_view step) {
    if (ended_) return;
    // try_emplace leaves an existing entry alone, so the old step can still be compared before it
    // is overwritten. Without a terminal only a changed step prints a line; on a terminal each
    // call redraws, which keeps the elapsed time moving.
    auto [at, added] = steps_.try_emplace(std::string(kiosk), step);
    const bool changed = added || at->second != step;
    at->second = step;
    kiosk_ = kiosk;
    step_ = step;
    if (terminal_) {
        redraw();
        return;
    }
    if (!changed) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();
    put_(fmt::format("  {}: {} ({} 지남)\n", kiosk_, step_, span_text(secs)));
}

void WaitLine::redraw() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();
    // Returns to the first column and erases the old line, so a shorter text leaves no remains. No
    // newline is written here; end adds it.
    std::string line = "\r\x1b[K" + header_;
    if (!kiosk_.empty()) line += fmt::format(" · {} {}", kiosk_, step_);
    line += fmt::format(" · {} 지남", span_text(secs));
    put_(line);
}

void WaitLine::end() {
    if (ended_) return;
    ended_ = true;
    if (terminal_) put_("\n");
}

Result<proto::DeviceView> find_device(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk) {
    for (const auto& view : snapshot.devices)
        if (view.kiosk_id == kiosk) return view;
    return fail(stop(7, fmt::format("{} 라는 기기가 없습니다. `hvk status` 로 목록을 확인하세요.", kiosk.str())));
}

Result<proto::DeviceView> find_online_device(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk,
                                             std::string_view extra) {
    auto view = HV_TRY(find_device(snapshot, kiosk));
    if (!view.online_since) return fail(stop(4, fmt::format("{} 는 지금 연결돼 있지 않습니다.{}", kiosk.str(), extra)));
    return view;
}

}  // namespace hv::hvk
