#include "hv/net/roots.hpp"

#include <stdexcept>
#include <utility>

namespace hv::net {

const crypto::TlsContext& builtin_roots() {
    static const crypto::TlsContext roots = [] {
        auto context = crypto::TlsContext::client(builtin_roots_pem());
        // The bundle was read when the program was built; failing here is a broken build.
        if (!context) throw std::logic_error("내장 루트 인증서를 읽지 못했다: " + context.error().text());
        return std::move(*context);
    }();
    return roots;
}

}  // namespace hv::net
