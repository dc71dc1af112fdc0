/*
 * Gives a CLI11 parser Korean help and turns its failures into Korean messages. parse hands a
 * ParseError to the app's exit, which calls the hook that korean installed and so reaches
 * error_text. There the exception's class picks a wording function, which cuts names and values
 * out of the parser's English sentence. A wording function that does not recognise the sentence
 * returns an empty string, and error_text then falls back on the parser's own text.
 */
#include "hv/cli.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/text.hpp"

namespace hv::cli {
namespace {

// The parser's own error texts are English sentences built around the names involved; the
// pieces below take those names back out, for the one version of the parser we build with.
struct Split {
    std::string name;
    std::string rest;
};
// Splits at the first ": ", so "--port: 1 required INT missing" gives the name "--port" and the
// rest after it.
std::optional<Split> split_name(std::string_view what) {
    auto colon = what.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    return Split{std::string(what.substr(0, colon)), std::string(what.substr(colon + 2))};
}

// "<before><number><after>", giving the number.
std::optional<std::string> between(std::string_view s, std::string_view before, std::string_view after) {
    if (!s.starts_with(before)) return std::nullopt;
    s.remove_prefix(before.size());
    auto end = s.find(after);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(0, end));
}

// Depth first, the app itself before its subcommands. The filter that accepts everything matters:
// without a filter CLI11 lists only the subcommands seen on the command line.
const CLI::App* find_app(const CLI::App& app, std::string_view name) {
    if (app.get_name() == name) return &app;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (auto* found = find_app(*sub, name)) return found;
    return nullptr;
}

// Nameless entries, such as CLI11's option groups, and disabled commands are left out, so a
// suggestion does not name something that cannot be typed.
std::vector<std::string> subcommand_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (!sub->get_name().empty() && !sub->get_disabled()) names.push_back(sub->get_name());
    return names;
}

// Words nobody took, at the command that refused them.
std::string extras_text(const CLI::App& top, const CLI::Error& e) {
    const CLI::App* at = find_app(top, e.get_name());
    if (!at) return {};
    // Without recursion, so these are the words left at this command and not those left at its
    // subcommands.
    auto words = at->remaining(false);
    if (words.empty()) return {};
    const std::string& word = words.front();
    // A lone "-" is treated as an argument, not as an option.
    if (word.size() > 1 && word.front() == '-') return fmt::format("모르는 옵션이다: {}\n", quoted_form(word));
    auto subs = subcommand_names(*at);
    // The command has subcommands and none was chosen, so the word is taken for a mistyped one.
    // Once a subcommand has been parsed, the same word is just an argument too many.
    if (!subs.empty() && at->get_subcommands().empty()) return unknown_subcommand_text(word, subs);
    return fmt::format("받지 않는 인자다: {}\n", quoted_form(word));
}

std::string mismatch_text(std::string_view what) {
    auto s = split_name(what);
    if (!s) return {};
    if (s->rest.ends_with(" missing") && s->rest.find(" required ") != std::string::npos)
        return fmt::format("{}: 값을 줘야 한다\n", s->name);
    // From "--port: At Most 1 required but received 2" this takes "1", which gets a wording of its
    // own below.
    if (auto most = between(s->rest, "At Most ", " required but received ")) {
        if (*most == "1") return fmt::format("{}: 한 번만 줄 수 있다\n", s->name);
        return fmt::format("{}: {}번까지만 줄 수 있다\n", s->name, *most);
    }
    if (auto least = between(s->rest, "At least ", " required but received "))
        return fmt::format("{}: 값을 {}개 넘게 줘야 한다\n", s->name, *least);
    return {};
}

std::string conversion_text(std::string_view what) {
    if (auto rest = between(what, "Could not convert: ", " = ")) {
        // Everything after the first " = " is the value, so a value that holds " = " itself stays
        // whole.
        std::string_view value = what.substr(what.find(" = ") + 3);
        return fmt::format("{}: 값을 읽지 못했다: {}\n", *rest, quoted_form(value));
    }
    if (what.ends_with(": too many inputs for a flag"))
        return fmt::format("{}: 값을 받지 않는 플래그다\n", what.substr(0, what.find(": ")));
    if (what.ends_with(": Should be true/false or a number"))
        return fmt::format("{}: true 나 false 여야 한다\n", what.substr(0, what.find(": ")));
    return {};
}

std::string required_text(std::string_view what) {
    if (what == "A subcommand is required") return "하위 명령을 줘야 한다\n";
    // 12 is the length of " is required", leaving the option's name.
    if (what.ends_with(" is required")) return fmt::format("{}: 꼭 줘야 한다\n", what.substr(0, what.size() - 12));
    return {};
}

