#include "hv/error.hpp"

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

}  // namespace hv
