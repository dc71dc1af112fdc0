// The server-move state over real files: the order checks and their texts, what each kind of
// order records in server.json, failed saves, and what a start makes of the file it finds.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hv/atomic_file.hpp"
#include "hv/crypto.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/launcher/server_move.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/move_order.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/files.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::MoveResult;

constexpr std::int64_t now0 = 1'750'000'000'000;
constexpr std::int64_t minute = 60'000;
const std::string installed = "ws://127.0.0.1:4100";

release::ReleaseKey dev_public_key() {
    release::ReleaseKey key{};
    std::copy(release::test::dev_public().begin(), release::test::dev_public().end(), key.begin());
    return key;
}

using hv::testing::write_text;

class ServerMove : public ::testing::Test {
protected:
    fs::path data() const { return dir_.path() / "data"; }
    fs::path file() const { return data() / "state" / "server.json"; }

    proto::SignedMove order(std::string server, std::optional<std::string> releases = std::nullopt,
                            std::int64_t issued = now0, std::int64_t expires = now0 + 60 * minute,
                            const crypto::Ed25519KeyPair& key = release::test::dev_key(),
                            std::optional<proto::KioskId> kiosk = std::nullopt,
                            std::optional<proto::DevicePublicKey> device = std::nullopt) const {
        proto::MoveOrder o{kiosk.value_or(identity_.kiosk_id()),
                           device.value_or(identity_.public_key()),
                           std::move(server),
                           std::move(releases),
                           issued,
                           expires};
        return release::sign_move_order(key, json::encode(o));
    }

    ServerMoveState load(std::int64_t now = now0, std::string server = installed,
                         std::optional<release::ReleaseKey> key = dev_public_key()) const {
        auto state = load_server_move(MoveStart{data(), identity_.kiosk_id(), identity_.public_key(), key,
                                                std::move(server), std::nullopt, 300s, now});
        state.wall = &wall_;
        return state;
    }

    std::optional<Saved> on_disk() const { return *read_saved(file()); }

    hv::testing::TempDir dir_;
    hv::testing::ManualClock wall_{now0};
    Identity identity_{*proto::kiosk_id_new("KSK-7QF2K3M9"), crypto::P256SigningKey::generate()};
};

TEST(TrialWindow, DigitsWithAnOptionalPlusElseFiveMinutes) {
    const struct {
        const char* text;
        std::int64_t seconds;
    } cases[] = {{"+60", 60},   {"60", 60}, {"0", 0},  {"60s", 300}, {"-1", 300},
                 {"+", 300},    {"-", 300}, {"", 300}, {" 60", 300}, {"99999999999999999999999", 300},
                 {nullptr, 300}};
    for (const auto& c : cases)
        EXPECT_EQ(trial_window_from(c.text).count(), c.seconds) << (c.text ? c.text : "(unset)");
}

TEST(SameAddress, TrailingSlashesSpacesAndLetterCaseDoNotCount) {
    EXPECT_TRUE(same_address("ws://127.0.0.1:4100", " WS://127.0.0.1:4100// "));
    EXPECT_TRUE(same_address("wss://Fleet.Example", "wss://fleet.example/"));
    EXPECT_FALSE(same_address("wss://fleet.example", "wss://fleet.example:443"));
    EXPECT_FALSE(same_address("wss://fleet.example/a", "wss://fleet.example"));
    EXPECT_EQ(format_time(1'740'819'900'000), "2025-03-01T09:05:00Z");
    EXPECT_EQ(format_time(-5), "1970-01-01T00:00:00Z");
}

TEST_F(ServerMove, AUserNameAndPasswordInTheAddressesAreNotLogged) {
    hv::testing::LogCapture logs;
    load_server_move(MoveStart{data(), identity_.kiosk_id(), identity_.public_key(), dev_public_key(),
                               "ws://ops:hunter2@127.0.0.1:4100", "https://ops:hunter2@store.example/rel", 300s, now0});
    EXPECT_TRUE(
        logs.contains("INFO hv_launcher::server_move: 이 서버에 붙는다 server=ws://***@127.0.0.1:4100 "
                      "releases=https://***@store.example/rel moved=false"));
    EXPECT_EQ(logs.count("hunter2"), 0u);
}

