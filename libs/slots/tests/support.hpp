#pragma once
// A fresh folder per test, file helpers and version literals for the slot store's tests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hv/proto/identity.hpp"

namespace hv::slots::testing {

namespace fs = std::filesystem;

inline proto::ReleaseVersion v(const char* text) { return *proto::release_version_new(text); }

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hv-slots-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    static void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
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

    fs::path dir;
};

}  // namespace hv::slots::testing
