// The launcher's logger as start-up installs it: the level filter of HV_LOG taken whole or
// not at all, the file's line format, and the open-error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hv/launcher/logfile.hpp"
#include "hv/log.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;

// Runs init_logging and open_log_file against real files in a temporary folder and compares the
// written text and the error chains. The log's sink, its filter and HV_LOG belong to the whole
// process, so a test sets them through init_logging and TearDown puts stdout and info back for the
// next one. TearDown runs before dir_ is destroyed, so logging has left the file by then.
class Logging : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("HV_LOG");
        log::to_stdout();
        log::set_filter("info");
    }
    fs::path path() const { return dir_ / "logs" / "launcher.log"; }
    TempDir dir_;
};

TEST_F(Logging, AFilterThatCannotBeReadIsInfoAsAWhole) {
    constexpr log::Target link("hv_launcher::link");
    struct Case {
        const char* spec;
        bool debug_shown;
        bool info_shown;
    } cases[] = {
        {"debug", true, true},
        {"warn,hv_launcher::link=debug", true, true},
        {"hv_launcher=warn", false, false},
        // One part that is no directive: the whole of it is refused, the debug part too.
        {"debug,hv_launcher::link=loud", false, true},
        {"hv_launcher::link=", false, true},
        {"=debug", false, true},
    };
    for (const auto& c : cases) {
        // Each case reads only its own lines: the folder goes away and init_logging has to create
        // it again.
        fs::remove_all(dir_ / "logs");
        ::setenv("HV_LOG", c.spec, 1);
        ASSERT_TRUE(init_logging(path()));
        link.debug("자세히");
        link.info("보통");
        const std::string text = slurp(path());
        // A bare level covers other targets, and a named one wins over it:
        // "warn,hv_launcher::link=debug" shows both lines. "hv_launcher=warn" also reaches
        // hv_launcher::link and hides both. Debug hidden with info shown is the mark of a refused
        // filter.
        EXPECT_EQ(text.find("자세히") != std::string::npos, c.debug_shown) << c.spec << "\n" << text;
        EXPECT_EQ(text.find("보통") != std::string::npos, c.info_shown) << c.spec << "\n" << text;
    }
}

TEST_F(Logging, FileLinesHaveMicrosecondsTheLevelInFiveAndTheFields) {
    ASSERT_TRUE(init_logging(path()));
    constexpr log::Target t("hv_launcher::identity");
    t.warn("경고", {{"kiosk", "KSK-0123ABCD"}, {"n", 3}});
    t.error("실패");
    std::istringstream text(slurp(path()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The level is right-aligned in five columns, so WARN gets a leading space and ERROR none.
    EXPECT_EQ(after_log_time(lines[0]), " WARN hv_launcher::identity: 경고 kiosk=KSK-0123ABCD n=3");
    EXPECT_EQ(after_log_time(lines[1]), "ERROR hv_launcher::identity: 실패");
}

TEST_F(Logging, OpenFailuresNameThePathAndTheSystemError) {
    EXPECT_EQ(open_log_file("launcher.log").error().text(), "로그 파일 경로에 폴더가 없다");

    fs::create_directories(path());  // a folder where the file goes
    auto opened = open_log_file(path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().chain(),
              (std::vector<std::string>{path().string() + " 를 열지 못했다", "Is a directory (os error 21)"}));

    // A regular file stands where a parent folder is needed, so creating the folder fails before
    // the open is tried, and the outer text names the folder instead of the file.
    std::ofstream(dir_ / "file") << "x";
    opened = open_log_file(dir_ / "file" / "logs" / "launcher.log");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().chain(),
              (std::vector<std::string>{(dir_ / "file" / "logs").string() + " 폴더를 만들지 못했다",
                                        "Not a directory (os error 20)"}));
}

}  // namespace
}  // namespace hv::launcher::testing
