// The stored IoT login: the protected file's exact content, restoring by address (trailing "/"
// or not, from `others`), the move between addresses, the save texts, a corrupt file, saving
// only on change, and a power cut at each step of a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/crash_point.hpp"
#include "hv/kiosk/iot/session.hpp"
#include "hv/protect.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::kiosk::iot {
namespace {

namespace fs = std::filesystem;

// A failure comes back as a marker text instead of an exception, so a comparison with the expected
// JSON fails and shows whether the reading or the unsealing broke.
std::string unprotected(const fs::path& path) {
    auto bytes = hv::read_file(path, hv::state_file_limit);
    if (!bytes) return "(unreadable)";
    auto plain = hv::protect::unprotect_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!plain) return "(sealed otherwise)";
    return std::string(plain->begin(), plain->end());
}

// Fills in `place` and leaves the other members as they are by default. "A" gives
// {"id":"p-A","name":"A"}; the doubled braces stand for literal ones in the format. The parse
// result is used unchecked, so the name must need no JSON escaping.
Granted grant_named(std::string_view place) {
    Granted g;
    g.place = *hv::json::OwnedValue::parse(fmt::format(R"({{"id":"p-{0}","name":"{0}"}})", place));
    return g;
}

// The protected-storage key of the test's own, in the test's folder.
struct Session : ::testing::Test {
    hv::testing::TempDir dir;
    // The "app" folder is not made here: the first save has to make it, and a test that writes the
    // file by itself must create it first.
    fs::path path = dir / "app" / "iot-session";
    // Read while the members are initialised, before the constructor's body overwrites the
    // variable. Unset and empty both end up as "", and the destructor turns both into unset.
    std::string old_xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    Session() { setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1); }
    ~Session() override {
        if (old_xdg.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    }
};

TEST(IotBase, EveryTrailingSlashGoesAndNothingElse) {
    EXPECT_EQ(iot_base("http://127.0.0.1:8080//"), "http://127.0.0.1:8080");
    EXPECT_EQ(iot_base("https://iot.example.com/api/"), "https://iot.example.com/api");
    EXPECT_EQ(iot_base("https://iot.example.com"), "https://iot.example.com");
    // Only slashes at the very end go. Here a space follows the slash, so the text stays whole,
    // and the spaces themselves are not trimmed.
    EXPECT_EQ(iot_base(" x / "), " x / ");
    EXPECT_EQ(iot_base("///"), "");
}

