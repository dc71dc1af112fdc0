#pragma once
// Whole small files for tests and benches: what a fixture writes and what a program left.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace hv::testing {

// `text` as the whole file, its folders made first.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The whole file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hv::testing
