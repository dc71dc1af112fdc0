// The parser's reports as the programs print them: each kind the parser throws, in Korean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "hv/cli.hpp"

namespace {

// A parser with one of each kind of argument the programs declare.
struct Parser {
    // The options bind by reference to the fields below, so a parse writes straight into them and
    // they have to live as long as `app`.
    CLI::App app{"about", "prog"};
    std::string root;
    int count = 0;
    bool a = false, b = false, c = false;
    CLI::App* status = nullptr;
    std::string pipe;

    Parser() {
        hv::cli::korean(app, "prog 0.1.0");
        app.add_option("--root", root, "뿌리")->type_name("ROOT");
        app.add_option("--count", count, "개수");
        // A CLI11 flag otherwise takes the last of repeated uses; Throw is what makes "--a --a" an
        // error.
        auto* fa = app.add_flag("--a", a, "가")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        auto* fb = app.add_flag("--b", b, "나");
        auto* fc = app.add_flag("--c", c, "다");
        // CLI11 records an exclusion on both options, so "--a --b" can be reported under --a
        // although it is declared on --b.
        fb->excludes(fa);
        // One-way: --c without --a fails, --a alone parses.
        fc->needs(fa);
        status = app.add_subcommand("status", "상태");
        // Required only once `status` is given, so the other cases don't trip over it.
        status->add_option("--pipe", pipe, "관")->required();
        app.add_subcommand("check", "검사");
        app.require_subcommand(0, 1);
    }

    // The lines printed for `words`, or "" when they parse.
    std::string report(std::vector<std::string> words) {
        // The pointers borrow from `words`, which outlives the parse; the first entry stands for
        // the program name, which the parser skips.
        std::vector<const char*> argv{"prog"};
        for (const auto& w : words) argv.push_back(w.c_str());
        try {
            app.parse(static_cast<int>(argv.size()), argv.data());
        } catch (const CLI::ParseError& e) {
            return hv::cli::error_text(app, e);
        }
        // No expected text is empty, so a case that parses by mistake fails its comparison.
        return "";
    }
};

std::string lines(const std::string& first) { return first + "\n도움말은 --help 로 봅니다.\n"; }

TEST(Cli, EveryKindOfReportIsAKoreanLineAndTheHint) {
    struct Case {
        std::vector<std::string> words;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"--nope"}, lines("모르는 옵션이다: \"--nope\"")},
        {{"-x"}, lines("모르는 옵션이다: \"-x\"")},
        {{"stauts"}, lines("모르는 하위 명령이다: \"stauts\"\n혹시 'status' 인가요?")},
        {{"zzz"}, lines("모르는 하위 명령이다: \"zzz\"")},
        {{"check", "more"}, lines("받지 않는 인자다: \"more\"")},
        {{"--root"}, lines("--root: 값을 줘야 한다")},
        {{"--count", "many"}, lines("--count: 값을 읽지 못했다: \"many\"")},
        {{"--a", "--a"}, lines("--a: 한 번만 줄 수 있다")},
        {{"--a", "--b"}, lines("--a: --b 와 함께 줄 수 없다")},
        {{"--c"}, lines("--c: --a 와 함께 줘야 한다")},
        {{"status"}, lines("--pipe: 꼭 줘야 한다")},
    };
    for (const auto& c : cases) {
        // A fresh parser for each case, so that no value bound by an earlier one carries over.
        Parser p;
        EXPECT_EQ(p.report(c.words), c.text) << c.words.front();
    }
}

TEST(Cli, TheNearestWordIsAtMostAThirdOfTheWordAway) {
    const std::vector<std::string> subs{"status", "set-password", "check", "restore"};
    // Two letters are swapped, which is two substitutions in six letters: exactly a third.
    EXPECT_EQ(hv::cli::nearest_word("stauts", subs), "status");
    EXPECT_EQ(hv::cli::nearest_word("chek", subs), "check");
    EXPECT_EQ(hv::cli::nearest_word("set-pasword", subs), "set-password");
    // An exact match yields no suggestion.
    EXPECT_EQ(hv::cli::nearest_word("status", subs), std::nullopt);
    EXPECT_EQ(hv::cli::nearest_word("xyz", subs), std::nullopt);
    EXPECT_EQ(hv::cli::did_you_mean("restroe", subs), "혹시 'restore' 인가요?");
}

}  // namespace
