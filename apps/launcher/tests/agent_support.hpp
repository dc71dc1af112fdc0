#pragma once
// The session agent's stand-in program and the release tool, as the agent and update tests
// drive them.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/async/watch.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/run.hpp"

namespace hv::launcher::testing {

inline const std::filesystem::path fake_agent_exe = HV_FAKE_AGENT_BIN;
inline const std::filesystem::path release_tool_exe = HV_RELEASE_DEV_BIN;

// The development release-signing seed, whose public half the launcher trusts in test builds.
inline constexpr std::string_view dev_seed = "ed29e12143eefc0cf92b33babcdb6be4eb759be5528f9aa8aebb584ecd8c46e5";
inline constexpr std::string_view other_seed = "1111111111111111111111111111111111111111111111111111111111111111";

inline std::string slurp_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaced whole, so a program reading it never sees half of it.
inline void write_whole(const std::filesystem::path& p, const std::string& text) {
    const auto tmp = p.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(tmp, p);
}

// The watch's next value not seen yet, from a loop that runs on another thread; none once the
// writer is gone.
template <class T>
std::optional<T> next_value(boost::asio::io_context& io, async::WatchReceiver<T>& watch) {
    std::promise<std::optional<T>> done;
    auto got = done.get_future();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto [ec, value] = co_await watch.async_changed();
            done.set_value(ec ? std::nullopt : std::move(value));
        },
        boost::asio::detached);
    return got.get();
}

// The fake agent on the pipe folder, once it listens. `as_nobody` starts it under the nobody
// account through setpriv.
inline std::unique_ptr<hv::testing::Program> start_fake_agent(const std::filesystem::path& pipes,
                                                              std::vector<std::string> words, bool as_nobody = false) {
    const hv::testing::Env env{{"HV_PIPE_DIR", pipes.string()}};
    std::unique_ptr<hv::testing::Program> p;
    if (as_nobody) {
        words.insert(words.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", fake_agent_exe.string()});
        p = std::make_unique<hv::testing::Program>("/usr/bin/setpriv", words, env);
    } else {
        p = std::make_unique<hv::testing::Program>(fake_agent_exe, words, env);
    }
    p->read_until("listening");
    return p;
}

// Packs `content` as a release of `component` into the store folder, signed with `seed`.
inline void pack_release(const std::filesystem::path& store, const std::string& component, const std::string& version,
                         std::string_view seed = dev_seed) {
    const auto work = store.parent_path() / ("pack-" + component + "-" + version);
    std::filesystem::create_directories(work / "content");
    std::ofstream(work / "content" / ("hv-" + component + ".exe"), std::ios::binary) << component << " " << version;
    std::ofstream(work / "key", std::ios::binary) << seed << "\n";
    auto o = hv::testing::run(release_tool_exe,
                              {"pack", "--store", store.string(), "--" + component, (work / "content").string(),
                               "--version", version, "--key-file", (work / "key").string()});
    if (o.code != 0) throw std::runtime_error("pack failed: " + o.err + o.out);
}

}  // namespace hv::launcher::testing
