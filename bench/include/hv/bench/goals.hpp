#pragma once
// A bench's goals. Every figure a bench holds against a goal is judged here, so one that printed
// MISSED always ends with `missed_exit`: `make bench` and the smoke tests (whose instrumented
// figures say nothing of the goals, so they skip on it) read that code.
#include <atomic>

namespace hv::bench {

inline constexpr int missed_exit = 3;

namespace detail {
inline std::atomic<bool> missed{false};
}

// "ok" or "MISSED", for a figure's own column; a miss is remembered.
inline const char* verdict(bool met) {
    if (!met) detail::missed = true;
    return met ? "ok" : "MISSED";
}
// "" or " MISSED", to follow a figure on its line; a miss is remembered.
inline const char* missed_mark(bool met) {
    if (!met) detail::missed = true;
    return met ? "" : " MISSED";
}
// Whether any goal was missed so far.
inline bool any_missed() { return detail::missed; }
// What main returns: a failure's own code (not 0) first, then `missed_exit` after any miss.
inline int exit_code(int failure = 0) { return failure != 0 ? failure : any_missed() ? missed_exit : 0; }

}  // namespace hv::bench