TEST_F(ServerMove, RefusalsBeforeTheAddressCheckChangeNothing) {
    const auto other_kiosk = *proto::kiosk_id_new("KSK-22222222");
    const auto wrong_kiosk =
        order("wss://b.example", std::nullopt, now0, now0 + 60 * minute, release::test::dev_key(), other_kiosk);
    const auto other_device =
        order("wss://b.example", std::nullopt, now0, now0 + 60 * minute, release::test::dev_key(), std::nullopt,
              *proto::public_key_from_bytes(crypto::P256SigningKey::generate().public_key_compressed()));
    const auto other_signer =
        order("wss://b.example", std::nullopt, now0, now0 + 60 * minute, release::test::other_key());
    auto verify_text = [&](const proto::SignedMove& m) {
        return release::verify_signed_move(m, dev_public_key(), identity_.kiosk_id(), identity_.public_key())
            .error()
            .text();
    };
    const struct {
        std::string name;
        proto::SignedMove move;
        std::string text;
    } cases[] = {
        {"another kiosk", wrong_kiosk, verify_text(wrong_kiosk)},
        {"another device key", other_device, verify_text(other_device)},
        {"another signer", other_signer, verify_text(other_signer)},
        {"signed 11 minutes ahead", order("wss://b.example", std::nullopt, now0 + 11 * minute, now0 + 70 * minute),
         "명령의 서명 시각(2025-06-15T15:17:40Z)이 이 기기의 시계(2025-06-15T15:06:40Z)보다 10분 넘게 앞선다. "
         "서명한 PC 나 이 기기의 시계를 맞춘 뒤 다시 옮긴다"},
        {"expired 11 minutes ago", order("wss://b.example", std::nullopt, now0 - 80 * minute, now0 - 11 * minute),
         "기한(2025-06-15T14:55:40Z)이 지난 명령이다(이 기기의 시계 2025-06-15T15:06:40Z). hvk move-server 를 다시 "
         "하면 새로 서명한다"},
    };
    for (const auto& c : cases) {
        auto state = load();
        auto r = apply_move(state, c.move, now0);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        EXPECT_FALSE(state.last || state.trial || state.committed) << c.name;
        EXPECT_FALSE(fs::exists(file())) << c.name;
    }
    EXPECT_NE(verify_text(wrong_kiosk), verify_text(other_signer));
    EXPECT_NE(verify_text(other_device), verify_text(other_signer));

    auto keyless = load(now0, installed, std::nullopt);
    auto r = apply_move(keyless, order("wss://b.example"), now0);
    EXPECT_EQ(r.error(), "이 런처에는 믿는 서명 열쇠가 없다. 서버를 옮기지 않는다");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ServerMove, NineMinutesEitherWayIsWithinTheTolerance) {
    auto ahead = load();
    EXPECT_TRUE(apply_move(ahead, order("wss://b.example", std::nullopt, now0 + 9 * minute, now0 + 69 * minute), now0));
    fs::remove_all(data());
    auto late = load();
    EXPECT_TRUE(apply_move(late, order("wss://b.example", std::nullopt, now0 - 69 * minute, now0 - 9 * minute), now0));
}

TEST_F(ServerMove, AddressRefusalsAreRecordedAndWritten) {
    const struct {
        std::string server;
        std::string text;
    } cases[] = {
        {"ftp://b.example", "서버 주소는 ws:// 나 wss:// 여야 한다: ftp://b.example"},
        {"ws://10.20.30.40:4100",
         "ws:// 는 이 PC 안의 서버에만 쓴다. 다른 서버는 wss:// 로 적는다: ws://10.20.30.40:4100"},
        {"wss://op:secret@b.example",
         "서버 주소에 사용자 이름, 비밀번호, `?`, `#` 을 붙일 수 없다: wss://op:secret@b.example"},
        {"wss://b.example/?x=1", "서버 주소에 사용자 이름, 비밀번호, `?`, `#` 을 붙일 수 없다: wss://b.example/?x=1"},
        {"wss://b.example/#top", "서버 주소에 사용자 이름, 비밀번호, `?`, `#` 을 붙일 수 없다: wss://b.example/#top"},
    };
    std::int64_t issued = now0 - 30 * minute;
    auto state = load();
    for (const auto& c : cases) {
        issued += 1000;  // each a newer order, so none is taken for a replay
        auto r = apply_move(state, order(c.server, std::nullopt, issued), now0);
        ASSERT_FALSE(r) << c.server;
        EXPECT_EQ(r.error(), c.text);
        const proto::MoveOutcome expected{c.server, std::nullopt, issued, MoveResult::Refused, c.text, now0};
        EXPECT_EQ(state.last, expected);
        EXPECT_EQ(on_disk()->last, expected);
        EXPECT_FALSE(state.trial || state.committed);
    }
    auto unreadable = apply_move(state, order("not a url", std::nullopt, issued + 1000), now0);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("서버 주소로 읽을 수 없다(not a url): ")) << unreadable.error();
    EXPECT_EQ(on_disk()->last->detail, unreadable.error());

    state.check_store = [](std::string_view) { return std::optional<std::string>("쓸 수 없는 보관소"); };
    auto store = apply_move(state, order("wss://b.example", "ftp://store", issued + 2000), now0);
    EXPECT_EQ(store.error(), "보관소를 쓸 수 없다(ftp://store): 쓸 수 없는 보관소");
    EXPECT_EQ(on_disk()->last->result, MoveResult::Refused);
}

