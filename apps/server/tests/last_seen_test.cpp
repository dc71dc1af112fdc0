/*
 * Checks when a kiosk's last-seen time reaches the device table: at once by default, or at a flush
 * once batching has been started. Every test runs on a database of its own with three imported
 * devices. A test hands times to the log together with the store, then reads the stored value back
 * through the fixture. The same store has to be passed to `note` and `flush`.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>

#include "hv/crypto.hpp"
#include "hv/server/last_seen.hpp"

namespace {

using namespace hv::server;
namespace proto = hv::proto;

class LastSeenLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("hv-last-seen-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run under the same process id and test name would bring
        // its old rows along.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        store.emplace(std::move(*open_store(dir / "control.db")));
        for (int i = 0; i < 3; ++i) {
            auto id = proto::kiosk_id_generate();
            auto key = hv::crypto::P256SigningKey::generate();
            auto pub = *proto::public_key_from_bytes(key.public_key_compressed());
            ASSERT_TRUE(store->import_device(id, pub, proto::Channel::Prod, 1000, Actor{"test", "127.0.0.1"}));
            kiosks.push_back(id);
        }
    }
    void TearDown() override {
        store.reset();
        std::filesystem::remove_all(dir);
    }
    std::int64_t stored(const proto::KioskId& id) {
        auto devices = store->read_fleet_devices();
        for (const auto& d : *devices)
            if (d.kiosk_id == id) return d.last_seen;
        // A kiosk without a row gives -1, which none of the noted times can equal.
        return -1;
    }
    std::filesystem::path dir;
    std::optional<Store> store;
    std::vector<proto::KioskId> kiosks;
};

TEST_F(LastSeenLogTest, WithoutBatchingATimeIsStoredAtOnce) {
    LastSeenLog seen;
    ASSERT_TRUE(seen.note(*store, kiosks[0], 5000));
    EXPECT_EQ(stored(kiosks[0]), 5000);
    EXPECT_EQ(seen.pending(), 0u);
}

TEST_F(LastSeenLogTest, BatchedTimesWaitForTheFlushAndTheNewestWins) {
    LastSeenLog seen;
    seen.start_batching();
    ASSERT_TRUE(seen.note(*store, kiosks[0], 7000));
    ASSERT_TRUE(seen.note(*store, kiosks[0], 6000));  // an older time never replaces a newer one
    ASSERT_TRUE(seen.note(*store, kiosks[1], 8000));
    // Three notes for two kiosks leave two entries, because 6000 and 7000 belong to the same one.
    EXPECT_EQ(seen.pending(), 2u);
    EXPECT_NE(stored(kiosks[0]), 7000);
    ASSERT_TRUE(seen.flush(*store));
    EXPECT_EQ(stored(kiosks[0]), 7000);
    EXPECT_EQ(stored(kiosks[1]), 8000);
    EXPECT_EQ(seen.pending(), 0u);
    EXPECT_TRUE(seen.flush(*store));  // nothing pending: nothing to do
}

TEST_F(LastSeenLogTest, AFailedFlushKeepsTheTimesForTheNextRound) {
    LastSeenLog seen;
    seen.start_batching();
    ASSERT_TRUE(seen.note(*store, kiosks[2], 9000));
    // A store that refuses the write; nothing noted may be lost.
    SQLite::Database raw((dir / "control.db").string(), SQLite::OPEN_READWRITE);
    // The trigger aborts the update inside SQLite, so the flush fails after it has begun writing.
    // It is dropped again before the second flush.
    raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(seen.flush(*store));
    raw.exec("DROP TRIGGER refuse");
    EXPECT_EQ(seen.pending(), 1u);
    ASSERT_TRUE(seen.flush(*store));
    EXPECT_EQ(stored(kiosks[2]), 9000);
}

}  // namespace
