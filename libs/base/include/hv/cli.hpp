#pragma once
// The command-line parser of every program, in one language: Korean help headings and flag
// texts, Korean error lines with a hint to --help, and the nearest subcommand for a slip.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace hv::cli {

// Makes `app` speak Korean: the help and version flags (`version` is what --version prints),
// the help headings, and the error lines. Call it right after making the parser, before any
// option or subcommand is declared: those take their group and texts from it.
void korean(CLI::App& app, std::string version);

// Parses the process's words. Nothing when the program goes on; otherwise the exit code once
// the parser has printed: 0 after help or version (standard output), 2 after an error line
// (standard error).
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv);

// The lines printed for a parse error of `app` (the top command), each ending in "\n".
std::string error_text(const CLI::App& app, const CLI::Error& e);

// The lines for a word that names none of `subcommands`, with the nearest one when close.
std::string unknown_subcommand_text(std::string_view word, const std::vector<std::string>& subcommands);

// The hint line that ends every error.
inline constexpr std::string_view help_hint = "도움말은 --help 로 봅니다.";

// The candidate closest to a mistyped `word` by edit distance (insertions, deletions,
// substitutions and swaps of neighbours, by byte), when it is close enough to be what was meant:
// at most a third of the word's length, and never the word itself. The first of equals wins.
std::optional<std::string> nearest_word(std::string_view word, const std::vector<std::string>& candidates);
// "혹시 'status' 인가요?" for the nearest of `candidates`, or nothing.
std::optional<std::string> did_you_mean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace hv::cli
