#pragma once
// What the tests of the IoT operations share: the HTTP stub as the IoT service, a login to it
// whose grant is already in place (granted_serial and a published Granted), Shared on a loop
// of two threads, and a hand-moved clock under the call's wait and the client's limits.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hv/json/owned.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/session.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/http_stub.hpp"
#include "iot_support.hpp"

namespace hv::kiosk::iot::testing {

inline constexpr std::string_view graphql_path = "/api/graphql";
inline constexpr std::string_view verify_path = "/api/device-auth/verify";
inline constexpr std::string_view serial = "69196";

inline hv::testing::HttpStub::Answer json_answer(unsigned status, std::string body, std::string reason = "OK") {
    hv::testing::HttpStub::Answer a;
    a.status = status;
    a.reason = std::move(reason);
    a.body = std::move(body);
    a.headers = {{"Content-Type", "application/json"}};
    return a;
}
inline hv::testing::HttpStub::Answer data_answer(std::string_view data) {
    return json_answer(200, fmt::format(R"({{"data":{}}})", data));
}
inline const std::string granted_verify_body =
    R"({"deviceAuth":{"ok":true},"device":{"name":"로비 키오스크"},"place":{"id":"P1","name":"101동","latitude":37.5,"longitude":127.25},"account":{"id":"a1"}})";
inline hv::testing::HttpStub::Answer granted_verify() { return json_answer(200, granted_verify_body); }
inline hv::testing::HttpStub::Answer pending_verify() {
    return json_answer(200, R"({"requestInfo":{"requestId":"r9","pollIntervalMs":5000}})");
}

inline Granted grant_of(std::string_view place_json) {
    Granted g;
    g.device = *hv::json::OwnedValue::parse(R"({"name":"로비 키오스크"})");
    if (!place_json.empty()) g.place = *hv::json::OwnedValue::parse(place_json);
    g.account = *hv::json::OwnedValue::parse(R"({"id":"a1"})");
    return g;
}

// Waits for what another thread brings about; the limit only guards against a hang.
template <class F>
bool eventually(F done) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

struct IotService : ::testing::Test {
    hv::testing::ManualSteadyClock clock;
    hv::testing::HttpStub stub;
    Loop loop;
    Shared shared{loop.io.get_executor(), clock};
    std::shared_ptr<IotLogin> login;

    IotService() {
        IotClientSettings settings;
        settings.clock = &clock;
        auto start = iot_http_client(stub.url(), std::nullopt, settings);
        EXPECT_TRUE(start) << start.error().text();
        login = start->login;
        *login->granted_serial.lock() = std::string(serial);
        *shared.iot_login.lock() = login;
        shared.iot_auth.set(grant_of(R"({"id":"P1","name":"101동","latitude":37.5,"longitude":127.25})"));
    }

    Result<hv::json::OwnedValue> call(std::string_view query, std::string_view variables) {
        return loop.run(iot_graphql_call(*login, query, variables));
    }
    std::string error_of(Result<hv::json::OwnedValue> r) {
        EXPECT_FALSE(r) << (r ? "" : "");
        return r ? std::string("(succeeded)") : r.error().text();
    }
    std::size_t posts_to(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : stub.requests()) n += r.path == path;
        return n;
    }
};

}  // namespace hv::kiosk::iot::testing
