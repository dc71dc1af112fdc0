#pragma once
// Application releases for the launcher's tests: the fake application packed with a script of
// its own into a store folder and signed with the development key, then staged into the
// launcher's releases folder as the stager places it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "hv/release/fixtures.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"

namespace hv::launcher::testing {

namespace fs = std::filesystem;
using release::test::version;

inline const release::ReleaseKey& dev_trusted() {
    static const release::ReleaseKey key = [] {
        release::ReleaseKey k;
        std::copy(release::test::dev_public().begin(), release::test::dev_public().end(), k.begin());
        return k;
    }();
    return key;
}

// A release of `v` in `store` whose hv-kiosk.exe is the fake application doing `script`;
// `padding` bytes of a data file beside it make it as large as a test needs.
inline void pack_app(const fs::path& store, const std::string& v, const std::string& script,
                     std::uint64_t padding = 0) {
    const fs::path src = store.parent_path() / ("src-" + v);
    fs::create_directories(src);
    fs::copy_file(HV_FAKE_KIOSK_BIN, src / "hv-kiosk.exe", fs::copy_options::overwrite_existing);
    std::ofstream(src / "fake-kiosk.txt") << script << "\n";
    if (padding > 0) {
        std::ofstream data(src / "data.bin", std::ios::binary);
        const std::string block(1 << 20, 'd');
        for (std::uint64_t left = padding; left > 0;) {
            const auto n = std::min<std::uint64_t>(left, block.size());
            data.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    auto packed = release::pack_release(store, "app", src, version(v), 0, release::test::dev_key());
    ASSERT_TRUE(packed) << packed.error().text();
    fs::remove_all(src);
}

// The release copied from the store into <releases>/app/<v>, checked as the stager checks it.
inline void stage(const fs::path& store, const fs::path& releases, const std::string& v) {
    auto source = std::make_shared<const release::FolderSource>(store);
    auto installed = release::install_release(source, dev_trusted(), "app", version(v), releases);
    ASSERT_TRUE(installed) << installed.error().text();
}

}  // namespace hv::launcher::testing
