// The login-ticket store on real files: where it lies, what its file holds, what reads as
// empty, and two processes changing it at once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "hv/client/session.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/temp_dir.hpp"
#include "sealed_file.hpp"

namespace {

using hv::client::testing::unsealed_text;
using hv::client::testing::write_sealed;

namespace fs = std::filesystem;
namespace proto = hv::proto;
using namespace hv::client;

// The variables a test sets, put back afterwards.
class ScopedEnv {
public:
    // An empty optional removes the variable, which differs from setting it to an empty string;
    // the path test below relies on both.
    void set(const char* name, std::optional<std::string> value) {
        // Only the value from before the first change is kept. A test that sets XDG_DATA_HOME
        // again after SetUp would otherwise have the temporary folder recorded as the value to put
        // back.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // The text is copied at once, because a later setenv or unsetenv may invalidate the
            // pointer that getenv returned.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            // A variable that did not exist before the test is removed again, not left behind as
            // an empty one.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Repeats one byte through the whole token, so a test can name a token by a small number and
// different numbers give unequal tokens.
proto::SessionToken token(std::uint8_t fill) {
    std::array<std::uint8_t, proto::SessionToken::size> bytes{};
    bytes.fill(fill);
    return proto::SessionToken(bytes);
}

class Store : public ::testing::Test {
protected:
    // Code that looks up the data folder through this variable lands in the test's own directory
    // and not in the user's.
    void SetUp() override { env.set("XDG_DATA_HOME", dir.path().string()); }
    // Neither this nor SetUp creates the "operator" folder. The first save has to make it, and the
    // removal test depends on its absence.
    fs::path store() const { return dir.path() / "operator" / "sessions"; }
    hv::testing::TempDir dir;
    // Declared after dir, so destroyed before it: the variables are put back while the temporary
    // directory object still exists.
    ScopedEnv env;
};

TEST_F(Store, PathFollowsTheVariablesInOrder) {
    // A non-empty HV_OPERATOR_DIR wins and gets only "sessions" appended. An empty one counts as
    // unset, a relative or empty XDG_DATA_HOME is passed over for HOME, and an empty HOME leaves
    // no place at all, which is an error.
    struct Case {
        std::optional<std::string> operator_dir, data_home, home;
        std::optional<std::string> path;
    } cases[] = {
        {"/srv/op", "/data", "/home/u", "/srv/op/sessions"},
        {"", "/data", "/home/u", "/data/halvora/kiosk/operator/sessions"},
        {std::nullopt, "relative", "/home/u", "/home/u/.local/share/halvora/kiosk/operator/sessions"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/halvora/kiosk/operator/sessions"},
        {std::nullopt, "", "", std::nullopt},
    };
    for (const auto& k : cases) {
        // All three variables are set in every round, so no case inherits a value from the one
        // before it.
        env.set("HV_OPERATOR_DIR", k.operator_dir);
        env.set("XDG_DATA_HOME", k.data_home);
        env.set("HOME", k.home);
        auto path = sessions_path();
        if (k.path) {
            ASSERT_TRUE(path) << path.error().text();
            EXPECT_EQ(path->string(), *k.path);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().text(),
                      "로그인 표를 둘 자리를 찾지 못했습니다. `HV_OPERATOR_DIR` 로 폴더를 정해 주세요.");
        }
    }
}

TEST_F(Store, TheFileIsTheProtectedMapInAddressOrder) {
    // The later address is saved first and with two trailing slashes. The expected text has "a"
    // before "b" and no slashes, so the order comes from the addresses and not from the saves.
    ASSERT_TRUE(save_ticket(store(), "ws://b.example:1//", {token(0xbb), 2000}));
    ASSERT_TRUE(save_ticket(store(), "ws://a.example:1", {token(0xaa), 1000}));
    EXPECT_EQ(unsealed_text(store()), R"({"ws://a.example:1":{"token":")" + token(0xaa).to_hex() +
                                          R"(","expires_at":1000},"ws://b.example:1":{"token":")" +
                                          token(0xbb).to_hex() + R"(","expires_at":2000}})");
    struct stat st {};
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary name must be gone after a successful save, leaving just the finished file.
    EXPECT_FALSE(fs::exists(dir.path() / "operator" / "sessions.tmp"));
}

TEST_F(Store, AStoreOthersCanReadIsNarrowedToItsOwnerWithOneWarning) {
    ASSERT_TRUE(save_ticket(store(), "ws://h:8787", {token(1), 10}));
    ASSERT_EQ(::chmod(store().c_str(), 0644), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(read_store(store()).contains("ws://h:8787"));
    // Loosened a second time inside the same capture, now for the group alone. The read must
    // narrow the mode again but stay silent, since the expected output holds exactly one warning
    // line.
    ASSERT_EQ(::chmod(store().c_str(), 0640), 0);
    EXPECT_TRUE(read_store(store()).contains("ws://h:8787"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "경고: " + store().string() + " 를 다른 사용자도 읽을 수 있어 주인만 읽도록(0600) 좁혔습니다\n");
    struct stat st {};
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store().parent_path().c_str(), &st), 0);
    // The folder that the first save created is closed to other users as well, not just the file
    // in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Store, AddressesAreTheirTextWithoutTrailingSlashes) {
    ASSERT_TRUE(save_ticket(store(), "ws://h:8787", {token(1), 10}));
    // One unit before the expiry of 10, so a missing ticket here can only come from how the
    // address is compared.
    hv::testing::ManualClock clock(9);
    EXPECT_EQ(load_ticket(store(), "ws://h:8787/", clock), token(1));
    EXPECT_EQ(load_ticket(store(), "ws://h:8787///", clock), token(1));
    // Letter case is not folded, even in the scheme, so this address is a different key.
    EXPECT_EQ(load_ticket(store(), "WS://h:8787", clock), std::nullopt);
    // An address made only of slashes is stripped down to the empty string, which is still
    // accepted as a key.
    ASSERT_TRUE(save_ticket(store(), "///", {token(2), 10}));
    EXPECT_TRUE(read_store(store()).contains(""));
}

TEST_F(Store, ATicketRunsOutAtItsExpiry) {
    ASSERT_TRUE(save_ticket(store(), "ws://h", {token(1), 5000}));
    // The expiry itself is already too late: with 5000 stored, 4999 still yields the ticket and
    // 5000 does not.
    EXPECT_EQ(load_ticket(store(), "ws://h", hv::testing::ManualClock(4999)), token(1));
    EXPECT_EQ(load_ticket(store(), "ws://h", hv::testing::ManualClock(5000)), std::nullopt);
    // Loading an expired ticket only withholds it; the entry stays in the file.
    EXPECT_TRUE(read_store(store()).contains("ws://h"));
}

TEST_F(Store, RemovingLeavesAMissingFileMissingAndTheLastOneAnEmptyObject) {
    // Removing from a store that does not exist succeeds and creates nothing, not even the folder.
    ASSERT_TRUE(remove_ticket(store(), "ws://h"));
    EXPECT_FALSE(fs::exists(store().parent_path()));
    ASSERT_TRUE(save_ticket(store(), "ws://h", {token(1), 5000}));
    ASSERT_TRUE(remove_ticket(store(), "ws://h/"));
    EXPECT_EQ(unsealed_text(store()), "{}");
}

TEST_F(Store, ARefusedTicketGoesOnlyWhileItIsStillTheStoredOne) {
    ASSERT_TRUE(save_ticket(store(), "ws://h", {token(2), 5000}));
    // Models a refusal that concerns an older token after a newer one has been saved: the call
    // succeeds and leaves the newer ticket in place.
    ASSERT_TRUE(remove_refused_ticket(store(), "ws://h", token(1)));
    EXPECT_TRUE(read_store(store()).contains("ws://h"));
    ASSERT_TRUE(remove_refused_ticket(store(), "ws://h", token(2)));
    EXPECT_FALSE(read_store(store()).contains("ws://h"));
}

TEST_F(Store, FilesThatDoNotReadAreEmpty) {
    const std::string good = R"({"ws://h":{"token":")" + std::string(64, 'a') + R"(","expires_at":1}})";
    // One malformed entry makes the whole store read as empty, while unknown members are ignored.
    // The expiry of 1 does not matter, because read_store takes no clock and does not filter by
    // time.
    struct Case {
        std::string name;
        std::string text;
        bool sealed;
        std::size_t entries;
    } cases[] = {
        {"good", good, true, 1},
        {"white space after", good + " \t\r\n", true, 1},
        {"stray character", good + "x", true, 0},
        {"63 digits", R"({"ws://h":{"token":")" + std::string(63, 'a') + R"(","expires_at":1}})", true, 0},
        {"65 digits", R"({"ws://h":{"token":")" + std::string(65, 'a') + R"(","expires_at":1}})", true, 0},
        {"not hex", R"({"ws://h":{"token":")" + std::string(63, 'a') + R"(g","expires_at":1}})", true, 0},
        {"no expiry", R"({"ws://h":{"token":")" + std::string(64, 'a') + R"("}})", true, 0},
        {"other members", R"({"ws://h":{"note":1,"token":")" + std::string(64, 'a') + R"(","expires_at":1}})", true, 1},
        {"not protected", good, false, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.sealed) {
            write_sealed(store(), k.text);
        } else {
            // write_sealed makes the folder itself; the plain branch has to do so on its own when
            // it runs first.
            fs::create_directories(store().parent_path());
            std::ofstream(store()) << k.text;
        }
        EXPECT_EQ(read_store(store()).size(), k.entries);
    }
}

TEST_F(Store, UpperCaseDigitsReadAndAreWrittenLower) {
    write_sealed(store(), R"({"ws://h":{"token":")" + std::string(64, 'A') + R"(","expires_at":1}})");
    ASSERT_TRUE(save_ticket(store(), "ws://i", {token(1), 2}));
    EXPECT_EQ(unsealed_text(store()), R"({"ws://h":{"token":")" + std::string(64, 'a') +
                                          R"(","expires_at":1},"ws://i":{"token":")" + token(1).to_hex() +
                                          R"(","expires_at":2}})");
}

TEST_F(Store, WriteFailuresNameTheirPlace) {
    // A bare file name has an empty parent path, and the save refuses it before anything is
    // written.
    EXPECT_EQ(save_ticket("sessions", "ws://h", {token(1), 2}).error().text(), "로그인 표 파일 경로에 폴더가 없습니다");
    std::ofstream(dir.path() / "file") << "x";
    // A regular file stands where the folder should be, so the failure comes from creating the
    // folder, and the first message in the chain names that place.
    auto under_file = save_ticket(dir.path() / "file" / "sessions", "ws://h", {token(1), 2});
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().chain().front(), (dir.path() / "file").string() + " 폴더를 만들지 못했습니다");
    // The store's own name taken by a folder: the rename cannot replace it.
    fs::create_directories(store() / "inside");
    auto blocked = save_ticket(store(), "ws://h", {token(1), 2});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().chain().front(), store().string() + " 로 옮기지 못했습니다");
}

// Each process stores its own server's ticket over and over while the other does the same;
// without the lock one's rename would carry away the other's ticket.
TEST_F(Store, TwoProcessesSavingAtOnceKeepBothTickets) {
    // Creates the folder and file before the processes start, and adds a third entry that both
    // writers must carry along.
    ASSERT_TRUE(save_ticket(store(), "ws://seed", {token(9), 1}));
    auto writer = [&](const std::string& server, std::uint8_t fill) -> pid_t {
        pid_t pid = ::fork();
        // The child leaves through _exit, so it runs neither the test framework's shutdown nor the
        // destructors of its copied fixture, which belong to the parent. Code 1 means a failed
        // save, 2 a ticket that vanished.
        if (pid == 0) {
            for (int i = 0; i < 100; ++i) {
                if (!save_ticket(store(), server, {token(fill), 1000 + i})) ::_exit(1);
                // Reads while the other process may be writing; a half-written file would read as
                // empty and end the child with 2.
                auto tickets = read_store(store());
                if (!tickets.contains(server)) ::_exit(2);
            }
            ::_exit(0);
        }
        return pid;
    };
    // Both children are started before either is waited for, otherwise their saves would not
    // overlap.
    pid_t a = writer("ws://a", 0xa1);
    pid_t b = writer("ws://b", 0xb2);
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto tickets = read_store(store());
    ASSERT_EQ(tickets.size(), 3u);
    // The last round has i = 99, so the surviving expiry is 1000 + 99 = 1099.
    EXPECT_EQ(tickets.at("ws://a"), (proto::IssuedSession{token(0xa1), 1099}));
    EXPECT_EQ(tickets.at("ws://b"), (proto::IssuedSession{token(0xb2), 1099}));
}

}  // namespace
