#pragma once
// A command tree over CLI11: commands and groups of commands, their flags, options and
// positional values, checks run while parsing (defaults included), the rules between arguments,
// the help pages, and the parser's reports, which start with "error:", name arguments by their
// usage forms and end with the command's usage line and a hint to try `--help`. The options of
// the top command stand anywhere; every group gets a `help` command of its own.
//
// Each command is declared with the step that reads its values (`Take`), so a program's command
// is written in one place. A step that asks for a value its command does not declare is a fault
// of the program: it throws, and is never reported as a usage error.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace hv::hvk {

// What the parser printed instead of handing over a record: help or the version on standard
// output with code 0, a report or a help page on standard error with code 2.
struct Printed {
    int code = 0;
    std::string out;
    std::string err;
    friend bool operator==(const Printed&, const Printed&) = default;
};

namespace tree {

// The reason a value is refused, or none.
using Check = std::function<std::optional<std::string>(const std::string&)>;

enum class Form {
    Flag,         // --name
    Option,       // --name VALUE
    Positional,   // VALUE
    Positionals,  // VALUE..., one or more words
};

struct Arg {
    std::string id;
    Form form = Form::Flag;
    std::string value_name;  // shown in help and reports
    std::string help;
    std::optional<std::string> default_text;
    std::optional<std::string> env;
    Check check;
    bool short_y = false;
    bool required = false;
    CLI::Option* option = nullptr;
    std::vector<std::string> words;  // where the parser puts the words of Positionals

    std::string long_name() const;
    // How the reports name the argument: "<KIOSK>", "<KIOSKS>...", "--code <CODE>", "--yes".
    std::string usage() const;
    bool positional() const { return form == Form::Positional || form == Form::Positionals; }
    bool given() const;
};

struct Rule {
    enum Kind { Conflicts, Requires, RequiredUnless } kind;
    std::string a;  // conflicts with, requires, or is required unless `b` is given
    std::string b;
};

class Values;
struct Report;
// Reads the values of the chosen command into the program's record.
using Take = std::function<void(const Values&)>;

struct Node {
    std::string name;
    std::string path;  // "hvk release ship"
    std::string about;
    CLI::App* app = nullptr;
    Node* parent = nullptr;
    std::deque<Arg> args;
    std::vector<Rule> rules;
    std::vector<Node*> subs;  // the help subcommand last
    Take take;                // none for a group
    bool needs_sub = false;
    bool is_help = false;

    const Arg* find(std::string_view id) const;
};

// The values of one command as given, or their defaults.
class Values {
public:
    explicit Values(const Node& node) : node_(node) {}

    bool flag(std::string_view id) const;
    std::optional<std::string> text(std::string_view id) const;
    std::vector<std::string> texts(std::string_view id) const;
    std::string required(std::string_view id) const;

private:
    const Arg& arg(std::string_view id) const;
    const Node& node_;
};

class CommandTree {
public:
    // `name` is the program's, `version` what --version prints after it.
    CommandTree(std::string name, std::string version, std::string about);
    ~CommandTree();
    CommandTree(const CommandTree&) = delete;
    CommandTree& operator=(const CommandTree&) = delete;

    Node& top() { return *top_; }
    const Node& top() const { return *top_; }

    // A command that runs `take` when it is chosen.
    Node& command(Node& parent, std::string name, std::string about, Take take);
    // A command that only holds commands.
    Node& group(Node& parent, std::string name, std::string about);

    Arg& flag(Node& node, std::string id, std::string help, bool short_y = false);
    // The value name is the id in capitals unless given.
    Arg& option(Node& node, std::string id, std::string help, Check check = {},
                std::optional<std::string> default_text = std::nullopt, std::optional<std::string> env = std::nullopt,
                std::optional<std::string> value_name = std::nullopt);
    Arg& positional(Node& node, std::string id, std::string value_name, std::string help, Check check = {},
                    bool required = true);
    Arg& positionals(Node& node, std::string id, std::string value_name, std::string help, Check check = {});

    // Reads `words`, the arguments after the program name, and runs the chosen command's
    // step. Nothing once it ran; what the parser printed instead otherwise.
    std::optional<Printed> parse(const std::vector<std::string>& words);

private:
    Node& node(Node& parent, std::string name, std::string about);
    Arg& add(Node& node, Arg arg);
    void add_help_commands();

    std::string help_text(const Node& node) const;
    std::string usage_line(const Node& node) const;
    std::string render(const Report& report) const;
    Printed error(const Report& report) const;

    std::optional<Report> check_rules(const Node& node) const;
    std::optional<Report> check_defaults(const Node& node) const;
    Printed help_command(const Node& help) const;
    bool top_env_given() const;

    // The chosen chain, top first.
    std::vector<const Node*> chosen() const;

    std::string version_;
    std::unique_ptr<CLI::App> app_;
    std::deque<Node> nodes_;
    Node* top_ = nullptr;
    struct Refusal {
        std::string usage;
        std::string value;
        std::string reason;
    };
    std::optional<Refusal> refusal_;
    bool colour_ = false;
    bool sealed_ = false;
};

}  // namespace tree
}  // namespace hv::hvk
