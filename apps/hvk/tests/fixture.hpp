// What hvk's tests against real servers share: an operator's PC with hvk's folders, the
// operator's own link for set-up, scripted launchers approved through it, and hvk's handlers
// run in this process on a clock that moves whenever they sleep.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/release/fixtures.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/launcher.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::hvk::test {

inline constexpr const char* password = "correct horse battery";

inline proto::KioskId id(const char* text) { return proto::kiosk_id_from_str(text).value(); }
inline proto::ReleaseVersion version(const char* text) { return proto::release_version_from_str(text).value(); }
inline std::string url_of(const hv::testing::TestServer& s) { return "ws://127.0.0.1:" + std::to_string(s.port()); }

// hvk and the packing tool in one folder, as an operator's PC has them, with the release key.
struct ToolsBesideHvk {
    hv::testing::TempDir dir;
    std::filesystem::path hvk = dir.path() / "hvk";
    std::filesystem::path tool = dir.path() / "hv-release";
    std::filesystem::path key = dir.path() / "release.key";

    ToolsBesideHvk() {
        // Linked, not copied or symlinked: hvk finds the tool beside the name it was started by.
        std::filesystem::create_hard_link(HVK_BIN, hvk);
        std::filesystem::create_hard_link(HV_RELEASE_DEV_TOOL, tool);
        std::ofstream(key) << hv::release::test::dev_seed_hex << "\n";
        ::chmod(key.c_str(), 0600);
    }
    // Where a stand-in tool writes the arguments it was given.
    std::filesystem::path args_file() const { return dir.path() / "args"; }
};

// An operator's PC: hvk's ticket folder and the data folder whose key seals the tickets.
class OperatorPc : public ::testing::Test {
protected:
    // This process reads the tickets with the same key as the program that wrote them.
    void SetUp() override { ::setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
    void TearDown() override {
        for (const auto& [name, value] : env()) ::unsetenv(name.c_str());
    }

    // The server hvk is pointed at.
    virtual std::string url() const = 0;
    virtual hv::testing::Env env() const {
        return {{"HV_OPERATOR_DIR", operators.path().string()}, {"XDG_DATA_HOME", data.path().string()}};
    }
    // For hvk's handlers run in this process.
    void share_env() const {
        for (const auto& [name, value] : env()) ::setenv(name.c_str(), value.c_str(), 1);
    }

    hv::testing::Program::Outcome hvk_at(const std::string& server, std::vector<std::string> args,
                                         std::string_view input = "") const {
        args.insert(args.begin(), {"--server", server});
        return hv::testing::run(program, args, env(), input, cwd);
    }
    hv::testing::Program::Outcome hvk(std::vector<std::string> args, std::string_view input = "") const {
        return hvk_at(url(), std::move(args), input);
    }
    // hvk started, for a peer that answers while it runs.
    std::unique_ptr<hv::testing::Program> start_hvk(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--server", url()});
        return std::make_unique<hv::testing::Program>(program, args, env(), cwd);
    }
    void login_at(const std::string& server) const {
        auto r = hvk_at(server, {"login", "--stdin"}, std::string(password) + "\n");
        ASSERT_EQ(r.code, 0) << r.err;
    }
    void login() const { login_at(url()); }

    static void set_password(hv::testing::TestServer& server) { ASSERT_TRUE(server.set_operator_password(password)); }
    void open_operator(const hv::testing::TestServer& server) {
        ops = std::make_unique<hv::testing::OperatorClient>(server.endpoint());
        ops->log_in(password);
    }
    void request_done(proto::OperatorRequest request) {
        auto r = ops->request(std::move(request));
        ASSERT_TRUE(hv::testing::is_done(r)) << hv::json::encode(r);
    }
    // A scripted launcher approved by the operator and welcomed, moved to `channel` unless
    // that is where a new kiosk starts.
    std::unique_ptr<hv::testing::ScriptedLauncher> approved(const hv::testing::TestServer& server, const char* kiosk_id,
                                                            hv::testing::LauncherScript script,
                                                            proto::Channel channel = proto::Channel::Prod) {
        auto k = std::make_unique<hv::testing::ScriptedLauncher>(
            server.endpoint(), hv::testing::KioskIdentity(id(kiosk_id)), std::move(script));
        hv::testing::approve_launcher(*k, *ops);
        if (channel != proto::Channel::Prod) request_done(proto::OperatorRequestSetChannel{k->id(), channel});
        return k;
    }
    proto::FleetSnapshot fleet() {
        auto r = ops->request(proto::OperatorRequestFleet{});
        const auto* resp = hv::testing::ok(r);
        EXPECT_TRUE(resp) << hv::json::encode(r);
        const auto* snapshot = resp ? std::get_if<proto::FleetSnapshot>(resp) : nullptr;
        return snapshot ? *snapshot : proto::FleetSnapshot{};
    }
    // Until the operator's server has seen the kiosk's link end.
    void wait_offline(const proto::KioskId& k) {
        for (int i = 0; i < 1000; ++i) {
            for (const auto& d : fleet().devices)
                if (d.kiosk_id == k && !d.online_since) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << k.str() << " stays online";
    }

    hv::testing::TempDir operators;
    hv::testing::TempDir data;
    std::unique_ptr<hv::testing::OperatorClient> ops;
    // Where hvk runs from: the build's program unless a test places it beside its tools.
    std::filesystem::path program = HVK_BIN;
    std::filesystem::path cwd = std::filesystem::current_path();
};

// hvk against one real server, the operator signed in on its own link and through hvk;
// `in_process` also gives this process hvk's environment, for handlers run here.
class OneServer : public OperatorPc {
protected:
    explicit OneServer(bool in_process) : in_process_(in_process) {}
    void SetUp() override {
        OperatorPc::SetUp();
        if (in_process_) share_env();
        set_password(server);
        open_operator(server);
        login();
    }
    std::string url() const override { return url_of(server); }

    hv::testing::TestServer server;

private:
    bool in_process_;
};

// Runs `task` on its own loop and thread; whenever it sleeps, `clock` moves 2 seconds on after
// a short real pause, so the scripted launchers' reports keep up with it.
inline void run_on_moving_clock(hv::testing::ManualSteadyClock& clock, boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::atomic<bool> done{false};
    boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
    });
    std::thread loop([&io] { io.run(); });
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (clock.waiting() > 0) clock.advance(std::chrono::seconds(2));
    }
    loop.join();
}

// Captured output without the lines the server in this process logged to the same stream.
inline std::string without_server_log(const std::string& all) {
    std::string out;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string line = all.substr(at, end - at);
        if (line.find(" hv_server::") == std::string::npos) out += line;
        at = end;
    }
    return out;
}

}  // namespace hv::hvk::test
