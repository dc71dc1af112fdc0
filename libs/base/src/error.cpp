/*
 * Holds an error as a chain of messages, outermost first and root cause last, with typed marks
 * tied to places in the chain, and words operating system error codes.
 */
#include "hv/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace hv {

// The static string keeps the returned reference valid when the chain is empty.
const std::string& Error::root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
}

std::string Error::text() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

// The place is counted from the root, so it stays right when outer messages are put in front
// later: in a chain of three, the outermost is 2. The newest mark comes first.
void Error::mark(std::any value, bool (*same)(const std::any&, const std::any&)) {
    if (chain_.empty()) chain_.emplace_back();
    marks_.insert(marks_.begin(), Mark{chain_.size() - 1, std::move(value), same});
}

bool operator==(const Error& a, const Error& b) {
    if (a.chain_ != b.chain_ || a.marks_.size() != b.marks_.size()) return false;
    for (std::size_t i = 0; i < a.marks_.size(); ++i) {
        const auto& x = a.marks_[i];
        const auto& y = b.marks_[i];
        // The comparers must be the same function before one is called, so it gets two values of
        // the kind it was made for.
        if (x.from_root != y.from_root || x.same != y.same || !x.same(x.value, y.value)) return false;
    }
    return true;
}

std::string stop_text(const Error& e) { return "오류: " + e.text(); }

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r: returns the message, which may or may not be in `buf`.
    const char* message = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(const std::error_code& ec) {
    // Values in both categories are errno numbers here, so they can share the wording above.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace hv