TEST_F(ServerMove, TheSameOrderAgainIsARepeatWhateverBecameOfIt) {
    auto state = load();
    const auto refused = order("ftp://b.example", std::nullopt, now0 - minute);
    ASSERT_FALSE(apply_move(state, refused, now0));
    auto again = apply_move(state, refused, now0);
    EXPECT_EQ(again.error(),
              "이미 따른 명령(2025-06-15T15:05:40Z)보다 먼저 서명한 명령이다. 같은 명령을 다시 받은 것이다. hvk "
              "move-server 를 다시 하면 새로 서명한다");
    EXPECT_EQ(state.last->detail, "서버 주소는 ws:// 나 wss:// 여야 한다: ftp://b.example");

    const auto trial = order("wss://b.example", std::nullopt, now0);
    ASSERT_TRUE(apply_move(state, trial, now0));
    const auto newer = order("wss://c.example", std::nullopt, now0 + 1000);
    EXPECT_EQ(apply_move(state, newer, now0).error(), "이미 wss://b.example 로 옮기는 중이다");
    abandon_trial(state, "기한 안에 새 서버에 받아들여지지 않았다. 마지막으로 본 것: x", now0 + 5 * minute);
    EXPECT_EQ(on_disk()->last->result, MoveResult::Reverted);
    EXPECT_TRUE(apply_move(state, trial, now0).error().starts_with("이미 따른 명령(2025-06-15T15:06:40Z)"));
}

TEST_F(ServerMove, AMoveToTheServerInUseCommitsAtOnceAndMayChangeTheStore) {
    hv::testing::LogCapture logs;
    auto state = load();
    std::vector<std::optional<std::string>> stores;
    state.replace_store = [&](const std::optional<std::string>& s) { stores.push_back(s); };

    auto same = on_move_server(state, order("WS://127.0.0.1:4100/", std::nullopt, now0 - 3 * minute));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, "이미 WS://127.0.0.1:4100/ 를 쓰고 있다");
    EXPECT_EQ(server_report(state).moved, now0 - 3 * minute);
    EXPECT_TRUE(stores.empty());
    EXPECT_EQ(on_disk()->last->result, MoveResult::Moved);

    const auto with_store = order(installed, "/srv/store-b", now0 - 2 * minute);
    auto changed = on_move_server(state, with_store);
    EXPECT_EQ(*changed, "서버는 그대로 두고 보관소를 /srv/store-b 로 바꿨다");
    EXPECT_EQ(stores, (std::vector<std::optional<std::string>>{"/srv/store-b"}));
    EXPECT_TRUE(logs.contains("INFO hv_launcher::link: 새 버전은 옮긴 보관소에서 받는다 releases=/srv/store-b"));

    // A later order without a store keeps the one set before.
    ASSERT_TRUE(on_move_server(state, order(installed, std::nullopt, now0 - minute)));
    EXPECT_EQ(current_choice(state), (ServerChoice{installed, "/srv/store-b"}));
    EXPECT_EQ(on_disk()->committed->releases_from, with_store);
    EXPECT_EQ(stores.size(), 1u);
    // And the next start reads the same choice.
    EXPECT_EQ(current_choice(load(now0 + 100 * 24 * 60 * minute)), (ServerChoice{installed, "/srv/store-b"}));
}

