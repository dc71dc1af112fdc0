// The README's release recipe, run by bash as it stands: the real server, a real launcher with
// the stand-in application, hvk and the packing tool, in a fresh folder. Only the port is
// changed, so that runs beside each other do not meet; the build folder the recipe names is
// this build, placed where the recipe looks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shell block between the recipe's markers, or empty when the README has none.
std::string recipe_block(const std::string& readme) {
    const std::string open = "<!-- release-recipe -->\n```sh\n";
    const std::string close = "```\n<!-- /release-recipe -->";
    const auto from = readme.find(open);
    const auto to = readme.find(close);
    if (from == std::string::npos || to == std::string::npos || to < from) return {};
    return readme.substr(from + open.size(), to - from - open.size());
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

TEST(ReadmeRecipe, ShipsAReleaseToTheDevChannelAndRollsItBack) {
    const std::string block = recipe_block(slurp(fs::path(HV_SOURCE_DIR) / "README.md"));
    ASSERT_FALSE(block.empty()) << "README.md holds no release recipe";
    ASSERT_NE(block.find("8787"), std::string::npos);
    const std::string port = std::to_string(hv::testing::free_port());

    hv::testing::TempDir dir;
    const fs::path clone = dir.path() / "clone";
    fs::create_directories(clone / "build");
    fs::create_directory_symlink(HV_BUILD_DIR, clone / "build" / "dev");
    fs::create_directories(dir.path() / "tmp");
    // Whatever the recipe leaves running ends with it, also when a step fails.
    const std::string script =
        "trap 'kill $(jobs -p) 2>/dev/null' EXIT INT TERM\nset -e\n" + replaced(block, "8787", port);
    const hv::testing::Env env = {{"HOME", (dir.path() / "home").string()},
                                  {"XDG_DATA_HOME", (dir.path() / "home" / "data").string()},
                                  {"TMPDIR", (dir.path() / "tmp").string()},
                                  {"NO_COLOR", "1"}};
    auto r = hv::testing::run("/bin/bash", {"-c", script}, env, "", clone);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // Shipped, applied and kept; then rolled back to the application it ran before.
    EXPECT_NE(r.out.find("운영자 비밀번호를 정했습니다."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("개발용 열쇠다. 기본 빌드의 런처가 믿는다"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": app 적용됨\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("\n적용 1대, 건너뜀 0대, 그 밖 0대\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(": 운영자가 되돌렸다"), std::string::npos) << r.out << r.err;
}

}  // namespace
