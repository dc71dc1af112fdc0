/*
 * Seals and opens byte strings through a 32-byte key file on disk and checks the bytes, the file
 * modes and the exact error texts, whose numbers are those of Linux errno. Each fixture test works
 * in a directory of its own, where a user name picks a separate key file. Storages are mostly
 * built anew for each call, so the key file is what links one call to the next. Sealing comes
 * first in nearly every test because it creates that file, which opening does not do. The last two
 * tests need no key file: they check the default path and the entropy constant.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hv/protect.hpp"

namespace {

namespace fs = std::filesystem;
using hv::Bytes;
using hv::protect::ProtectedStorage;
namespace platform = hv::protect::platform;

// Starts the text of failures that carry a system error. The refusal of oversized input has a text
// of its own without it.
const std::string kPrefix = "Windows 보호 저장이 실패했다: ";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Protect : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps tests of one process
        // apart. Removing the directory first clears what a stopped run with the same id left, so
        // no old key is picked up.
        root_ = fs::temp_directory_path() / ("hv_protect_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Only builds the path. The user is a directory name under `root_`, not a system account, and
    // the tail is the one `default_key_file` ends with.
    fs::path key_file(std::string_view user = "a") const { return root_ / user / "halvora" / "kiosk" / "protect.key"; }
    ProtectedStorage storage(std::string_view user = "a") const { return ProtectedStorage({key_file(user)}); }

    fs::path root_;
};

// Drops the file type bits: 0100600 & 07777 gives 0600. When stat fails, the test is marked failed
// and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(Protect, RoundTripReturnsTheSameBytes) {
    auto store = storage();
    for (const Bytes& data : {bytes("device private key 32 bytes long"), Bytes{}, Bytes(100'000, 0xA5)}) {
        auto sealed = store.protect_bytes(data);
        ASSERT_TRUE(sealed) << sealed.error().text();
        // For the empty input this also proves that its sealed form is not empty.
        EXPECT_NE(*sealed, data);
        auto opened = store.unprotect_bytes(*sealed);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(*opened, data);
    }
    // Each seal is fresh, and a later instance over the same key file still opens it.
    auto a = store.protect_bytes(bytes("x"));
    auto b = store.protect_bytes(bytes("x"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(storage().unprotect_bytes(*a).value(), bytes("x"));
}

TEST_F(Protect, AnotherEntropyFailsWithTheSystemError) {
    // As long as `kEntropy`, so the failure comes from the content and not from a different
    // length.
    const std::string other = "another entropy value, 33 bytes!!";
    ASSERT_EQ(other.size(), 33u);
    auto sealed = platform::crypt_data(platform::Direction::protect, bytes("secret"), bytes(other), {key_file()});
    ASSERT_TRUE(sealed);
    auto opened = storage().unprotect_bytes(*sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), kPrefix + "Bad message (os error 74)");

    // And what the library seals does not open under another entropy either.
    auto ours = storage().protect_bytes(bytes("secret"));
    ASSERT_TRUE(ours);
    EXPECT_FALSE(platform::crypt_data(platform::Direction::unprotect, *ours, bytes(other), {key_file()}));
    // The same call with the right entropy succeeds, so the refusal above is due to the entropy
    // alone.
    auto right = platform::crypt_data(platform::Direction::unprotect, *ours, bytes(platform::kEntropy), {key_file()});
    ASSERT_TRUE(right);
    EXPECT_EQ(*right, bytes("secret"));
}

TEST_F(Protect, AnotherUsersKeyFails) {
    auto sealed = storage("a").protect_bytes(bytes("ticket"));
    ASSERT_TRUE(sealed);
    // Without this seal, b would have no key file and the open would end in os error 2 before a
    // wrong key could be noticed.
    ASSERT_TRUE(storage("b").protect_bytes(bytes("own")));  // b has a key of its own
    auto opened = storage("b").unprotect_bytes(*sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), kPrefix + "Bad message (os error 74)");
}

TEST_F(Protect, UnsealWithoutAKeyFileFailsAndMakesNone) {
    auto sealed = storage("a").protect_bytes(bytes("ticket"));
    ASSERT_TRUE(sealed);
    auto opened = storage("nobody").unprotect_bytes(*sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), kPrefix + "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(key_file("nobody")));
}

TEST_F(Protect, TamperedBytesFail) {
    auto store = storage();
    auto sealed = store.protect_bytes(bytes("secret value"));
    ASSERT_TRUE(sealed);
    // Flips the lowest bit of each byte in turn, so no position of the sealed form may go
    // unchecked, whatever its layout.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        Bytes bad = *sealed;
        bad[i] ^= 0x01;
        auto opened = store.unprotect_bytes(bad);
        ASSERT_FALSE(opened) << i;
        EXPECT_EQ(opened.error().text(), kPrefix + "Bad message (os error 74)");
    }
    Bytes cut(sealed->begin(), sealed->end() - 1);
    EXPECT_FALSE(store.unprotect_bytes(cut));
    EXPECT_FALSE(store.unprotect_bytes(Bytes{}));
}

// With the umask at 0, a directory requested as 0777 would really get 0777, so the 0600 and 0700
// expected here must come from the library's own modes.
TEST_F(Protect, KeyFileIsMadeOwnerOnly) {
    ::umask(0);  // the modes must not depend on the caller's umask
    ASSERT_TRUE(storage().protect_bytes(bytes("x")));
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
    EXPECT_EQ(mode_of(key_file().parent_path().parent_path()), 0700u);
    // Nothing else is left beside the key.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(key_file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    ::umask(022);
}

TEST_F(Protect, KeyFileOthersCanReachIsRefused) {
    auto sealed = storage().protect_bytes(bytes("x"));
    ASSERT_TRUE(sealed);
    // Usable means no bit for group or others: 0700 & 077 is 0, while 0640 & 077 is 040. 0400
    // suffices even for sealing, since the existing key is only read.
    struct Case {
        unsigned mode;
        bool usable;
    } cases[] = {{0600, true},  {0400, true},  {0700, true},  {0644, false},
                 {0640, false}, {0604, false}, {0620, false}, {0602, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(key_file().c_str(), c.mode), 0);
        auto opened = storage().unprotect_bytes(*sealed);
        auto again = storage().protect_bytes(bytes("y"));
        EXPECT_EQ(opened.has_value(), c.usable) << std::oct << c.mode;
        EXPECT_EQ(again.has_value(), c.usable) << std::oct << c.mode;
        if (!c.usable) {
            EXPECT_EQ(opened.error().text(), kPrefix + "Permission denied (os error 13)");
            EXPECT_EQ(again.error().text(), kPrefix + "Permission denied (os error 13)");
        }
    }
    // A refused key is never replaced: the sealed data still opens once the mode is fixed.
    ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
    EXPECT_EQ(storage().unprotect_bytes(*sealed).value(), bytes("x"));
}

TEST_F(Protect, KeyFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    auto sealed = storage().protect_bytes(bytes("x"));
    ASSERT_TRUE(sealed);
    ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
    // Root normally passes the permission bits and the mode is still owner-only, so this error
    // must come from a comparison of owners.
    auto opened = storage().unprotect_bytes(*sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), kPrefix + "Permission denied (os error 13)");
}

TEST_F(Protect, DamagedOrLinkedKeyFileIsRefused) {
    auto sealed = storage().protect_bytes(bytes("x"));
    ASSERT_TRUE(sealed);
    // One byte short of 32. The error differs from the one for a wrong key, so the length is
    // judged before anything is opened with it.
    fs::resize_file(key_file(), 31);
    auto short_key = storage().unprotect_bytes(*sealed);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().text(), kPrefix + "Invalid argument (os error 22)");

    // A key file that is a symbolic link is not followed.
    fs::path elsewhere = root_ / "elsewhere.key";
    // Gives b a valid key, so only the link can be at fault. Were it followed, the open would fail
    // with os error 74 instead, because `sealed` was made under a's key.
    ASSERT_TRUE(storage("b").protect_bytes(bytes("y")));
    fs::rename(key_file("b"), elsewhere);
    fs::create_symlink(elsewhere, key_file("b"));
    auto linked = storage("b").unprotect_bytes(*sealed);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text(), kPrefix + "Too many levels of symbolic links (os error 40)");
}

// 0x1'0000'0000 is 4294967296, one more than a 32-bit length can hold. The span merely claims that
// size over a single byte. The absent key file at the end shows that the refusal precedes key
// creation.
TEST_F(Protect, TooLargeInputFailsBeforeAnyCall) {
    std::uint8_t one = 0;
    // Never read: the size is refused first.
    std::span<const std::uint8_t> huge(&one, std::size_t{0x1'0000'0000});
    auto sealed = storage().protect_bytes(huge);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), "보호 저장에 넘길 데이터가 너무 크다: 4294967296 바이트 (최대 4294967295 바이트)");
    EXPECT_FALSE(fs::exists(key_file()));
}

// Only an absolute XDG_DATA_HOME counts; unset, empty and relative values all fall back to
// .local/share under HOME.
TEST(DefaultKeyFile, FollowsXdgDataHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/data/xdg", "/home/kiosk", "/data/xdg/halvora/kiosk/protect.key"},
        {nullptr, "/home/kiosk", "/home/kiosk/.local/share/halvora/kiosk/protect.key"},
        {"", "/home/kiosk", "/home/kiosk/.local/share/halvora/kiosk/protect.key"},
        {"relative/dir", "/home/kiosk", "/home/kiosk/.local/share/halvora/kiosk/protect.key"},
    };
    for (const Case& c : cases) {
        // A null `xdg` stands for an unset variable, a different case from the empty string, and
        // setenv cannot take null.
        if (c.xdg)
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(platform::default_key_file(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(Entropy, IsThirtyThreePrintableCharacters) {
    ASSERT_EQ(platform::kEntropy.size(), 33u);
    // The range is 0x20 to 0x7e. A byte from 0x80 up fails whether char is signed (negative) or
    // unsigned (too large).
    for (char ch : platform::kEntropy) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f);
}

}  // namespace
