#pragma once
// Releases made at test time: the development signing key (whose public half the test build
// trusts), versions and source folders.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "hv/proto/identity.hpp"
#include "hv/release/pack.hpp"

namespace hv::launcher::release_support {

// The seed of the key the development build trusts (HV_RELEASE_DEV_PUBLIC_KEY).
inline constexpr std::string_view dev_seed_hex = "ed29e12143eefc0cf92b33babcdb6be4eb759be5528f9aa8aebb584ecd8c46e5";

inline const crypto::Ed25519KeyPair& dev_key() {
    static const crypto::Ed25519KeyPair key = *release::signing_key_from_text(dev_seed_hex);
    return key;
}

inline proto::ReleaseVersion version(std::string_view text) { return *proto::release_version_from_str(text); }

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void write_tree(const std::filesystem::path& folder,
                       std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, content] : files) write_file(folder / path, content);
}

}  // namespace hv::launcher::release_support
