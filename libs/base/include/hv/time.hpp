#pragma once
#include <cstdint>
#include <string>

namespace hv {

// Milliseconds since 1970-01-01T00:00:00Z by the system clock, truncated; 0 before 1970.
std::int64_t now_ms();
// YYYY-MM-DDTHH:MM:SSZ in UTC, milliseconds dropped; values below 0 count as 0, values after
// 9999-12-31T23:59:59Z as that second.
std::string format_utc_ms(std::int64_t ms);

// A clock that tests can set, for behaviour that waits minutes (lock-outs, time-outs).
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() const = 0;
    static const Clock& system();
};

}  // namespace hv