TEST_F(Session, TheFileHoldsTheProtectedRecordOwnerOnly) {
    ASSERT_TRUE(save_session(path, "https://a.example", Saved{"[]\n", grant_named("A")}));
    // The exact text pins the member order and three forms: the line feed in the cookies is stored
    // as an escape, absent grant members are written as null, and no `others` appears while a
    // single address is known.
    EXPECT_EQ(
        unprotected(path),
        R"({"api":"https://a.example","cookies":"[]\n","granted":{"device":null,"place":{"id":"p-A","name":"A"},"account":null}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat also reports and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(hv::read_file(path, hv::state_file_limit)->find("p-A"), std::string::npos);  // sealed, not plain
}

TEST_F(Session, AddressesMoveBetweenCurrentAndOthers) {
    hv::testing::LogCapture logs("info");
    const Saved a{"[a]", grant_named("A")};
    const Saved b{"[b]", grant_named("B")};
    ASSERT_TRUE(save_session(path, "https://a.example", a));
    EXPECT_EQ(restore_login(path, "https://a.example"), a);
    EXPECT_EQ(restore_login(path, "https://b.example"), Saved{});
    // The count covers both restores above: the hit for A must not log this message, and the miss
    // for B logs it once. An unknown address gives an empty `Saved`, not the login of another
    // address.
    EXPECT_EQ(logs.count("INFO hv_kiosk::iot::session: 이 iot-api 로 보관해 둔 로그인이 없다. 인증을 받는다"), 1u);
    EXPECT_TRUE(logs.contains("api=https://b.example"));

    ASSERT_TRUE(save_session(path, "https://b.example", b));
    auto on_disk = load_session(path);
    // Two levels are checked: the outer result holds a read error, the inner one is empty when
    // there is no file.
    ASSERT_TRUE(on_disk && *on_disk);
    EXPECT_EQ((*on_disk)->api, "https://b.example");
    EXPECT_EQ((*on_disk)->current(), b);
    // Saving under B must not lose A: the login that was current moves into `others` under its own
    // address.
    EXPECT_EQ((*on_disk)->others, (std::map<std::string, Saved>{{"https://a.example", a}}));

    // Back to A: its login comes from `others`, and the next save swaps them again.
    EXPECT_EQ(restore_login(path, "https://a.example"), a);
    ASSERT_TRUE(save_session(path, "https://a.example", a));
    on_disk = load_session(path);
    EXPECT_EQ((*on_disk)->api, "https://a.example");
    // The whole map is compared, so this also shows that A left `others` when it became current
    // again. An address is never held in both places here.
    EXPECT_EQ((*on_disk)->others, (std::map<std::string, Saved>{{"https://b.example", b}}));
}

TEST_F(Session, AMissingFileIsNoLoginWithoutAWordAndACorruptOneIsOneWarning) {
    // Captured from debug upwards, so the check for no lines below also rules out a quiet debug
    // message.
    hv::testing::LogCapture logs("debug");
    auto none = load_session(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(restore_login(path, "https://a.example"), Saved{});
    EXPECT_TRUE(logs.lines().empty());

    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_synced(path, "not sealed at all"));
    EXPECT_EQ(restore_login(path, "https://a.example"), Saved{});
    ASSERT_EQ(logs.count("보관해 둔 iot-api 로그인을 읽지 못했다. 다시 인증받는다"), 1u);
    EXPECT_TRUE(logs.contains("WARN hv_kiosk::iot::session:"));
    EXPECT_TRUE(logs.contains("Windows 보호 저장이 실패했다: "));

    // Sealed, but no record: the parse error under its context.
    const std::string junk = R"({"cookies":"x"})";
    // Sealed the same way as a real record, so loading gets past the unsealing and fails at the
    // parse.
    auto sealed = *hv::protect::protect_bytes({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()});
    ASSERT_TRUE(write_file_synced(path, std::string(sealed.begin(), sealed.end())));
    auto bad = load_session(path);
    ASSERT_FALSE(bad);
    // The column is that of the closing brace: the text is 15 bytes long, and a missing member is
    // known only once the object ends.
    EXPECT_EQ(bad.error().text(), "내용을 해석하지 못했다: missing field `api` at line 1 column 15");

    // The next save starts the file afresh.
    ASSERT_TRUE(save_session(path, "https://a.example", Saved{"[]\n", std::nullopt}));
    // Nothing of the unreadable content is carried over, so there is no `others`, and a login
    // without a grant is written with null.
    EXPECT_EQ(unprotected(path), R"({"api":"https://a.example","cookies":"[]\n","granted":null})");
}

TEST_F(Session, SaveFailuresNameTheirStep) {
    // A bare file name has an empty parent path. That is an error of its own, not a save into the
    // working directory.
    auto no_folder = save_session("iot-session", "https://a.example", Saved{});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().text(), "파일 경로에 폴더가 없다");

    // A regular file stands where a folder is needed, so making "app" below it fails whatever
    // rights the test runs with.
    ASSERT_TRUE(write_file_synced(dir / "plain-file", "x"));
    auto under_file = save_session(dir / "plain-file" / "app" / "iot-session", "https://a.example", Saved{});
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().chain().at(0),
              fmt::format("{} 폴더를 만들지 못했다", (dir / "plain-file" / "app").string()));

    fs::create_directories(path);  // a folder where the file goes: the move fails
    auto over_folder = save_session(path, "https://a.example", Saved{});
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().chain().at(0), fmt::format("{} 로 바꾸지 못했다", path.string()));

    // sysfs takes no new files, not even from root.
    auto unwritable = save_session("/sys/iot-session", "https://a.example", Saved{});
    ASSERT_FALSE(unwritable);
    const std::string& first = unwritable.error().chain().at(0);
    // The middle of the partial file's name is not fixed, so the test compares the two ends of the
    // text.
    EXPECT_TRUE(first.starts_with("/sys/iot-session.") && first.ends_with(".partial 를 쓰지 못했다")) << first;
}