// The joint is the English phrase between two option names: "--a requires --b" with " requires "
// gives "--a" and "--b", which are put back together around the Korean meaning.
std::string pair_text(std::string_view what, std::string_view joint, std::string_view meaning) {
    auto at = what.find(joint);
    if (at == std::string_view::npos) return {};
    return fmt::format("{}: {} {}\n", what.substr(0, at), what.substr(at + joint.size()), meaning);
}

// These exception classes are siblings under ParseError, so the order of the casts does not decide
// the result.
std::string message(const CLI::App& top, const CLI::Error& e) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) return extras_text(top, e);
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) return mismatch_text(what);
    if (dynamic_cast<const CLI::ConversionError*>(&e)) return conversion_text(what);
    if (dynamic_cast<const CLI::RequiredError*>(&e)) return required_text(what);
    if (dynamic_cast<const CLI::RequiresError*>(&e)) return pair_text(what, " requires ", "와 함께 줘야 한다");
    if (dynamic_cast<const CLI::ExcludesError*>(&e)) return pair_text(what, " excludes ", "와 함께 줄 수 없다");
    // A value check's own reason: ours are Korean already.
    if (dynamic_cast<const CLI::ValidationError*>(&e)) return what + "\n";
    return {};
}

// The options' heading in Korean, also for the help flag a subcommand makes for itself before it
// takes its parent's option defaults.
class Formatter : public CLI::Formatter {
public:
    std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
        return CLI::Formatter::make_group(group == "Options" ? "옵션" : std::move(group), is_positional,
                                          std::move(opts));
    }
};

}  // namespace

// CLI11 copies the formatter, the group heading and the failure hook into a subcommand when it is
// created, so call this before adding subcommands.
void korean(CLI::App& app, std::string version) {
    auto formatter = std::make_shared<Formatter>();
    formatter->label("Positionals", "인자");
    formatter->label("Env", "환경 변수");
    formatter->label("REQUIRED", "(필수)");
    formatter->label("Needs", "함께 줄 것");
    formatter->label("Excludes", "함께 못 줄 것");
    app.formatter(formatter);
    app.group("하위 명령");
    app.set_help_flag("-h,--help", "도움말을 보여준다");
    app.set_version_flag("-V,--version", std::move(version), "버전을 보여준다");
    // CLI11 passes the app whose exit was called, not the command that failed, which is why
    // extras_text has to search downwards by name.
    app.failure_message([](const CLI::App* at, const CLI::Error& e) { return error_text(*at, e); });
}

// An empty result means the command line was accepted and the program goes on. A value is the
// status to end with, and exit has already printed the help, version or error text by then.
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        // Help and version end well; every other failure is a usage error.
        return app.exit(e) == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
    }
}

std::string error_text(const CLI::App& app, const CLI::Error& e) {
    std::string text = message(app, e);
    // A report this version of the parser words otherwise still goes out, as it is.
    if (text.empty()) text = std::string(e.what()) + "\n";
    return text + std::string(help_hint) + "\n";
}

std::string unknown_subcommand_text(std::string_view word, const std::vector<std::string>& subcommands) {
    std::string text = fmt::format("모르는 하위 명령이다: {}\n", quoted_form(word));
    if (auto near = did_you_mean(word, subcommands)) text += *near + "\n";
    return text;
}

// A candidate equal to the word is skipped, and of equally near ones the first in the list wins.
// Nothing is returned when all lie beyond the limit.
std::optional<std::string> nearest_word(std::string_view word, const std::vector<std::string>& candidates) {
    // Optimal string alignment distance over three rows.
    auto distance = [](std::string_view a, std::string_view b) {
        // The rows belong to the prefixes of a with i - 2, i - 1 and i characters. row starts as
        // the distance from an empty prefix, which is j insertions.
        std::vector<std::size_t> before(b.size() + 1), row(b.size() + 1), next(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            next[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + cost});
                // Two neighbours swapped count as one edit: "stauts" is 1 away from "status",
                // where plain substitutions would make it 2. This step is what needs the row
                // before the last.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    next[j] = std::min(next[j], before[j - 2] + 1);
            }
            // The stale contents of next do no harm, since the coming round writes each of its
            // entries before reading it.
            before = row;
            row = next;
        }
        return row[b.size()];
    };
    // A third of the word may differ, but at least one edit is allowed: 6 bytes give 2, 2 bytes
    // give 1. Lengths are counted in bytes, not characters.
    const std::size_t most = std::max<std::size_t>(1, word.size() / 3);
    std::optional<std::string> best;
    std::size_t best_distance = most + 1;
    for (const auto& c : candidates) {
        if (c == word) continue;
        const std::size_t d = distance(word, c);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

std::optional<std::string> did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
    auto near = nearest_word(word, candidates);
    if (!near) return std::nullopt;
    return fmt::format("혹시 '{}' 인가요?", *near);
}

}  // namespace hv::cli
