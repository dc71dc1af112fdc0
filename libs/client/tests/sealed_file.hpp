#pragma once
// The login-ticket file as a test reads and writes it around the store: its text unsealed,
// or a chosen text sealed for the current user.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hv/atomic_file.hpp"
#include "hv/protect.hpp"

namespace hv::client::testing {

inline std::string unsealed_text(const std::filesystem::path& file) {
    auto sealed = hv::read_file(file, std::size_t{1} << 30);
    if (!sealed) return "<unreadable>";
    auto plain =
        hv::protect::unprotect_bytes(std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
    if (!plain) return "<not ours>";
    return std::string(plain->begin(), plain->end());
}

inline void write_sealed(const std::filesystem::path& file, std::string_view text) {
    auto sealed =
        hv::protect::protect_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!sealed) throw std::runtime_error(sealed.error().text());
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
}

}  // namespace hv::client::testing
