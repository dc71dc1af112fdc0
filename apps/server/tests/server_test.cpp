// The server as the program composes it: the last-seen writer stores what the links note, and a
// stop takes the fleet offline as of the stop, that time stored once the server has ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "hv/server/device.hpp"
#include "hv/server/server.hpp"
#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::int64_t> stored_last_seen(Store& store, const proto::KioskId& kiosk) {
    auto rows = store.read_fleet_devices();
    EXPECT_TRUE(rows);
    for (auto& r : *rows)
        if (r.kiosk_id == kiosk) return r.last_seen;
    return std::nullopt;
}

class ServerTest : public ::testing::Test {
protected:
    // The real sessions, the kiosk link's times on the clock the test moves.
    ServerOptions options() {
        Links links = default_links();
        DeviceSettings device;
        device.clock = &wall;
        links.device = device_link(device);
        ServerOptions o;
        o.links = links;
        o.clock = &wall;
        o.timers = &timers;
        return o;
    }

    void approve(ServedDb& server, const KioskIdentity& kiosk) {
        ASSERT_TRUE(server.state().store.approve_device(kiosk.id(), kiosk.public_key(), wall.now_ms(),
                                                        Actor{"test", "127.0.0.1"}));
        server.state().registry.lock()->register_approved(kiosk.id(), kiosk.public_key(), proto::Channel::Prod,
                                                          wall.now_ms());
    }

    LogCapture log;
    ManualClock wall{1'760'000'000'000};
    ManualSteadyClock timers;  // the writer's rounds and the stop's grace
    TempDir dir;
    asio::io_context io;
};

TEST_F(ServerTest, TheLastSeenWriterStoresTheWelcomeTimeInItsRound) {
    TestServer server(options());
    KioskIdentity identity;
    approve(server, identity);
    ASSERT_EQ(stored_last_seen(server.state().store, identity.id()), 1'760'000'000'000);  // the approval's
    wall.set(1'760'000'020'000);
    KioskClient kiosk(io, server.endpoint(), identity);
    EXPECT_EQ(kiosk.welcome().server_time, 1'760'000'020'000);

    // The welcome only notes its time; the writer's round stores it.
    timers.wait_for_sleeper(ManualSteadyClock::start + 1s);
    EXPECT_EQ(server.state().last_seen.pending(), 1u);
    EXPECT_EQ(stored_last_seen(server.state().store, identity.id()), 1'760'000'000'000);
    timers.advance(1s);
    timers.wait_for_sleeper(ManualSteadyClock::start + 2s);  // the round is over
    EXPECT_EQ(server.state().last_seen.pending(), 0u);
    EXPECT_EQ(stored_last_seen(server.state().store, identity.id()), 1'760'000'020'000);
}

TEST_F(ServerTest, AStopTakesTheFleetOfflineAsOfTheStopAndStoresThatTimeAtTheEnd) {
    const auto db = dir.path() / "control.db";
    KioskIdentity identity;
    {
        ServedDb server(db, options());
        approve(server, identity);
        KioskClient kiosk(io, server.endpoint(), identity);
        kiosk.welcome();
        ASSERT_TRUE(server.state().registry.lock()->online_serial(identity.id()));

        wall.set(1'760'000'050'000);
        EXPECT_TRUE(server.stop());
        // The stop asked the link to end, which leaves the stop's time as it is; no round of the
        // writer came, so the end of the server stores it.
        wall.set(1'760'000'060'000);
        kiosk.wait_end();
        EXPECT_FALSE(server.state().registry.lock()->online_serial(identity.id()));
        std::optional<std::int64_t> seen;
        {
            auto registry = server.state().registry.lock();
            if (const auto* device = registry->device(identity.id())) seen = device->last_seen;
        }
        EXPECT_EQ(seen, 1'760'000'050'000);
    }
    auto store = open_store(db);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(stored_last_seen(*store, identity.id()), 1'760'000'050'000);
}

}  // namespace
}  // namespace hv::server::testing