TEST_F(Session, TheFirstSaveMakesTheDataFolderAndItsMissingParentsOwnerOnlyWhateverTheUmask) {
    // With no umask, the modes the save asks for reach the disk unchanged. Under a usual mask of
    // 022 a folder asked for with 0777 would end up 0755, and the cause would be harder to see.
    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t old = ::umask(0);
    const auto saved = save_session(dir / "p" / "q" / "app" / "iot-session", "https://a.example", Saved{});
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().text();
    for (const auto& folder : {dir / "p", dir / "p" / "q", dir / "p" / "q" / "app"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        // The wider mask takes in the setuid, setgid and sticky bits as well, so none of them may
        // be set either.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(Session, AnUnchangedLoginIsWrittenOnceAndAFailedWriteWaitsForTheNextChange) {
    hv::testing::LogCapture logs("warn");
    auto start = iot_http_client("https://a.example/", path);
    ASSERT_TRUE(start);
    IotLogin& login = *start->login;
    // `last` is the login known to be stored. The calls below compare against it and move it on,
    // so the same variable has to go through all of them.
    std::optional<Saved> last = start->restored;
    // The empty jar's text is "[]\n", no longer the empty text of no stored login.
    save_login_if_changed(path, login.base, login, std::nullopt, last);
    ASSERT_TRUE(fs::exists(path));
    // Removing the file turns "was it written again?" into "does it exist?". The next call passes
    // the same login and must leave the path empty.
    fs::remove(path);
    save_login_if_changed(path, login.base, login, std::nullopt, last);
    EXPECT_FALSE(fs::exists(path));

    // The new cookie changes the jar's text, so the next call finds a difference and writes.
    ASSERT_TRUE(login.jar->store("https://a.example/api/graphql", "sid=abc; Path=/; HttpOnly"));
    save_login_if_changed(path, login.base, login, grant_named("A"), last);
    ASSERT_TRUE(fs::exists(path));
    fs::remove(path);
    save_login_if_changed(path, login.base, login, grant_named("A"), last);
    EXPECT_FALSE(fs::exists(path));
    // Without a path nothing is written and `last` stays as it was. That is why the call after the
    // folder is made, with the same login but a path, still counts as a change and fails with a
    // warning.
    save_login_if_changed(std::nullopt, login.base, login, std::nullopt, last);
    EXPECT_FALSE(fs::exists(path));

    // A folder in the file's place makes the write fail.
    fs::create_directories(path);
    save_login_if_changed(path, login.base, login, std::nullopt, last);
    EXPECT_EQ(logs.count(
                  "WARN hv_kiosk::iot: iot-api 로그인 쿠키를 보관하지 못했다. 다시 켜면 승인을 다시 받아야 할 수 있다"),
              1u);
    // With the obstacle gone a write would succeed, so a path that stays empty shows that no write
    // was tried.
    fs::remove(path);
    save_login_if_changed(path, login.base, login, std::nullopt, last);  // the same: not tried again
    EXPECT_FALSE(fs::exists(path));
    // `last` moved on although the write failed, which is what keeps the same login from being
    // tried again.
    EXPECT_EQ(last, (Saved{save_cookie_jar(*login.jar), std::nullopt}));
}

TEST_F(Session, ASessionCookieOutlivesARestartUnderEitherSpellingOfTheAddress) {
    {
        // The block ends this client before the next one starts, so the cookie below can come only
        // from the file. One trailing slash here and three there must lead to the same stored
        // address.
        auto start = iot_http_client("http://127.0.0.1:9/", path);
        ASSERT_TRUE(start);
        ASSERT_TRUE(start->login->jar->store("http://127.0.0.1:9/api/device-auth/verify", "sid=abc; Path=/; HttpOnly"));
        std::optional<Saved> last = start->restored;
        save_login_if_changed(path, start->login->base, *start->login, grant_named("A"), last);
    }
    auto again = iot_http_client("http://127.0.0.1:9///", path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->login->base, "http://127.0.0.1:9");
    EXPECT_EQ(again->restored.granted, grant_named("A"));
    // The cookie has no expiry, yet it survives. Path "/" makes it valid for this other path too,
    // and its attributes are not part of the request header.
    EXPECT_EQ(again->login->jar->cookie_header("http://127.0.0.1:9/api/graphql"), "sid=abc");
}

// A save killed at each of its steps leaves the old file or the new one, whole.
TEST_F(Session, APowerCutAtAnyStepOfASaveLeavesTheOldOrTheNewFile) {
    if (!crash_points_compiled()) GTEST_SKIP() << "this build has no crash points";
    GTEST_FLAG_SET(death_test_style, "fast");  // the child saves into this test's own folder
    const Saved old_login{"[old]", grant_named("Old")};
    const Saved new_login{"[new]", grant_named("New")};
    struct Case {
        const char* point;
        bool new_file;
    };
    // The first three points come before the new file takes the name, so the old login must still
    // load; the last comes after the replacement.
    for (const Case c : {Case{"iot-session-partial-create", false}, Case{"iot-session-partial-flushed", false},
                         Case{"iot-session-replace", false}, Case{"iot-session-replaced", true}}) {
        SCOPED_TRACE(c.point);
        // Puts the old login back for each round. It must also succeed over whatever the killed
        // save of the round before left in the folder.
        ASSERT_TRUE(save_session(path, "https://a.example", old_login));
        // The child shares the folder but not the environment, so the crash point is set for the
        // child alone. If the point is never reached, the child exits with 0 and the check for
        // SIGKILL fails.
        EXPECT_EXIT(
            {
                setenv("HV_CRASH_AT", c.point, 1);
                (void)save_session(path, "https://a.example", new_login);
                _exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        auto on_disk = load_session(path);
        ASSERT_TRUE(on_disk && *on_disk) << (on_disk ? "none" : on_disk.error().text());
        EXPECT_EQ((*on_disk)->current(), c.new_file ? new_login : old_login);
    }
}

}  // namespace
}  // namespace hv::kiosk::iot
