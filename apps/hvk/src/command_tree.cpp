/*
 * Declares a tree of commands on top of CLI11, reads the words given to the program and either
 * runs the chosen command's step or returns text to print. Declaring fills a Node and its CLI::App
 * side by side: CLI11 does the splitting and matching, while help, usage lines and error reports
 * are written here from the nodes. Nodes and arguments are held by pointer, so both containers
 * must keep their elements in place as they grow. All declarations must come before the first
 * parse, which adds the help commands once and then checks leftovers, rules and defaults before
 * the step runs.
 */
#include "hv/hvk/command_tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/cli.hpp"

namespace hv::hvk::tree {

// A report that ends the parse before the command's step: the message after "error:", the
// optional tip, and the command whose usage line follows.
struct Report {
    const Node* at;
    std::string message;
    std::optional<std::string> tip;
};

namespace {

// Used twice, for the flag handed to CLI11 and for the row help_text writes itself, so the two
// stay the same.
constexpr const char* help_help = "Print help";
constexpr const char* version_help = "Print version";
constexpr const char* help_about = "Print this message or the help of the given subcommand(s)";

// "혹시 'status' 인가요?" for a subcommand of `node` one small slip away from `word`.
std::optional<std::string> nearest_sub(const Node& node, std::string_view word) {
    std::vector<std::string> names;
    for (const Node* s : node.subs) names.push_back(s->name);
    return hv::cli::did_you_mean(word, names);
}

// An empty variable counts as unset, so NO_COLOR="" does not turn colour off.
std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Colour on the parser's reports only for a terminal that wants it.
bool colour_on_stderr() {
    // The order decides: NO_COLOR beats CLICOLOR_FORCE, and a force other than "0" beats
    // everything below it, even when stderr is a file. CLICOLOR_FORCE=0 forces nothing and falls
    // through to the later tests.
    if (env_value("NO_COLOR")) return false;
    if (auto force = env_value("CLICOLOR_FORCE"); force && *force != "0") return true;
    if (auto clicolor = env_value("CLICOLOR"); clicolor && *clicolor == "0") return false;
    if (auto term = env_value("TERM"); term && *term == "dumb") return false;
    return ::isatty(STDERR_FILENO) == 1;
}

// A lone "-" counts as well; the empty word does not.
bool starts_with_dash(const std::string& w) { return !w.empty() && w.front() == '-'; }

bool given(const Arg& a) { return a.given(); }

// A rule names arguments of its own command; any other name is a fault of the declarations.
const Arg& rule_arg(const Node& node, const std::string& id) {
    const Arg* a = node.find(id);
    if (!a) throw std::logic_error("no argument " + id + " in " + node.path);
    return *a;
}

}  // namespace

// ---- arguments and values ----

std::string Arg::long_name() const {
    // Ids use underscores and the command line uses dashes: dry_run becomes --dry-run.
    std::string name = id;
    for (char& c : name)
        if (c == '_') c = '-';
    return "--" + name;
}

// The form shown in error messages. For an id out_dir with the value name DIR, an option gives
// "--out-dir <DIR>", a positional "<DIR>" and a repeated positional "<DIR>...".
std::string Arg::usage() const {
    switch (form) {
        case Form::Flag: return long_name();
        case Form::Option: return long_name() + " <" + value_name + ">";
        case Form::Positional: return "<" + value_name + ">";
        case Form::Positionals: return "<" + value_name + ">...";
    }
    return id;
}

// CLI11 counts a value taken from the environment like a typed one, so this is true for both.
// default_text is not handed to CLI11, so an argument standing on its default is not given.
bool Arg::given() const { return option->count() > 0; }

// Looks only at this command's own arguments and does not climb to the parent; null means the id
// was not declared here.
const Arg* Node::find(std::string_view id) const {
    for (const auto& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

bool Values::flag(std::string_view id) const { return arg(id).given(); }

// The last result wins, then default_text; nullopt means there was neither a value nor a default.
std::optional<std::string> Values::text(std::string_view id) const {
    const Arg& a = arg(id);
    if (a.given() && !a.option->results().empty()) return a.option->results().back();
    return a.default_text;
}

// Unlike text(), this ignores default_text: an argument that was not given yields an empty list.
std::vector<std::string> Values::texts(std::string_view id) const {
    const Arg& a = arg(id);
    return a.given() ? a.option->results() : std::vector<std::string>{};
}

// check_rules has already reported missing required arguments to the user, so a throw here means
// the step asks for a value that its declaration leaves optional.
std::string Values::required(std::string_view id) const {
    auto v = text(id);
    if (!v) throw std::logic_error("the following required argument was not provided: " + std::string(id));
    return *v;
}

// An undeclared id is a programming error and throws, so a misspelt id in a step cannot pass for
// an argument left out.
const Arg& Values::arg(std::string_view id) const {
    const Arg* a = node_.find(id);
    if (!a) throw std::logic_error("no argument " + std::string(id) + " in " + node_.path);
    return *a;
}

// ---- declaring ----

CommandTree::CommandTree(std::string name, std::string version, std::string about)
    : version_(std::move(version)), app_(std::make_unique<CLI::App>(about, name)) {
    // Decided once at construction; later changes to the environment have no effect on render.
    colour_ = colour_on_stderr();
    // The top command is the first node and the only one without a parent, which is what ends the
    // walks up the tree.
    Node& top = nodes_.emplace_back();
    top_ = &top;
    // The CLI::App in the initializer list took copies of name and about, so they may be moved
    // from here on. path is read from top.name because name is empty of use after the move.
    top.name = std::move(name);
    top.path = top.name;
    top.about = std::move(about);
    top.app = app_.get();
    // Makes the top command a group: it gets a help command, and words that name no subcommand are
    // reported as such.
    top.needs_sub = true;
    app_->set_help_flag("-h,--help", help_help);
    // Unknown words then stay in remaining() instead of raising an exception, which lets parse
    // choose the message.
    app_->allow_extras();
    // At least zero, so that a missing subcommand is reported by parse and not by CLI11; at most
    // one, so that chosen() finds a single path down.
    app_->require_subcommand(0, 1);
}

// Destroying the unique_ptr needs the complete CLI::App type, which this source includes.
CommandTree::~CommandTree() = default;

// Common part of command and group. The node and its CLI11 subcommand are made together and must
// stay paired, since chosen() asks the app whether it was parsed and then reads the node.
Node& CommandTree::node(Node& parent, std::string name, std::string about) {
    Node& n = nodes_.emplace_back();
    n.name = name;
    n.path = parent.path + " " + name;
    n.about = std::move(about);
    n.parent = &parent;
    n.app = parent.app->add_subcommand(name, n.about);
    // Options that this command does not know are offered to its parent, so a top option may also
    // stand after the subcommand.
    n.app->fallthrough();
    n.app->allow_extras();
    n.app->set_help_flag("-h,--help", help_help);
    // Order of declaration is the order of the rows under "Commands:" in the help.
    parent.subs.push_back(&n);
    return n;
}

// The step is kept for parse, which throws logic_error if the chosen command has an empty one.
Node& CommandTree::command(Node& parent, std::string name, std::string about, Take take) {
    Node& n = node(parent, std::move(name), std::move(about));
    n.take = std::move(take);
    return n;
}

Node& CommandTree::group(Node& parent, std::string name, std::string about) {
    Node& n = node(parent, std::move(name), std::move(about));
    n.needs_sub = true;
    n.app->require_subcommand(0, 1);
    return n;
}

// Stores the argument in the node first and only then registers it with CLI11, because the option
// binds to, and the check points at, the stored copy rather than the parameter.
Arg& CommandTree::add(Node& node, Arg arg) {
    Arg& a = node.args.emplace_back(std::move(arg));
    std::string names;
    switch (a.form) {
        case Form::Flag:
            names = a.short_y ? "-y," + a.long_name() : a.long_name();
            // A repeated flag raises ArgumentMismatch, which parse turns into "cannot be used
            // multiple times".
            a.option = node.app->add_flag(names, a.help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            break;
        case Form::Option:
            a.option = node.app->add_option(a.long_name(), a.help)->type_name(a.value_name)->expected(1);
            break;
        // A name without dashes makes a CLI11 positional. It is registered under value_name, not
        // id, so parse compares value_name as well when it looks up the argument of an error.
        case Form::Positional: a.option = node.app->add_option(a.value_name, a.help)->expected(1); break;
        // Binding to a vector is what lets CLI11 take any number of words; texts() still reads
        // them from the option's results.
        case Form::Positionals: a.option = node.app->add_option(a.value_name, a.words, a.help); break;
    }
    if (a.env) a.option->envname(*a.env);
    if (a.check) {
        // The validator runs during parse, long after this call, so it keeps a pointer to the
        // stored argument. Moving that Arg elsewhere would leave the pointer dangling.
        Arg* held = &a;
        a.option->check(CLI::Validator(
            [this, held](std::string& value) -> std::string {
                if (auto reason = held->check(value)) {
                    // Remembers the argument, value and reason apart, so parse can word its own
                    // message instead of showing CLI11's text. CLI11 takes a non-empty string as a
                    // refusal and an empty one as accepted.
                    refusal_ = Refusal{held->usage(), value, *reason};
                    return *reason;
                }
                return {};
            },
            "", held->id));
    }
    return a;
}

Arg& CommandTree::flag(Node& node, std::string id, std::string help, bool short_y) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Flag;
    a.help = std::move(help);
    a.short_y = short_y;
    return add(node, std::move(a));
}

Arg& CommandTree::option(Node& node, std::string id, std::string help, Check check,
                         std::optional<std::string> default_text, std::optional<std::string> env,
                         std::optional<std::string> value_name) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Option;
    // Without a value name the id in capitals is used, underscores kept: log_dir shows as LOG_DIR.
    if (value_name) {
        a.value_name = std::move(*value_name);
    } else {
        a.value_name = a.id;
        // toupper is undefined for negative values, which a plain char can hold; hence the cast to
        // unsigned char.
        for (char& c : a.value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    a.help = std::move(help);
    a.check = std::move(check);
    a.default_text = std::move(default_text);
    a.env = std::move(env);
    return add(node, std::move(a));
}

Arg& CommandTree::positional(Node& node, std::string id, std::string value_name, std::string help, Check check,
                             bool required) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Positional;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.check = std::move(check);
    a.required = required;
    return add(node, std::move(a));
}

Arg& CommandTree::positionals(Node& node, std::string id, std::string value_name, std::string help, Check check) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Positionals;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.check = std::move(check);
    return add(node, std::move(a));
}

// Each group's `help` comes last among its commands, so it is added once all are declared.
void CommandTree::add_help_commands() {
    // parse calls this each time; the flag keeps a second call from adding the help commands
    // again.
    if (sealed_) return;
    sealed_ = true;
    // Collected first, since node() appends to nodes_ and must not do so while the loop walks over
    // it.
    std::vector<Node*> groups;
    for (Node& n : nodes_)
        if (n.needs_sub) groups.push_back(&n);
    for (Node* g : groups) {
        Node& help = node(*g, "help", help_about);
        help.is_help = true;
        // The words are optional: with none, help_command shows the help of the group itself.
        positionals(help, "command", "COMMAND", "Print help for the subcommand(s)").required = false;
    }
}

// ---- help ----

namespace {

struct HelpRow {
    std::string left;
    std::string right;
};

// Lines up the right column two spaces after the longest left text. With "status" and "help" the
// width is 6, so "help" is followed by 6 - 4 + 2 = 4 spaces. Widths are byte counts, so the left
// texts need to be ASCII to line up.
std::string rows_text(const std::vector<HelpRow>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    std::string out;
    for (const auto& r : rows) {
        out += "  " + r.left;
        // A row without a right text ends at its left text, with no trailing spaces.
        if (!r.right.empty()) out += std::string(width - r.left.size() + 2, ' ') + r.right;
        out += '\n';
    }
    return out;
}

// Appends the variable's name and the default in brackets, as in "Lines to show [env: LINES]
// [default: 50]"; the variable's current value is not shown.
std::string arg_help(const Arg& a) {
    std::string text = a.help;
    if (a.env) text += " [env: " + *a.env + "]";
    if (a.default_text) text += " [default: " + *a.default_text + "]";
    return text;
}

std::string option_left(const Arg& a) {
    // Both choices are four characters wide, so long names line up with and without -y.
    std::string left = a.short_y ? "-y, " : "    ";
    left += a.long_name();
    if (a.form == Form::Option) left += " <" + a.value_name + ">";
    return left;
}

}  // namespace

std::string CommandTree::usage_line(const Node& node) const {
    std::string line = node.path;
    bool any_option = false;
    // Parents count too, because their options are accepted after this command. The built-in -h is
    // not in args and does not by itself bring up [OPTIONS].
    for (const Node* n = &node; n; n = n->parent)
        for (const auto& a : n->args)
            if (!a.positional()) any_option = true;
    if (any_option) line += " [OPTIONS]";
    for (const auto& a : node.args) {
        if (!a.positional()) continue;
        // A positional that a RequiredUnless rule asks for is shown as <NAME> although its own
        // required flag is false.
        bool required = a.required;
        for (const auto& r : node.rules)
            if (r.kind == Rule::RequiredUnless && r.a == a.id) required = true;
        std::string form = "<" + a.value_name + ">";
        if (!required) form = "[" + a.value_name + "]";
        if (a.form == Form::Positionals) form += "...";
        line += " " + form;
    }
    // Shown for any command with subcommands, which after add_help_commands includes each group
    // through its help.
    if (!node.subs.empty()) line += " <COMMAND>";
    return line;
}

// The parts come in a fixed order: about, usage, commands, arguments, options. Commands and
// arguments are left out when empty; options never are, as -h is added to every command.
std::string CommandTree::help_text(const Node& node) const {
    std::string out = node.about + "\n\nUsage: " + usage_line(node) + "\n";
    if (!node.subs.empty()) {
        std::vector<HelpRow> rows;
        for (const Node* s : node.subs) rows.push_back({s->name, s->about});
        out += "\nCommands:\n" + rows_text(rows);
    }
    std::vector<HelpRow> positional_rows;
    std::vector<HelpRow> option_rows;
    for (const auto& a : node.args) {
        if (a.positional())
            positional_rows.push_back({(a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]") +
                                           (a.form == Form::Positionals ? "..." : ""),
                                       arg_help(a)});
        else
            option_rows.push_back({option_left(a), arg_help(a)});
    }
    // The global options show on every command they may follow.
    if (&node != top_)
        for (const auto& a : top_->args) option_rows.push_back({option_left(a), arg_help(a)});
    // -h and -V are not in args, so their rows are written by hand. -V appears for the top command
    // only, matching where parse accepts it.
    option_rows.push_back({"-h, --help", help_help});
    if (&node == top_) option_rows.push_back({"-V, --version", version_help});
    if (!positional_rows.empty()) out += "\nArguments:\n" + rows_text(positional_rows);
    out += "\nOptions:\n" + rows_text(option_rows);
    return out;
}

// Layout is the error line, an optional tip, the usage of the command in the report and a pointer
// to --help. Colour codes wrap only the words "error:" and "tip:", so the text is the same without
// them.
std::string CommandTree::render(const Report& report) const {
    const std::string error = colour_ ? "\x1b[1m\x1b[31merror:\x1b[0m" : "error:";
    std::string out = error + " " + report.message + "\n";
    if (report.tip) out += "\n  " + std::string(colour_ ? "\x1b[32mtip:\x1b[0m" : "tip:") + " " + *report.tip + "\n";
    out += "\nUsage: " + usage_line(*report.at) + "\n\nFor more information, try '--help'.\n";
    return out;
}

// Walks down from the group that owns this help command, one subcommand for each word, and shows
// the help of the last one reached. A word that matches nothing is reported at the level reached
// so far, with suggestions from that level. It relies on the positional that add_help_commands
// declares first.
Printed CommandTree::help_command(const Node& help) const {
    const Node* at = help.parent;
    for (const auto& word : help.args.front().option->results()) {
        const Node* next = nullptr;
        for (const Node* s : at->subs)
            if (s->name == word) next = s;
        if (!next) return error(Report{at, fmt::format("unrecognized subcommand '{}'", word), nearest_sub(*at, word)});
        at = next;
    }
    return Printed{0, help_text(*at), ""};
}

// ---- after the words are read ----

std::vector<const Node*> CommandTree::chosen() const {
    // Starts at the top command and follows the parsed subcommand at each level, so the chain is
    // never empty and its last element is the chosen command. parse also uses it after an
    // exception, to name the command where reading stopped.
    std::vector<const Node*> chain{top_};
    for (;;) {
        const Node* next = nullptr;
        for (const Node* s : chain.back()->subs)
            if (s->app->parsed()) next = s;
        if (!next) return chain;
        chain.push_back(next);
    }
}

std::optional<Report> CommandTree::check_rules(const Node& node) const {
    // Conflicts are looked at before anything missing, and the first one found is the only one
    // reported.
    for (const Rule& r : node.rules) {
        if (r.kind != Rule::Conflicts) continue;
        const Arg& a = rule_arg(node, r.a);
        const Arg& b = rule_arg(node, r.b);
        if (given(a) && given(b))
            return Report{&node, fmt::format("the argument '{}' cannot be used with '{}'", a.usage(), b.usage()),
                          std::nullopt};
    }
    std::vector<std::string> missing;
    for (const Rule& r : node.rules) {
        const Arg& a = rule_arg(node, r.a);
        const Arg& b = rule_arg(node, r.b);
        // Requires reads "a needs b" and so lists b; RequiredUnless reads "a is needed unless b is
        // there" and lists a.
        if (r.kind == Rule::Requires && given(a) && !given(b)) missing.push_back(b.usage());
        if (r.kind == Rule::RequiredUnless && !given(a) && !given(b)) missing.push_back(a.usage());
    }
    for (const auto& a : node.args)
        if (a.required && !given(a)) missing.push_back(a.usage());
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    // One argument can be missing for several reasons, such as two rules that both require it; it
    // is listed once, in the order first found.
    std::vector<std::string> seen;
    for (const auto& m : missing) {
        if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
        seen.push_back(m);
        message += "\n  " + m;
    }
    return Report{&node, message, std::nullopt};
}

// Defaults pass the same checks as typed values.
std::optional<Report> CommandTree::check_defaults(const Node& node) const {
    for (const auto& a : node.args) {
        // Given values were already checked by the validator during CLI11's parse; only a default
        // still in use needs the check here.
        if (given(a) || !a.default_text || !a.check) continue;
        if (auto reason = a.check(*a.default_text))
            return Report{&node, fmt::format("invalid value '{}' for '{}': {}", *a.default_text, a.usage(), *reason),
                          std::nullopt};
    }
    return std::nullopt;
}

Printed CommandTree::error(const Report& report) const { return Printed{2, "", render(report)}; }

// Whether a value of the top command comes from the environment.
bool CommandTree::top_env_given() const {
    for (const auto& a : top_->args)
        if (a.env && env_value(*a.env)) return true;
    return false;
}

// ---- parsing ----

std::optional<Printed> CommandTree::parse(const std::vector<std::string>& words) {
    // Must come before CLI11 reads the words and before any help text is written, or the help
    // commands would be unknown to both.
    add_help_commands();
    const bool env_given = top_env_given();
    // With a top value set through the environment the user did supply something, so the parse
    // goes on and ends in the "requires a subcommand" report instead of plain help.
    if (words.empty() && !env_given) return Printed{2, "", help_text(*top_)};

    // -V and --version belong to the top command only: seen before the subcommand they print
    // the version; after it they are that subcommand's business (its own option or an error).
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const Arg* top_arg = nullptr;
        for (const auto& a : top_->args)
            if (!a.positional() &&
                (w == a.long_name() || (a.form == Form::Option && w.starts_with(a.long_name() + "="))))
                top_arg = &a;
        if (top_arg) {
            // Steps over the option's value as well. For a top option --name, the words "--name x
            // -V" skip two words and then find -V, while "--name=x" is one word and skips only
            // itself.
            if (top_arg->form == Form::Option && w == top_arg->long_name()) ++i;
            continue;
        }
        if (w == "-V" || w == "--version") return Printed{0, fmt::format("{} {}\n", top_->name, version_), ""};
        // The first word that is neither a top option nor a version request ends the search and
        // leaves the rest to CLI11.
        break;
    }

    // CLI11's vector overload takes words from the back, so they must be handed over in reverse.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        // All handlers below catch types derived from CLI::ParseError, so the general one has to
        // stay last.
        app_->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return Printed{0, help_text(*chosen().back()), ""};
    } catch (const CLI::ValidationError& e) {
        const Node* at = chosen().back();
        if (refusal_)
            return error(Report{
                at, fmt::format("invalid value '{}' for '{}': {}", refusal_->value, refusal_->usage, refusal_->reason),
                std::nullopt});
        return error(Report{at, e.what(), std::nullopt});
    } catch (const CLI::ArgumentMismatch& e) {
        const Node* at = chosen().back();
        std::string what = e.what();
        // CLI11's message starts with the option's name and a colon; that name is looked up from
        // the chosen command upwards, since the option may belong to a parent. If nothing matches,
        // CLI11's own text is shown.
        std::string name = what.substr(0, what.find(':'));
        for (const Node* n = at; n; n = n->parent)
            for (const auto& a : n->args)
                if (a.option->get_name() == name || a.long_name() == name || a.value_name == name)
                    return error(Report{at, fmt::format("the argument '{}' cannot be used multiple times", a.usage()),
                                        std::nullopt});
        return error(Report{at, what, std::nullopt});
    } catch (const CLI::ParseError& e) {
        return error(Report{chosen().back(), e.what(), std::nullopt});
    }

