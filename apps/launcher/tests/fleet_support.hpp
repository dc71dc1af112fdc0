#pragma once
// A launcher at the real server with hvk as the operator runs it: the server program on a
// loopback port with an operator password, hvk logged in to it, the launcher started as the
// agent starts it, approved, and the fleet as `hvk --json status` shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "support.hpp"

namespace hv::launcher::testing {

// What `hvk --json status` prints.
struct StatusOutput {
    std::int64_t at = 0;
    std::vector<proto::DeviceView> devices;
};
HV_RECORD(StatusOutput, "StatusOutput", HV_FIELD(at), HV_FIELD(devices));

class AtTheFleet : public ::testing::Test {
protected:
    std::filesystem::path data() const { return dir_ / "data"; }

    // The server with `password` for its operators and `env` besides, and hvk logged in.
    void start_server(std::string_view password, const Env& env = {}) {
        std::filesystem::create_directories(dir_ / "server");
        server_.emplace(HV_SERVER_BIN, dir_ / "server", password, env);
        op_.emplace(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        op_->log_in(std::string(password));
        auto login = hvk({"login", "--stdin"}, std::string(password) + "\n");
        ASSERT_EQ(login.code, 0) << login.err;
    }

    std::string address() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }
    Program::Outcome hvk(std::vector<std::string> args, std::string_view input = "") const {
        args.insert(args.begin(), {"--server", address()});
        return hv::testing::run(
            HVK_BIN, args,
            {{"HV_OPERATOR_DIR", (dir_ / "operator").string()}, {"XDG_DATA_HOME", (dir_ / "operator-data").string()}},
            input);
    }

    // The launcher as the agent starts it, with `args` and `extra` besides.
    std::unique_ptr<Program> launch(std::vector<std::string> args, Env extra = {}) {
        args.insert(args.begin(), {"--data-dir", data().string(), "--server", address()});
        Env env{{"XDG_DATA_HOME", (dir_ / "xdg").string()},
                {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                {"NO_COLOR", "1"},
                {"HV_PIPE_DIR", (dir_ / "pipes").string()}};
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(launcher_exe, args, env);
    }

    // The kiosk approved, and its first report at the server within `limit`.
    void approve(Program& p, std::chrono::milliseconds limit) {
        const auto waiting = hv::testing::read_waiting(p, data());
        kiosk_ = waiting.id();
        ASSERT_TRUE(hv::testing::approve(*op_, waiting));
        ASSERT_TRUE(shown_within(limit, [](const proto::LauncherReport&) { return true; })) << last_;
    }

    // True once `hvk --json status` shows a report of the kiosk for which `ready` holds, within
    // `limit` from now; hvk's last answer is kept for a failure's message.
    bool shown_within(std::chrono::milliseconds limit, const std::function<bool(const proto::LauncherReport&)>& ready) {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            auto out = hvk({"--json", "status"});
            EXPECT_EQ(out.code, 0) << out.err;
            auto status = json::decode<StatusOutput>(out.out);
            EXPECT_TRUE(status) << out.out;
            if (status)
                for (const auto& d : status->devices)
                    if (d.kiosk_id == *kiosk_ && d.report && ready(*d.report->value)) return true;
            last_ = out.out;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    TempDir dir_;
    std::optional<hv::testing::ServerProgram> server_;
    std::optional<hv::testing::OperatorClient> op_;
    std::optional<proto::KioskId> kiosk_;
    std::string last_;
};

}  // namespace hv::launcher::testing
