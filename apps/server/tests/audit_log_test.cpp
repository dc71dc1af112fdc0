// The relays' audit rows: each answer waits for its own row's commit, and rows that arrive
// while a commit is under way share the next one.
#include "hv/server/audit_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/server/server_state.hpp"
#include "hv/testing/gate.hpp"
#include "hv/testing/served_db.hpp"
#include "test_support.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;
using hv::server::testing::kid;
using hv::server::testing::TempDir;

Store::AuditRow row(std::uint64_t n) {
    return Store::AuditRow{kid(n), "restart_app", "done", static_cast<std::int64_t>(1000 + n), Actor{"tool", "::1"}};
}

TEST(AuditLogTest, RowsHandedOverDuringACommitShareTheNextOne) {
    TempDir dir;
    auto store = open_store(dir.path() / "control.db");
    ASSERT_TRUE(store) << store.error().text();
    Workers thread{1};
    AuditLog audits(*store, thread);

    // The first commit is held until the other rows wait behind it.
    auto hold = std::make_shared<hv::testing::Gate>();
    hv::testing::ReleaseAtExit let_go(hold);
    auto commits = std::make_shared<std::atomic<int>>(0);
    hold->arm();
    store->set_commit_hook([hold, commits] {
        ++*commits;
        hold->pass();
    });

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    auto write = [&](std::uint64_t n) { return asio::co_spawn(io, audits.write(row(n)), asio::use_future); };

    auto first = write(1);
    ASSERT_TRUE(hold->wait_held());
    std::vector<std::future<Status>> later;
    for (std::uint64_t n = 2; n <= 4; ++n) later.push_back(write(n));
    // Posted after them on the one loop: by the time it runs, each has handed its row over.
    std::promise<void> posted;
    asio::post(io, [&posted] { posted.set_value(); });
    posted.get_future().wait();
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    hold->release();

    EXPECT_TRUE(first.get());
    for (auto& f : later) EXPECT_TRUE(f.get());
    EXPECT_EQ(commits->load(), 2);
    store->set_commit_hook({});

    auto rows = store->read_audit(AuditQuery{std::nullopt, std::nullopt, "restart_app", false, 100}, 10'000);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 4u);
    // Newest first, each with its own kiosk, time and detail.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& e = (*rows)[i];
        EXPECT_EQ(e.kiosk_id, kid(4 - i).str());
        EXPECT_EQ(e.at, static_cast<std::int64_t>(1004 - i));
        EXPECT_EQ(e.detail, "done");
        EXPECT_EQ(e.client, "tool");
    }

    work.reset();
    io.stop();
    loop.join();
}

TEST(AuditLogTest, TheServersCommitsLeaveTheirCheckpointsToAThreadOfTheirOwn) {
    hv::testing::TestServer server;
    ServerState& state = server.state();
    const auto db = state.store.path();
    const auto before = std::filesystem::file_size(db);
    // The checkpoint thread is held, so a checkpoint handed over waits behind it.
    std::promise<void> release;
    state.checkpoint_thread.post([held = release.get_future().share()] { held.wait(); });
    // Some 1200 pages of WAL, ten rows of 40 KB a commit.
    for (std::uint64_t i = 0; i < 12; ++i) {
        std::vector<Store::AuditRow> rows;
        for (std::uint64_t n = 0; n < 10; ++n)
            rows.push_back(Store::AuditRow{kid(n), "fetch_log", std::string(40'000, 'x'), 1, Actor{"tool", "::1"}});
        for (const auto& written : state.store.write_audits(rows)) ASSERT_TRUE(written);
    }
    // No commit copied them itself; the checkpoint handed over does.
    EXPECT_EQ(std::filesystem::file_size(db), before);
    release.set_value();
    state.checkpoint_thread.join();
    EXPECT_GT(std::filesystem::file_size(db), before + 4'000'000);
}

}  // namespace
}  // namespace hv::server
