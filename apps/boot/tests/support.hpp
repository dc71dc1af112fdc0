#pragma once
// A kiosk root per test, releases of the agent signed with the development key, and the fake
// agent program placed as hv-agent.exe with its script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hv/boot/supervise.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/pack.hpp"
#include "hv/slots/files.hpp"
#include "hv/testing/files.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::boot::testing {

namespace fs = std::filesystem;
using release::test::version;

using hv::testing::read_text;

inline std::string lines(const std::vector<std::string>& steps) {
    std::string out;
    for (const auto& s : steps) out += s + "\n";
    return out;
}

class Kiosk {
public:
    Kiosk() {
        fs::create_directories(ctx.agent_dir);
        ::chmod(dir_.path().c_str(), 0755);
        fs::create_directories(builtin_folder);
        ctx.root = root;
        ctx.builtin_agent = builtin_folder / "hv-agent.exe";
        ctx.trusted_key = trusted;
        builtin({"exit 0"});
    }

    // The fake agent as the built-in one, doing `steps`.
    void builtin(const std::vector<std::string>& steps) {
        fs::copy_file(HV_FAKE_AGENT_BIN, ctx.builtin_agent, fs::copy_options::overwrite_existing);
        std::ofstream(builtin_folder / "script.txt") << lines(steps);
    }

    // A signed agent release of `v` whose hv-agent.exe is the fake agent doing `steps`.
    void release(const std::string& v, const std::vector<std::string>& steps) {
        const fs::path src = dir_.path() / ("src-" + v);
        fs::create_directories(src);
        fs::copy_file(HV_FAKE_AGENT_BIN, src / "hv-agent.exe", fs::copy_options::overwrite_existing);
        std::ofstream(src / "script.txt") << lines(steps);
        auto packed =
            release::pack_release(ctx.agent_dir / "releases", "agent", src, version(v), 0, release::test::dev_key());
        ASSERT_TRUE(packed) << packed.error().text();
    }

    fs::path release_folder(const std::string& v) const { return ctx.agent_dir / "releases" / "agent" / v; }

    void save(const slots::Slots& s) { ASSERT_TRUE(slots::save_agent_slots(ctx.agent_dir, s)); }
    slots::Slots load() const { return *slots::load_agent_slots(ctx.agent_dir); }

    // The agent's requests, written whole as the agent writes them.
    void confirm(const std::string& v) {
        std::ofstream(ctx.agent_dir / "agent-confirm.json") << "{\"version\":\"" << v << "\"}";
    }
    void ask_try(const std::string& v) {
        std::ofstream(ctx.agent_dir / "agent-try.json") << "{\"version\":\"" << v << "\"}";
    }

private:
    hv::testing::TempDir dir_;

public:
    const fs::path root = dir_.path() / "root";
    const fs::path builtin_folder = dir_.path() / "bin";
    const release::ReleaseKey trusted = [] {
        release::ReleaseKey k;
        std::copy(release::test::dev_public().begin(), release::test::dev_public().end(), k.begin());
        return k;
    }();
    BootContext ctx{.root = root, .agent_dir = root / "agent"};
};

inline slots::AppSlot rel(const std::string& v) { return slots::AppSlot(slots::AppSlotRelease{version(v)}); }
inline const slots::AppSlot bundled = slots::AppSlot(slots::AppSlotBundled{});

}  // namespace hv::boot::testing
