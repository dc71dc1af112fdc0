// The README's recipes, run by scripts/readme-recipes as a person pastes them: the real server,
// a real launcher with the stand-in application, hvk and the packing tool, the real kiosk
// application beside the stand-in of its outside services, each recipe in a fresh shell with its
// deadline. Those that build in the clone are left out, since this runs
// inside a build; the build folder the recipes name is this build, placed where they look for
// it. Only the ports change (each 127.0.0.1 port to a free one), so that runs beside each other
// and beside `make run` do not meet.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path script = fs::path(HV_SOURCE_DIR) / "scripts" / "readme-recipes";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every "127.0.0.1:PORT" with PORT moved to a free port, the same one wherever it recurs.
std::string ports_moved(const std::string& text) {
    const std::string host = "127.0.0.1:";
    std::map<std::string, std::string> moved;
    std::string out;
    std::size_t at = 0;
    for (std::size_t found = text.find(host); found != std::string::npos; found = text.find(host, at)) {
        std::size_t digits = found + host.size();
        std::size_t end = digits;
        while (end < text.size() && end - digits < 5 && text[end] >= '0' && text[end] <= '9') ++end;
        out.append(text, at, digits - at);
        at = digits;
        if (end - digits < 4) continue;
        auto [place, fresh] = moved.try_emplace(text.substr(digits, end - digits));
        if (fresh) place->second = std::to_string(hv::testing::free_port());
        out += place->second;
        at = end;
    }
    out.append(text, at, std::string::npos);
    return out;
}

// A clone's top folder whose build/dev is this build, with a home and a temporary folder of its own.
struct Clone {
    hv::testing::TempDir dir;
    fs::path top = dir.path() / "clone";
    hv::testing::Env env = {{"HOME", (dir.path() / "home").string()},
                            {"XDG_DATA_HOME", (dir.path() / "home" / "data").string()},
                            {"TMPDIR", (dir.path() / "tmp").string()},
                            {"NO_COLOR", "1"}};
    Clone() {
        fs::create_directories(top / "build");
        fs::create_directory_symlink(HV_BUILD_DIR, top / "build" / "dev");
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "tmp");
    }
    hv::testing::Program::Outcome run(const fs::path& readme, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--readme",   readme.string(), "--in",
                                         top.string(), "--logs",        (dir.path() / "logs").string()};
        args.insert(args.end(), more.begin(), more.end());
        return hv::testing::run(script, args, env, "", top);
    }
};

TEST(ReadmeRecipe, EveryRecipeRunsAsPastedWithinItsDeadline) {
    const std::string readme = slurp(fs::path(HV_SOURCE_DIR) / "README.md");
    ASSERT_NE(readme.find("<!-- release-recipe "), std::string::npos) << "README.md holds no release recipe";
    Clone clone;
    const fs::path moved = clone.dir.path() / "README.md";
    write(moved, ports_moved(readme));
    auto r = clone.run(moved, {"--no-builds"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The release recipe shipped, applied and kept 1.1, then rolled back to what the kiosk ran before.
    EXPECT_NE(r.out.find("== release: done in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("운영자 비밀번호를 정했습니다."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("개발용 열쇠다. 기본 빌드의 런처가 믿는다"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": app 적용됨\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("\n적용 1대, 건너뜀 0대, 그 밖 0대\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(": 운영자가 되돌렸다"), std::string::npos) << r.out << r.err;

    // The services recipe reached the kiosk's home: granted by the stand-in, greeted by it.
    EXPECT_NE(r.out.find("== services: done in "), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("IoT: 기기 인증을 승인했다"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AI: 인사말을 지었다"), std::string::npos) << r.out;
}

// The runner itself: a recipe that serves stays up for the next, and one past its deadline is
// ended with all it started and fails the run; the recipes after it do not run.
TEST(ReadmeRecipe, ARecipePastItsDeadlineIsEndedAndFailsTheRun) {
    Clone clone;
    const fs::path readme = clone.dir.path() / "README.md";
    const std::string up = (clone.dir.path() / "up.pid").string();
    const std::string left = (clone.dir.path() / "left.pid").string();
    write(readme,
          "# Recipes\n\n"
          "<!-- up-recipe 20 serves listening now -->\n```sh\necho $$ > '" +
              up +
              "'; echo 'listening now'; exec sleep 300\n```\n<!-- /up-recipe -->\n\n"
              "<!-- uses-recipe 20 -->\n```sh\nkill -0 \"$(cat '" +
              up +
              "')\"\necho used\n```\n<!-- /uses-recipe -->\n\n"
              "<!-- hangs-recipe 2 -->\n```sh\nsleep 200 &\necho $! > '" +
              left +
              "'\nsleep 100\n```\n<!-- /hangs-recipe -->\n\n"
              "<!-- after-recipe 20 -->\n```sh\necho after\n```\n<!-- /after-recipe -->\n");
    auto listed = clone.run(readme, {"--list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "up: 20 s, serves when it prints \"listening now\"\nuses: 20 s\nhangs: 2 s\nafter: 20 s\n");

    auto r = clone.run(readme);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("== up: serving after "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("used\n== uses: done in "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("== hangs: not done within 2 s"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("after\n"), std::string::npos) << r.out;
    // What the late recipe started went with it, and the serving one ended with the run.
    for (const auto& file : {left, up}) {
        const pid_t pid = std::stoi(slurp(file));
        EXPECT_NE(::kill(pid, 0), 0) << file;
    }
}

}  // namespace
