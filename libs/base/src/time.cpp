#include "hv/time.hpp"

#include <fmt/format.h>
#include <chrono>

namespace hv {

std::int64_t now_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string format_utc_ms(std::int64_t ms) {
    // Days to a civil date in 64-bit arithmetic (Hinnant's algorithm): a kiosk may report any
    // 64-bit time, and the standard calendar types overflow long before that. Later than the
    // last second of 9999 is shown as that second, so the text keeps its four-digit year.
    constexpr std::int64_t last_ms = 253'402'300'799'000;  // 9999-12-31T23:59:59Z
    if (ms < 0) ms = 0;
    if (ms > last_ms) ms = last_ms;
    const std::int64_t days = ms / 86'400'000;
    const std::int64_t secs = (ms / 1000) % 86'400;
    const std::int64_t z = days + 719'468;
    const std::int64_t era = z / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600, secs / 60 % 60,
                       secs % 60);
}

namespace {
struct SystemClock final : Clock {
    std::int64_t now_ms() const override { return hv::now_ms(); }
};
}  // namespace

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

}  // namespace hv
