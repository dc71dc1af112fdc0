#include "hv/agent/config.hpp"

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/text.hpp"

namespace hv::agent {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The same depth the agent's other readers allow.
constexpr hv::json::ParseOptions parse_options{.max_depth = 128};

// Where the text stops being UTF-8, if it does.
std::optional<std::size_t> first_bad_byte(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto c = hv::decode_utf8(text, pos);
        if (!c) return pos;
        pos += c->len;
    }
    return std::nullopt;
}

}  // namespace

Result<Config> load_config(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto bytes = read_file(path, hv::state_file_limit);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("{} 를 읽지 못했다", shown)));
    std::string_view text = *bytes;
    if (auto bad = first_bad_byte(text))
        return fail(Error(fmt::format("invalid utf-8 sequence from index {}", *bad))
                        .context(fmt::format("{} 가 UTF-8 이 아니다", shown)));
    // Editors on the kiosk PC may put a mark in front, some more than one.
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    auto config = hv::json::decode_located<Config>(text, parse_options);
    if (!config) return fail(std::move(config.error()).context(fmt::format("{} 를 해석하지 못했다", shown)));
    return std::move(*config);
}

}  // namespace hv::agent