    const auto chain = chosen();
    const Node& leaf = *chain.back();

    // Words nobody took: an unknown option, a word too many, an unknown subcommand.
    for (const Node* n : chain) {
        // An unmatched word can be recorded at a parent, because fallthrough passes it up, so each
        // command of the chain is asked. Only the first leftover word is reported.
        auto extra = n->app->remaining();
        if (extra.empty()) continue;
        const std::string& w = extra.front();
        // Tested before the group case, so an unknown option given to a group is not reported as
        // an unknown subcommand.
        if (starts_with_dash(w))
            return error(Report{&leaf, fmt::format("unexpected argument '{}' found", w),
                                fmt::format("to pass '{}' as a value, use '-- {}'", w, w)});
        if (leaf.needs_sub)
            return error(Report{&leaf, fmt::format("unrecognized subcommand '{}'", w), nearest_sub(leaf, w)});
        return error(Report{&leaf, fmt::format("unexpected argument '{}' found", w), std::nullopt});
    }

    // Has to come before the step is looked up, as help commands are declared without one.
    if (leaf.is_help) return help_command(leaf);

    if (leaf.needs_sub) {
        // A group and nothing after it (`hvk release`) shows the group's help.
        const bool nothing_after = !words.empty() && words.back() == leaf.name;
        if (&leaf != top_ && nothing_after && !env_given) return Printed{2, "", help_text(leaf)};
        std::string names;
        for (const Node* s : leaf.subs) names += (names.empty() ? "" : ", ") + s->name;
        return error(Report{
            &leaf,
            fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", leaf.path, names),
            std::nullopt});
    }

    // Rules are checked for the chosen command alone, defaults for the whole chain, since the top
    // command's options can have defaults too.
    if (auto r = check_rules(leaf)) return error(*r);
    for (const Node* n : chain)
        if (auto r = check_defaults(*n)) return error(*r);

    // The step of the chosen command. Whatever it throws (the declarations and the step
    // disagree) is a fault of the program, not of the words given, and goes on as it is.
    if (!leaf.take) throw std::logic_error("the command '" + leaf.path + "' has no step");
    // Values looks up ids in the chosen command only, so a step cannot read a parent's options
    // through it.
    leaf.take(Values(leaf));
    return std::nullopt;
}

}  // namespace hv::hvk::tree
