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
    using namespace std::chrono;
    if (ms < 0) ms = 0;
    const std::int64_t days = ms / 86'400'000;
    const std::int64_t secs = (ms / 1000) % 86'400;
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                       secs / 60 % 60, secs % 60);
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
