// The protected ai-keys file: what it holds once unprotected, what a missing, foreign or broken
// file gives, how the environment's keys are read and merged, and the data folder's rule.
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hv/atomic_file.hpp"
#include "hv/kiosk/ai/keys.hpp"
#include "hv/kiosk/app_folder.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/feeds/places.hpp"
#include "hv/kiosk/services.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/run.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::kiosk::ai {
namespace {

using hv::protect::ProtectedStorage;

// Two storages with separate key files stand for two accounts, so what one protects the other
// cannot read. The keys file lies in a folder that does not exist yet, which makes saving create
// it.
struct KeysFile : ::testing::Test {
    hv::testing::TempDir dir;
    ProtectedStorage mine{{dir / "mine.key"}};
    ProtectedStorage theirs{{dir / "theirs.key"}};
    std::filesystem::path path = dir / "app" / "ai-keys";

    // Reads the file through the storage itself and not through load_ai_keys, so a test sees the
    // exact stored text, including its order and its nulls.
    std::string unprotected(const ProtectedStorage& storage) {
        auto bytes = hv::read_file(path, hv::state_file_limit);
        EXPECT_TRUE(bytes);
        auto plain = storage.unprotect_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        EXPECT_TRUE(plain) << plain.error().text();
        return plain ? std::string(plain->begin(), plain->end()) : std::string();
    }
    // Writes around save_ai_keys, so a test can store text that saving would not produce. Opening
    // the stream empties the file first, so each call replaces the last content. A failed ASSERT
    // here leaves this helper but not the test that called it.
    void store_plain(const std::string& text) {
        auto sealed = mine.protect_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        ASSERT_TRUE(sealed);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    }
};

TEST_F(KeysFile, SavedKeysUnprotectToTheFourMembersInOrder) {
    // One key is enough to save. The three absent ones are written as null and not left out, so
    // the file has four members whatever is set.
    ASSERT_TRUE(save_ai_keys(path, Keys{std::nullopt, std::nullopt, std::nullopt, "js-key"}, mine));
    EXPECT_EQ(unprotected(mine), R"({"anthropic":null,"openai":null,"kakao_rest":null,"kakao_js":"js-key"})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The protected bytes hold no key in the clear.
    EXPECT_EQ(hv::read_file(path, hv::state_file_limit)->find("js-key"), std::string::npos);
    EXPECT_EQ(load_ai_keys(path, mine), (Keys{std::nullopt, std::nullopt, std::nullopt, "js-key"}));
    // Nothing is left beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"ai-keys"});
}

TEST_F(KeysFile, AMissingFileGivesNoKeysAndNoLogLine) {
    hv::testing::LogCapture log;
    // No file is the normal state before the first save, so it is not worth a warning.
    EXPECT_EQ(load_ai_keys(path, mine), Keys{});
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(KeysFile, AFileOfAnotherAccountGivesOneWarningAndNoKeys) {
    // Both storages have protected a file by now, so the failure below comes from reading the
    // other account's file and not from an unused storage.
    ASSERT_TRUE(save_ai_keys(dir / "mine" / "ai-keys", Keys{}, mine));
    ASSERT_TRUE(save_ai_keys(path, Keys{"sk-x", "op", "rest", "js"}, theirs));
    hv::testing::LogCapture log;
    EXPECT_EQ(load_ai_keys(path, mine), Keys{});
    // An unreadable file does not stop the caller: it gets empty keys and one warning with the
    // cause.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with(
        " WARN hv_kiosk::ai::keys: AI 서비스 키를 읽지 못했다 error=\"Windows 보호 저장이 실패했다: "))
        << log.lines()[0];
}

TEST_F(KeysFile, ContentRulesOfTheStoredText) {
    struct Case {
        const char* text;
        std::optional<Keys> keys;  // none: unreadable
    };
    // A missing member or null means no key, an unknown member is ignored, and spaces around the
    // object are fine. A repeated member, a value that is not a string, or text after the object
    // makes the whole file unreadable, so the good "a" in those cases is not kept either.
    const Case cases[] = {
        {R"({"anthropic": null})", Keys{}},
        {R"({"anthropic":"a","extra":1,"kakao_js":"j"})", Keys{"a", std::nullopt, std::nullopt, "j"}},
        {R"( {"openai":"o"} )", Keys{std::nullopt, "o", std::nullopt, std::nullopt}},
        {R"({"anthropic":"a","anthropic":"b"})", std::nullopt},
        {R"({"anthropic":5})", std::nullopt},
        {R"({"anthropic":"a"} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        store_plain(c.text);
        // A new capture for each case, so a warning of an earlier case is not counted in this one.
        hv::testing::LogCapture log;
        // An unreadable file gives the same empty keys as one without any, and just the log line
        // tells them apart.
        EXPECT_EQ(load_ai_keys(path, mine), c.keys.value_or(Keys{})) << c.text;
        if (c.keys) {
            EXPECT_TRUE(log.lines().empty()) << c.text;
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.text;
            EXPECT_TRUE(log.lines()[0].starts_with(
                " WARN hv_kiosk::ai::keys: AI 서비스 키를 읽지 못했다 error=\"내용을 해석하지 못했다: "))
                << log.lines()[0];
        }
    }
}

TEST_F(KeysFile, SavingFailuresInTheirOwnWords) {
    // A bare file name has no parent folder to make, so it is refused and not saved in the working
    // directory.
    EXPECT_EQ(save_ai_keys("ai-keys", Keys{}, mine).error().text(), "파일 경로에 폴더가 없다");
    // A regular file where a parent folder should be makes creating the folder fail.
    std::ofstream(dir / "file") << "x";
    const auto under_file = dir / "file" / "app";
    auto made = save_ai_keys(under_file / "ai-keys", Keys{}, mine);
    ASSERT_FALSE(made);
    // chain()[0] is the outermost text, which names the folder. The system's own cause comes
    // deeper in the chain and is not compared.
    EXPECT_EQ(made.error().chain()[0], fmt::format("{} 폴더를 만들지 못했다", under_file.string()));
    // A folder in the file's place: the new content cannot be put there, the old stays.
    std::filesystem::create_directories(dir / "busy" / "ai-keys" / "inside");
    auto moved = save_ai_keys(dir / "busy" / "ai-keys", Keys{}, mine);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().chain()[0], fmt::format("{} 로 옮기지 못했다", (dir / "busy" / "ai-keys").string()));
    EXPECT_TRUE(std::filesystem::exists(dir / "busy" / "ai-keys" / "inside"));
    // Missing parents are made.
    EXPECT_TRUE(save_ai_keys(dir / "a" / "b" / "c" / "ai-keys", Keys{}, mine));
}

// The variables of one test, restored after it.
struct Variables {
    // Holds one entry for each set() call, in order, with the value from before that call. No
    // value means the variable was not set, which differs from an empty one.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& name, const std::optional<std::string>& value) {
        // getenv points into the environment, which the setenv below may change, so the old value
        // is copied first.
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~Variables() {
        // Newest first, because one name may be set several times. After "sk-x" and then "" the
        // second entry holds "sk-x" and the first holds the original, so the original has to be
        // put back last.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
};

TEST(KeyVariables, TrimmedAndAbsentWhenBlankOrNotUnicode) {
    Variables v;
    v.set("HV_TEST_KEY", "  sk-x\n");
    EXPECT_EQ(read_key_variable("HV_TEST_KEY"), "sk-x");
    v.set("HV_TEST_KEY", " \t\n ");
    EXPECT_EQ(read_key_variable("HV_TEST_KEY"), std::nullopt);
    v.set("HV_TEST_KEY", "");
    EXPECT_EQ(read_key_variable("HV_TEST_KEY"), std::nullopt);
    // The byte 0xff cannot occur in UTF-8. Such a value is treated as absent and not repaired or
    // cut.
    v.set("HV_TEST_KEY", "k\xff");
    EXPECT_EQ(read_key_variable("HV_TEST_KEY"), std::nullopt);
    v.set("HV_TEST_KEY", std::nullopt);
    EXPECT_EQ(read_key_variable("HV_TEST_KEY"), std::nullopt);

    v.set("ANTHROPIC_API_KEY", " a ");
    v.set("OPENAI_API_KEY", std::nullopt);
    v.set("KAKAO_REST_API_KEY", "   ");
    v.set("KAKAO_JS_API_KEY", "j");
    // Each member comes from its own variable under the same rules: " a " is trimmed, the unset
    // and the blank one are absent, and "j" is taken as it is.
    EXPECT_EQ(keys_from_env(), (Keys{"a", std::nullopt, std::nullopt, "j"}));
}

TEST(MergeKeys, TheEnvironmentsKeyWhenPresentElseTheStoredOne) {
    const Keys stored{"sa", "so", std::nullopt, "sj"};
    const Keys env{std::nullopt, "eo", "er", std::nullopt};
    // Each key is chosen by itself: "sa" and "sj" stay because the environment has none, "eo" wins
    // over "so", and "er" fills the gap in the stored keys.
    EXPECT_EQ(merge_keys(stored, env), (Keys{"sa", "eo", "er", "sj"}));
    EXPECT_EQ(merge_keys(stored, Keys{}), stored);
    EXPECT_EQ(merge_keys(Keys{}, env), env);
    // Names come in the order of the members, absent ones are skipped, and the key values do not
    // appear, which makes the text fit for the log.
    EXPECT_EQ(present_key_names(Keys{"sa", std::nullopt, "r", "j"}), "anthropic, kakao_rest, kakao_js");
    EXPECT_EQ(present_key_names(Keys{}), "");
}

TEST(AppDataDir, TheLaunchersFolderElseTheUsersDataElseUnknown) {
    Variables v;
    v.set("HV_APP_DATA_DIR", "/srv/kiosk/data/app");
    v.set("XDG_DATA_HOME", "/home/k/.data");
    v.set("HOME", "/home/k");
    EXPECT_EQ(find_app_data_dir(), std::filesystem::path("/srv/kiosk/data/app"));
    // An empty variable counts as unset. The next choice is XDG_DATA_HOME, and here the app's own
    // subfolders are added, while the launcher's folder is used as given.
    v.set("HV_APP_DATA_DIR", "");
    EXPECT_EQ(find_app_data_dir(), std::filesystem::path("/home/k/.data/halvora/kiosk/app"));
    // A relative XDG_DATA_HOME is ignored like an unset one, and the folder falls back to
    // .local/share under HOME.
    v.set("XDG_DATA_HOME", "relative");
    EXPECT_EQ(find_app_data_dir(), std::filesystem::path("/home/k/.local/share/halvora/kiosk/app"));
    v.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(find_app_data_dir(), std::filesystem::path("/home/k/.local/share/halvora/kiosk/app"));
    v.set("HOME", std::nullopt);
    // With none of the three there is no folder at all, and no guess such as the working directory
    // is made.
    EXPECT_EQ(find_app_data_dir(), std::nullopt);
}

TEST(KeysAtStart, ReadOnceFromTheDataFolderOrNotAtAllWithoutOne) {
    hv::testing::TempDir dir;
    Variables v;
    v.set("HV_APP_DATA_DIR", (dir / "app").string());
    v.set("XDG_DATA_HOME", (dir / "xdg").string());
    // No storage is passed, so the default one protects the file, and the load at start has to be
    // able to read it back.
    ASSERT_TRUE(save_ai_keys(dir / "app" / "ai-keys", Keys{"sk-x", std::nullopt, std::nullopt, "js-key"}));
    boost::asio::io_context io;
    {
        Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
        hv::testing::LogCapture log;
        load_keys_at_start(shared);
        EXPECT_EQ(shared.app_data_dir, dir / "app");
        EXPECT_EQ(shared.keys, (Keys{"sk-x", std::nullopt, std::nullopt, "js-key"}));
        // The line names the keys that were found and not their values. Comparing the whole list
        // also shows that nothing else was logged.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{" INFO hv_kiosk: AI 서비스 키를 읽었다 keys=\"anthropic, kakao_js\""});
    }
    // Each of the three is a fallback for the one before it, so they have to be cleared together
    // to leave the folder unknown.
    v.set("HV_APP_DATA_DIR", std::nullopt);
    v.set("XDG_DATA_HOME", std::nullopt);
    v.set("HOME", std::nullopt);
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    hv::testing::LogCapture log;
    load_keys_at_start(shared);
    EXPECT_EQ(shared.app_data_dir, std::nullopt);
    EXPECT_EQ(shared.keys, Keys{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{" WARN hv_kiosk: 앱 폴더를 알 수 없어 AI 서비스 키를 읽지 않는다"});
}

TEST(KakaoBase, AnOperatorsBaseCarriesTheKeyInTheClearOnlyToThisMachine) {
    Variables v;
    v.set("HV_KAKAO_BASE", std::nullopt);
    auto fixed = feeds::kakao_settings_from_env();
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->base, "https://dapi.kakao.com");
    // Plain http is accepted for a loopback address. The closing slash is dropped, so a path that
    // starts with one can be added to the base.
    v.set("HV_KAKAO_BASE", "http://127.0.0.1:8123/");
    auto local = feeds::kakao_settings_from_env();
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_EQ(local->base, "http://127.0.0.1:8123");
    // With https the host may be another machine, because the key is then encrypted on its way.
    v.set("HV_KAKAO_BASE", "https://kakao.lan.test");
    EXPECT_TRUE(feeds::kakao_settings_from_env());
    // A private network address is still another machine, so plain http to it is refused, and the
    // error names the address.
    v.set("HV_KAKAO_BASE", "http://10.0.0.5:8080");
    auto plain = feeds::kakao_settings_from_env();
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().text().find("http://10.0.0.5:8080"), std::string::npos) << plain.error().text();
    boost::asio::io_context io;
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    // The variable still holds the refused address, so building the services fails as well, with
    // its own text in front of the cause.
    auto stopped = build_place_services(shared);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().text().starts_with("카카오를 부를 HTTP 클라이언트를 만들지 못했습니다: "))
        << stopped.error().text();
}

