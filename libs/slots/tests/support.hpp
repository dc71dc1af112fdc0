/*
 * Gives tests a base fixture that owns a temporary folder and offers helpers to write, read back
 * and list files, plus a shorthand for versions. A test derives from it and works below dir.
 */
#pragma once
// A fresh folder per test, file helpers and version literals for the slot store's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hv/proto/identity.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::slots::testing {

namespace fs = std::filesystem;

// The result is dereferenced unchecked, so text must be a version the parser accepts.
inline proto::ReleaseVersion v(const char* text) { return *proto::release_version_new(text); }

class TempFolder : public ::testing::Test {
protected:
    static void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // Tells an absent file apart from an empty one.
        if (!in) return "(없음)";
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The names in a folder, sorted.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    ::hv::testing::TempDir temp_;
    // Must stay below temp_: members are initialised in declaration order.
    const fs::path dir = temp_.path();
};

}  // namespace hv::slots::testing
