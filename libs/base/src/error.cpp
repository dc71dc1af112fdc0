#include "hv/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace hv {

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

std::string stop_text(const Error& e) { return "오류: " + e.text(); }

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r: returns the message, which may or may not be in `buf`.
    const char* message = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace hv