TEST(KeyCommands, StatusNamesTheMissingAndTheMapKeyIsTheJsKey) {
    boost::asio::io_context io;
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    const CommandTable table = kiosk_commands();
    const auto run = [&](const char* name) {
        // An io_context that has run out of work stays stopped, and without the restart the second
        // command would not run.
        io.restart();
        return hv::testing::run_task(io, table.run(shared, name, ""));
    };
    // The two Kakao keys are absent as well but not listed: being ready depends on the Anthropic
    // and OpenAI keys.
    EXPECT_EQ(run("ai_status"), CommandReply(R"({"missing":["anthropic","openai"],"ready":false})"));
    EXPECT_EQ(run("kakao_map_key"), CommandReply("null"));
    shared.keys = Keys{"sk-x", std::nullopt, "rest", "j\"s"};
    EXPECT_EQ(run("ai_status"), CommandReply(R"({"missing":["openai"],"ready":false})"));
    // The key is given as a JSON string, so its quote comes back escaped. Without a key the answer
    // is null and not an error.
    EXPECT_EQ(run("kakao_map_key"), CommandReply(R"("j\"s")"));
    // The same table sees the new key at once, because the commands read shared.keys when they
    // run.
    shared.keys.openai = "o";
    EXPECT_EQ(run("ai_status"), CommandReply(R"({"missing":[],"ready":true})"));
}

// The process's umask for one test, restored after it.
struct Umask {
    // umask sets the new mask and returns the old one, so one call does both. The mask belongs to
    // the whole process, so it also holds for other threads while this object lives.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

// Keeps the special bits along with the permissions, so a stray setgid or sticky bit fails a
// comparison too. A path that cannot be read gives 0, which equals none of the modes expected
// below.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(KeyCommands, SaveAiKeysMakesTheDataFolderAndItsMissingParentsOwnerOnlyWhateverTheUmask) {
    hv::testing::TempDir dir;
    Variables v;
    v.set("HV_APP_DATA_DIR", (dir / "x" / "y" / "app").string());
    v.set("XDG_DATA_HOME", (dir / "xdg").string());
    v.set("ANTHROPIC_API_KEY", "sk-x");
    // With an empty mask nothing is taken away from a requested mode, so folders made with the
    // usual 0777 would stay open to all. The 0700 below therefore has to be asked for by the code.
    Umask open_to_all(0);
    // Temporary files take what the command prints, so it stays out of the test's output. Just the
    // exit code is checked.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(save_ai_keys_command(out, err), 0);
    std::fclose(out);
    std::fclose(err);
    for (const auto& folder : {dir / "x", dir / "x" / "y", dir / "x" / "y" / "app"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(dir / "x" / "y" / "app" / "ai-keys"), 0600u);
    // A folder that is there keeps its mode.
    std::filesystem::permissions(dir / "x", std::filesystem::perms(0750));
    // The new folder goes inside the one just set to 0750, so a single save shows both rules: z is
    // made with 0700 and x is left alone.
    v.set("HV_APP_DATA_DIR", (dir / "x" / "z").string());
    out = std::tmpfile();
    err = std::tmpfile();
    EXPECT_EQ(save_ai_keys_command(out, err), 0);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(mode_of(dir / "x"), 0750u);
    EXPECT_EQ(mode_of(dir / "x" / "z"), 0700u);
}

TEST(KeysAtStart, PartialFilesOfSavesThatNeverEndedAreRemovedAndNothingElse) {
    hv::testing::TempDir dir;
    Variables v;
    v.set("HV_APP_DATA_DIR", (dir / "app").string());
    v.set("XDG_DATA_HOME", (dir / "xdg").string());
    std::filesystem::create_directories(dir / "app");
    // Both kinds of name are removed for both files: the plain one and the one with numbers.
    const std::vector<std::string> left = {"ai-keys.999999999-0-1700000000000.partial", "ai-keys.partial",
                                           "iot-session.999999999-4-1700000000000.partial", "iot-session.partial"};
    // Near misses: the first has the same shape as a removed name but 1 in place of 999999999, the
    // second belongs to another file, and the third does not end in .partial.
    const std::vector<std::string> kept = {"ai-keys.1-0-1700000000000.partial", "notes.999999999-0-1.partial",
                                           "iot-session.bak"};
    for (const auto& name : left) std::ofstream(dir / "app" / name) << "x";
    for (const auto& name : kept) std::ofstream(dir / "app" / name) << "x";
    boost::asio::io_context io;
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    hv::testing::LogCapture log;
    load_keys_at_start(shared);
    for (const auto& name : left) {
        EXPECT_FALSE(std::filesystem::exists(dir / "app" / name)) << name;
        // Each removal is logged once with its full path, so an operator can see what the start
        // deleted.
        EXPECT_EQ(log.count(" INFO hv_kiosk: 저장하다 남은 임시 파일을 지웠다 path=" + (dir / "app" / name).string()),
                  1u)
            << name;
    }
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / "app" / name)) << name;
}

}  // namespace
}  // namespace hv::kiosk::ai
