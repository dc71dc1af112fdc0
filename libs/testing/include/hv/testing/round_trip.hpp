#pragma once
// For the fuzz targets: what a reader took, written back, must read again to the same text;
// anything else aborts, which the fuzzer reports with the input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include "hv/json/codec.hpp"

namespace hv::testing {

template <class Read, class Write>
void stable(std::string_view text, Read read, Write write) {
    auto first = read(text);
    if (!first) return;
    const std::string once = write(*first);
    auto second = read(once);
    if (!second) std::abort();
    if (write(*second) != once) std::abort();
}

// `stable` for a record of the JSON codec, written back by `write` (compact or indented).
template <class T, class Write>
void stable_record(std::string_view text, Write write) {
    stable(
        text, [](std::string_view t) { return hv::json::decode<T>(t); }, write);
}

// A reader that takes a path reads the input from a file of this process's own, written anew
// for each input.
inline const std::filesystem::path& fuzz_file(std::string_view name, std::string_view bytes) {
    static const std::filesystem::path folder = [] {
        auto dir = std::filesystem::temp_directory_path() / ("hv-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    static std::filesystem::path path;
    path = folder / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

}  // namespace hv::testing
