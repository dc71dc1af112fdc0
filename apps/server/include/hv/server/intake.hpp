#pragma once
// What a link takes from a peer that has not proven itself yet: a kiosk until its proof is
// verified, an operator tool until its login is accepted. A hello is under 1 KiB, so such a
// peer gets little room; once proven, the link's own limits hold. A hello's free texts reach
// every operator's fleet view, so they are bounded too.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hv::server {

inline constexpr std::size_t unproven_message_max = 64 * 1024;
inline constexpr std::size_t hello_text_max = 256;  // characters

// The refusal of the first text, given by its field name and value, that is longer than
// hello_text_max characters; none when all fit.
std::optional<std::string> overlong_hello_text(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

}  // namespace hv::server