TEST_F(ServerMove, ATrialIsWrittenBeforeItStartsAndItsFileIsPlainJson) {
    hv::testing::LogCapture logs;
    auto state = load();
    const auto move = order("wss://b.example/", "https://store.example", now0);
    auto r = apply_move(state, move, now0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "wss://b.example/ 에 붙어 본다. 300초 안에 받아들여지면 옮기고, 아니면 쓰던 서버에 남는다");
    EXPECT_TRUE(logs.contains(
        "INFO hv_launcher::server_move: 서버 옮기기를 시험한다 to=wss://b.example/ releases=https://store.example"));
    const std::string expected =
        "{\n  \"trial\": {\n    \"order\": {\n      \"order\": " + json::encode(move.order) +
        ",\n      \"signature\": \"" + move.signature +
        "\"\n    },\n    \"started_at\": 1750000000000,\n    \"deadline\": 1750000300000\n  }\n}";
    EXPECT_EQ(*read_file(file(), std::size_t{1} << 30), expected);
    const auto trial = server_report(state).trial;
    ASSERT_TRUE(trial);
    EXPECT_EQ(*trial, (proto::MoveTrial{"wss://b.example/", "https://store.example", now0, now0, now0 + 300'000,
                                        std::nullopt}));

    auto committed = commit_trial(state, now0 + minute);
    ASSERT_TRUE(committed);
    EXPECT_EQ(*committed, (ServerChoice{"wss://b.example/", "https://store.example"}));
    const auto saved = on_disk();
    EXPECT_FALSE(saved->trial);
    EXPECT_EQ(saved->committed->over, installed);
    EXPECT_EQ(saved->last, (proto::MoveOutcome{"wss://b.example/", "https://store.example", now0, MoveResult::Moved,
                                               "새 서버가 받아들였다", now0 + minute}));
}

TEST_F(ServerMove, FailedSavesKeepTheKioskWhereItWas) {
    hv::testing::LogCapture logs;
    auto state = load();
    ASSERT_FALSE(apply_move(state, order("ftp://b.example", std::nullopt, now0 - 5 * minute), now0));
    const auto last_before = state.last;
    // Keeping the old file as the backup fails from now on.
    const fs::path in_the_way = backup_path(file()) / "in-the-way";
    fs::remove(backup_path(file()));
    fs::create_directories(in_the_way);
    const std::string kept = file().string() + " 를 남겨 두지 못했다: ";

    auto same = apply_move(state, order(installed, std::nullopt, now0 - 4 * minute), now0);
    ASSERT_FALSE(same);
    EXPECT_TRUE(same.error().starts_with("적어 두지 못했다: " + kept)) << same.error();
    EXPECT_EQ(state.last, last_before);
    EXPECT_FALSE(state.committed);
    EXPECT_EQ(on_disk()->last, last_before);

    auto trial = apply_move(state, order("wss://b.example", std::nullopt, now0 - 3 * minute), now0);
    ASSERT_FALSE(trial);
    EXPECT_TRUE(trial.error().starts_with("시험을 적어 두지 못해 시작하지 않았다: " + kept)) << trial.error();
    EXPECT_FALSE(state.trial);

    fs::remove_all(backup_path(file()));
    ASSERT_TRUE(apply_move(state, order("wss://b.example", std::nullopt, now0 - 2 * minute), now0));
    fs::remove(backup_path(file()));
    fs::create_directories(in_the_way);
    auto commit = commit_trial(state, now0 + minute);
    ASSERT_FALSE(commit);
    EXPECT_TRUE(commit.error().starts_with("새 서버가 받아들였지만 적어 두지 못해 쓰던 서버에 남는다: " + kept))
        << commit.error();
    EXPECT_EQ(state.last->result, MoveResult::Reverted);
    EXPECT_EQ(state.last->detail, commit.error());
    EXPECT_FALSE(state.trial || state.committed);
    EXPECT_EQ(current_choice(state).server, installed);
    EXPECT_EQ(logs.count("WARN hv_launcher::server_move: 서버 옮기기의 결과를 적어 두지 못했다 error="), 1u);
}

// ---- start-up ----

