#pragma once
// The AI services' tests: Shared on a loop of two threads with the messages and speech
// services pointed at one HTTP stub on loopback, its time on a hand-moved clock, and the
// page's commands run through the application's command table.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/kiosk/ai/claude.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/http_stub.hpp"

namespace hv::kiosk::testing {

struct AiLoop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    AiLoop() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~AiLoop() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

struct AiFixture : ::testing::Test {
    hv::testing::HttpStub stub;
    hv::testing::ManualSteadyClock clock;
    AiLoop loop;
    Shared shared{loop.io.get_executor(), clock};
    CommandTable table = kiosk_commands();

    void SetUp() override {
        ai::AiSettings settings;
        settings.claude_base = stub.url();
        settings.speech_base = stub.url();
        settings.client.policy = hv::http::ConnectPolicy::strict_but_loopback();
        settings.client.clock = &clock;
        auto built = ai::build_ai_services(shared, std::move(settings));
        ASSERT_TRUE(built) << built.error().text();
        shared.keys.anthropic = "sk-ant-test-key";
        shared.keys.openai = "sk-openai-test-key";
    }

    // A task on the loop, its result waited for here.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(loop.io, std::move(task), boost::asio::use_future);
    }
    template <class T>
    T run_on_loop(boost::asio::awaitable<T> task) {
        return start(std::move(task)).get();
    }
    CommandReply run(std::string name, std::string args) {
        return run_on_loop(table.run(shared, std::move(name), std::move(args)));
    }
    std::string error_of(std::string name, std::string args) {
        auto r = run(std::move(name), std::move(args));
        EXPECT_FALSE(r) << *r;
        return r ? std::string() : r.error().text();
    }
};

inline hv::testing::HttpStub::Answer answer(unsigned status, std::string reason, std::string body,
                                            std::string content_type = "application/json") {
    hv::testing::HttpStub::Answer a;
    a.status = status;
    a.reason = std::move(reason);
    a.body = std::move(body);
    if (!content_type.empty()) a.headers = {{"Content-Type", std::move(content_type)}};
    return a;
}

}  // namespace hv::kiosk::testing