TEST_F(ServerMove, AStartCarriesATrialOnOrEndsItWhenItsDeadlinePassed) {
    {
        auto state = load();
        ASSERT_TRUE(apply_move(state, order("wss://b.example"), now0));
    }
    {
        hv::testing::LogCapture logs;
        auto on = load(now0 + minute);
        ASSERT_TRUE(on.trial);
        EXPECT_EQ(on.trial->started_at, now0);
        EXPECT_EQ(on.trial->deadline, now0 + 300'000);
        EXPECT_TRUE(
            logs.contains("INFO hv_launcher::server_move: 하던 서버 옮기기 시험을 이어 간다 to=wss://b.example"));
        // A shorter window than the one it started with brings the deadline forward.
        auto shorter = load_server_move(MoveStart{data(), identity_.kiosk_id(), identity_.public_key(),
                                                  dev_public_key(), installed, std::nullopt, 10s, now0 + minute});
        EXPECT_EQ(shorter.trial->deadline, now0 + minute + 10'000);
        EXPECT_TRUE(on_disk()->trial);  // carrying on writes nothing
    }
    auto late = load(now0 + 300'000);
    EXPECT_FALSE(late.trial);
    const proto::MoveOutcome reverted{"wss://b.example",
                                      std::nullopt,
                                      now0,
                                      MoveResult::Reverted,
                                      "런처가 꺼져 있는 사이에 시험 기한이 지났다. 쓰던 서버에 남는다",
                                      now0 + 300'000};
    EXPECT_EQ(late.last, reverted);
    EXPECT_EQ(on_disk(), (Saved{std::nullopt, std::nullopt, reverted}));
}

TEST_F(ServerMove, ABrokenFileFallsBackToTheBackupThenToTheInstalledServer) {
    {
        auto state = load();
        ASSERT_TRUE(apply_move(state, order(installed, "/srv/b", now0 - minute), now0));
        ASSERT_TRUE(apply_move(state, order(installed, "/srv/c", now0), now0));
    }
    ASSERT_TRUE(fs::exists(backup_path(file())));
    write_text(file(), "{\"committed\": ");
    {
        hv::testing::LogCapture logs;
        auto state = load();
        EXPECT_EQ(current_choice(state).releases, "/srv/b");  // the backup's record
        EXPECT_EQ(logs.count("적어 둔 서버 옮기기를"), 0u);
    }
    fs::remove(file());
    EXPECT_EQ(current_choice(load()).releases, "/srv/b");

    write_text(file(), "{} x");
    write_text(backup_path(file()), "[");
    hv::testing::LogCapture logs;
    auto state = load();
    EXPECT_EQ(current_choice(state), (ServerChoice{installed, std::nullopt}));
    const auto warned = logs.matching("적어 둔 서버 옮기기를 읽지 못했다");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN hv_launcher::server_move: 적어 둔 서버 옮기기를 읽지 못했다. 설치할 때 받은 "
                             "서버를 쓴다 error=\"" +
                             file().string() + " 를 해석하지 못했다: "),
              std::string::npos)
        << warned[0];
}

TEST_F(ServerMove, ACommittedMoveIsCheckedAgainButNotItsTimes) {
    {
        auto state = load();
        ASSERT_TRUE(apply_move(state, order("wss://b.example", std::nullopt, now0), now0));
        ASSERT_TRUE(commit_trial(state, now0 + minute));
    }
    // Long after the order expired, the move stays.
    auto later = load(now0 + 400 * 24 * 60 * minute);
    EXPECT_EQ(current_choice(later).server, "wss://b.example");
    EXPECT_EQ(server_report(later).moved, now0);

    hv::testing::LogCapture logs;
    auto reinstalled = load(now0, "ws://127.0.0.1:4200");
    EXPECT_EQ(current_choice(reinstalled).server, "ws://127.0.0.1:4200");
    EXPECT_TRUE(
        logs.contains("INFO hv_launcher::server_move: 설치할 때 받은 서버가 옮길 때와 달라졌다. 다시 설치한 것으로 "
                      "보고 설치 값을 쓴다 moved_to=wss://b.example installed=ws://127.0.0.1:4200"));
    EXPECT_TRUE(
        logs.contains("INFO hv_launcher::server_move: 이 서버에 붙는다 server=ws://127.0.0.1:4200 releases=\"\" "
                      "moved=false"));

    auto keyless = load(now0, installed, std::nullopt);
    EXPECT_EQ(current_choice(keyless).server, installed);
    EXPECT_TRUE(
        logs.contains("ERROR hv_launcher::server_move: 적어 둔 서버 옮기기를 믿을 수 없어 쓰지 않는다 "
                      "reason=\"이 런처에는 믿는 서명 열쇠가 없다. 서버를 옮기지 않는다\""));

    // An edited order moves nothing.
    auto saved = *on_disk();
    saved.committed->order.signature[0] = saved.committed->order.signature[0] == '0' ? '1' : '0';
    write_text(file(), json::encode_pretty(saved));
    EXPECT_EQ(current_choice(load()).server, installed);
}

}  // namespace
}  // namespace hv::launcher
