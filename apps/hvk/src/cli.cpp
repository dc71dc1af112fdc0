#include "hv/hvk/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/cli.hpp"
#include "hv/hvk/span.hpp"
#include "hv/proto/identity.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

// ---- help and about texts ----

constexpr const char* top_about = "Halvora 키오스크 운영 도구";
constexpr const char* server_help = "컨트롤 서버 주소";
constexpr const char* json_help =
    "사람이 읽는 표 대신 JSON 으로 낸다(status, pending, logs, audit, diagnose, media, music, video, iot-api, "
    "move-server, release status, release ship, release media). 다른 프로그램이나 AI 도구가 읽을 때 쓴다. 시각은 "
    "1970년부터의 밀리초다";
constexpr const char* help_help = "Print help";
constexpr const char* version_help = "Print version";
constexpr const char* help_about = "Print this message or the help of the given subcommand(s)";
constexpr const char* kiosk_help = "기기 ID. 예: KSK-7QF2K3M9";
constexpr const char* span_example = "예: 90s, 30m, 2h, 1d";

// ---- the declarations ----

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

    std::string long_name() const {
        std::string name = id;
        for (char& c : name)
            if (c == '_') c = '-';
        return "--" + name;
    }
    // How the reports name the argument: "<KIOSK>", "<KIOSKS>...", "--code <CODE>", "--yes".
    std::string usage() const {
        switch (form) {
            case Form::Flag: return long_name();
            case Form::Option: return long_name() + " <" + value_name + ">";
            case Form::Positional: return "<" + value_name + ">";
            case Form::Positionals: return "<" + value_name + ">...";
        }
        return id;
    }
    bool positional() const { return form == Form::Positional || form == Form::Positionals; }
};

struct Rule {
    enum Kind { Conflicts, Requires, RequiredUnless } kind;
    std::string a;  // conflicts with, requires, or is required unless `b` is given
    std::string b;
};

struct Node {
    std::string name;
    std::string path;  // "hvk release ship"
    std::string about;
    CLI::App* app = nullptr;
    Node* parent = nullptr;
    std::deque<Arg> args;
    std::vector<Rule> rules;
    std::vector<Node*> subs;  // the help subcommand last
    bool needs_sub = false;
    bool is_help = false;

    Arg& arg(std::string_view id) {
        for (auto& a : args)
            if (a.id == id) return a;
        throw std::logic_error("no argument " + std::string(id) + " in " + path);
    }
    const Arg* find(std::string_view id) const {
        for (const auto& a : args)
            if (a.id == id) return &a;
        return nullptr;
    }
};

// A value refused by its check, as the validator saw it.
struct Refusal {
    std::string usage;
    std::string value;
    std::string reason;
};

// A report that ends the parse before extraction: the message after "error:", the optional
// tip, and the command whose usage line follows.
struct Report {
    const Node* at;
    std::string message;
    std::optional<std::string> tip;
};

// "혹시 'status' 인가요?" for a subcommand of `node` one small slip away from `word`.
std::optional<std::string> nearest_sub(const Node& node, std::string_view word) {
    std::vector<std::string> names;
    for (const Node* s : node.subs) names.push_back(s->name);
    return hv::cli::did_you_mean(word, names);
}

// ---- value checks ----

template <class F>
Check identity_check(F from_str) {
    return [from_str](const std::string& v) -> std::optional<std::string> {
        auto r = from_str(v);
        if (!r) return r.error().message();
        return std::nullopt;
    };
}

Check kiosk_check() {
    return identity_check([](std::string_view v) { return proto::kiosk_id_from_str(v); });
}
Check channel_check() {
    return identity_check([](std::string_view v) { return proto::channel_from_str(v); });
}
Check version_check() {
    return identity_check([](std::string_view v) { return proto::release_version_from_str(v); });
}
Check iot_name_check() {
    return identity_check([](std::string_view v) { return proto::iot_api_name_from_str(v); });
}

// The code as typed, trimmed and with its ASCII letters upper-cased, so that it can be
// compared with the code a kiosk shows.
std::string normalised_code(std::string_view typed) {
    std::string code(trim_unicode_space(typed));
    for (char& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return code;
}

std::expected<proto::Fingerprint, proto::InvalidFingerprint> code_from_typed(std::string_view typed) {
    auto code = proto::confirmation_code_from_str(normalised_code(typed));
    if (!code) return std::unexpected(proto::InvalidFingerprint(std::string(typed)));
    return code;
}

Check code_check() {
    return identity_check([](std::string_view v) { return code_from_typed(v); });
}

Check span_check() {
    return [](const std::string& v) -> std::optional<std::string> {
        auto r = parse_span(v);
        if (!r) return r.error();
        return std::nullopt;
    };
}

Check source_check() {
    return [](const std::string& v) -> std::optional<std::string> {
        auto r = parse_log_source(v);
        if (!r) return r.error();
        return std::nullopt;
    };
}

// A decimal unsigned 32-bit count, refused in the parser's own words.
std::expected<std::uint32_t, std::string> parse_count(std::string_view v) {
    if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = v;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > UINT32_MAX) return std::unexpected(std::string("number too large to fit in target type"));
    }
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    return static_cast<std::uint32_t>(n);
}

Check count_check() {
    return [](const std::string& v) -> std::optional<std::string> {
        auto r = parse_count(v);
        if (!r) return r.error();
        return std::nullopt;
    };
}

std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Colour on the parser's reports only for a terminal that wants it.
bool colour_on_stderr() {
    if (env_value("NO_COLOR")) return false;
    if (auto force = env_value("CLICOLOR_FORCE"); force && *force != "0") return true;
    if (auto clicolor = env_value("CLICOLOR"); clicolor && *clicolor == "0") return false;
    if (auto term = env_value("TERM"); term && *term == "dumb") return false;
    return ::isatty(STDERR_FILENO) == 1;
}

// ---- the tree ----

class Tree {
public:
    Tree();
    std::variant<Args, Printed> parse(const std::vector<std::string>& words);

private:
    Node& command(Node& parent, std::string name, std::string about);
    Arg& add(Node& node, Arg arg);
    Arg& flag(Node& node, std::string id, std::string help, bool short_y = false);
    Arg& option(Node& node, std::string id, std::string help, Check check = {},
                std::optional<std::string> default_text = std::nullopt);
    Arg& positional(Node& node, std::string id, std::string value_name, std::string help, Check check = {},
                    bool required = true);
    Arg& positionals(Node& node, std::string id, std::string value_name, std::string help, Check check = {});
    void add_help_command(Node& node);
    void build_release(Node& release);

    std::string help_text(const Node& node) const;
    std::string usage_line(const Node& node) const;
    std::string render(const Report& report) const;
    Printed error(const Report& report) const { return Printed{2, "", render(report)}; }

    std::optional<Report> check_rules(const Node& node) const;
    std::optional<Report> check_defaults(const Node& node) const;
    Printed help_command(const Node& help) const;

    const Node* node_of(const CLI::App* app) const {
        auto it = by_app_.find(app);
        return it == by_app_.end() ? nullptr : it->second;
    }
    // The chosen chain, top first.
    std::vector<const Node*> chosen() const;

    Args extract(const Node& leaf) const;

    CLI::App app_;
    std::deque<Node> nodes_;
    Node* top_ = nullptr;
    std::map<const CLI::App*, const Node*> by_app_;
    std::optional<Refusal> refusal_;
    bool colour_ = false;
};

Node& Tree::command(Node& parent, std::string name, std::string about) {
    Node& n = nodes_.emplace_back();
    n.name = name;
    n.path = parent.path + " " + name;
    n.about = std::move(about);
    n.parent = &parent;
    n.app = parent.app->add_subcommand(name, n.about);
    n.app->fallthrough();
    n.app->allow_extras();
    n.app->set_help_flag("-h,--help", help_help);
    parent.subs.push_back(&n);
    by_app_[n.app] = &n;
    return n;
}

Arg& Tree::add(Node& node, Arg arg) {
    Arg& a = node.args.emplace_back(std::move(arg));
    std::string names;
    switch (a.form) {
        case Form::Flag:
            names = a.short_y ? "-y," + a.long_name() : a.long_name();
            a.option = node.app->add_flag(names, a.help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            break;
        case Form::Option:
            a.option = node.app->add_option(a.long_name(), a.help)->type_name(a.value_name)->expected(1);
            break;
        case Form::Positional: a.option = node.app->add_option(a.value_name, a.help)->expected(1); break;
        case Form::Positionals: a.option = node.app->add_option(a.value_name, a.words, a.help); break;
    }
    if (a.env) a.option->envname(*a.env);
    if (a.check) {
        Arg* held = &a;
        a.option->check(CLI::Validator(
            [this, held](std::string& value) -> std::string {
                if (auto reason = held->check(value)) {
                    refusal_ = Refusal{held->usage(), value, *reason};
                    return *reason;
                }
                return {};
            },
            "", held->id));
    }
    return a;
}

Arg& Tree::flag(Node& node, std::string id, std::string help, bool short_y) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Flag;
    a.help = std::move(help);
    a.short_y = short_y;
    return add(node, std::move(a));
}

Arg& Tree::option(Node& node, std::string id, std::string help, Check check, std::optional<std::string> default_text) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Option;
    a.value_name = a.id;
    for (char& c : a.value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    a.help = std::move(help);
    a.check = std::move(check);
    a.default_text = std::move(default_text);
    return add(node, std::move(a));
}

Arg& Tree::positional(Node& node, std::string id, std::string value_name, std::string help, Check check,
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

Arg& Tree::positionals(Node& node, std::string id, std::string value_name, std::string help, Check check) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Positionals;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.check = std::move(check);
    return add(node, std::move(a));
}

void Tree::add_help_command(Node& node) {
    Node& help = command(node, "help", help_about);
    help.is_help = true;
    positionals(help, "command", "COMMAND", "Print help for the subcommand(s)").required = false;
}

Tree::Tree() : app_(top_about, std::string(program_name)) {
    colour_ = colour_on_stderr();
    Node& top = nodes_.emplace_back();
    top_ = &top;
    top.name = std::string(program_name);
    top.path = top.name;
    top.about = top_about;
    top.app = &app_;
    top.needs_sub = true;
    by_app_[&app_] = &top;
    app_.set_help_flag("-h,--help", help_help);
    app_.allow_extras();
    app_.require_subcommand(0, 1);

    Arg& server = option(top, "server", server_help, {}, "ws://127.0.0.1:8787");
    server.env = "HV_SERVER";
    server.option->envname("HV_SERVER");
    flag(top, "json", json_help);

    Node& login = command(top, "login",
                          "운영자 비밀번호로 로그인한다. 한 번 하면 30일 동안 유지되고, 모니터링 툴도 함께 로그인된다");
    flag(login, "stdin", "묻지 않고 표준 입력의 첫 줄을 비밀번호로 쓴다(스크립트용)");

    command(top, "logout", "로그아웃한다. 이 PC 의 모니터링 툴도 함께 로그아웃된다");

    Node& status = command(top, "status", "기기 목록과 상태를 보여 준다");
    flag(status, "watch", "2초마다 다시 그린다. Ctrl+C 로 끝낸다");

    command(top, "pending", "승인을 기다리는 기기를 보여 준다");

    Node& approve =
        command(top, "approve", "승인을 기다리는 기기를 받아들인다. 키오스크 화면의 확인 코드와 대조한 뒤에 한다");
    positional(approve, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    option(approve, "code",
           "키오스크 화면에서 읽은 확인 코드. 주면 서버가 본 코드와 같은지 확인한다. 예: M4T8-W2QD-9KXR", code_check());
    flag(approve, "yes", "묻지 않고 승인한다. 대조할 사람이 없으므로 `--code` 가 꼭 있어야 한다", true);
    approve.rules.push_back({Rule::Requires, "yes", "code"});

    Node& reject =
        command(top, "reject", "승인을 기다리는 기기를 돌려보낸다. 그 기기가 다시 접속하면 다시 대기 목록에 나온다");
    positional(reject, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    option(reject, "code", "같은 ID 로 기다리는 기기가 여럿일 때, 돌려보낼 쪽의 확인 코드", code_check());

    Node& logs = command(top, "logs",
                         "기기의 로그를 보여 준다. 기기가 켜져 있어야 한다. 조건을 주면 맞는 줄 가운데 마지막 줄들을 "
                         "보여 준다");
    positional(logs, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    option(logs, "source",
           "어느 로그인가. launcher 는 런처(접속, 명령, 앱을 띄우고 내린 일), app 은 키오스크 앱과 화면에서 난 오류, "
           "agent 는 에이전트(PC 설정, 런처 띄우기), boot 는 hv-boot(어느 에이전트를 띄웠는지, 시험과 되돌리기)",
           source_check(), "launcher");
    option(logs, "lines", "마지막 몇 줄을 볼지(최대 1000)", count_check(), "200");
    option(logs, "since", std::string("최근 이만큼 동안의 줄만. ") + span_example, span_check());
    option(logs, "grep", "이 말이 든 줄만. 대소문자는 가리지 않는다");

    Node& audit = command(top, "audit",
                          "운영자가 한 일의 기록을 보여 준다(승인, 거절, 재시작, 적용, 목표 버전과 채널과 iot-api "
                          "바꾸기). 서버에 남은 것을 읽는다");
    option(audit, "kiosk", "이 기기에 대한 것만. 예: KSK-7QF2K3M9", kiosk_check());
    option(audit, "since", std::string("최근 이만큼 동안의 것만. ") + span_example, span_check());
    option(audit, "action",
           "이 이름의 일만. 예: approve, reboot, restart_app, apply_release, rollback_release, set_target, "
           "set_channel, set_iot_api, play_music, stop_music, play_video, stop_video, media_status, fetch_log, "
           "move_server, import_device");
    flag(audit, "with_log_reads",
         "읽기만 한 것(로그 읽기 fetch_log, 음악·영상 상태 읽기 media_status)도 넣는다. 잦아서 보통은 뺀다");
    option(audit, "lines", "마지막 몇 줄을 볼지(최대 1000)", count_check(), "50");

    Node& diagnose = command(top, "diagnose",
                             "기기 한 대를 살펴본다. 상태, 패치, 런처 로그와 앱 로그, 그 기기에 한 일의 기록을 한 "
                             "번에 모은다. 꺼져 있는 기기도 되고, 그때는 로그만 빠진다");
    positional(diagnose, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    option(diagnose, "since", std::string("로그와 기록을 최근 이만큼 동안의 것으로. ") + span_example, span_check(),
           "1h");

    Node& reboot = command(top, "reboot",
                           "기기의 PC 를 다시 시작한다. 기기가 켜져 있어야 하고, 꺼져 있으면 보내지 않는다(나중에 "
                           "실행되지 않는다)");
    positional(reboot, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    flag(reboot, "yes", "묻지 않고 재시작한다", true);

    Node& restart = command(top, "restart-app",
                            "기기의 키오스크 앱을 끄고 다시 띄운다. 반복해서 죽어 멈춰 있던 앱도 이것으로 다시 "
                            "시도한다");
    positional(restart, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    flag(restart, "yes", "묻지 않고 다시 띄운다", true);

    Node& media = command(top, "media",
                          "키오스크가 지금 트는 음악과 두 번째 모니터의 영상, 그 키오스크에서 고를 수 있는 음악 "
                          "스타일과 영상을 보여 준다");
    positional(media, "kiosk", "KIOSK", kiosk_help, kiosk_check());

    Node& music =
        command(top, "music", "키오스크 스피커로 음악을 튼다. 스타일 하나의 곡들을 섞어서 이어 튼다. 끄려면 --stop");
    positional(music, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    positional(music, "style", "STYLE", "스타일 ID(`hvk media` 로 본다). 예: jazz", {}, false);
    option(music, "track", "섞지 않고 목록 순서대로 이 곡부터 튼다. 곡 ID 는 `hvk --json media` 의 styles 에 있다");
    flag(music, "stop", "음악을 끈다");
    music.rules = {{Rule::Conflicts, "style", "stop"},
                   {Rule::Conflicts, "track", "stop"},
                   {Rule::Requires, "track", "style"},
                   {Rule::RequiredUnless, "style", "stop"}};

    Node& video = command(top, "video",
                          "키오스크 옆 두 번째 모니터에 영상을 소리 없이 반복해서 튼다. 끄려면 --stop(시계 화면으로 "
                          "돌아간다)");
    positional(video, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    positional(video, "video", "VIDEO", "영상 ID(`hvk media` 로 본다)", {}, false);
    flag(video, "stop", "영상을 끈다");
    video.rules = {{Rule::Conflicts, "video", "stop"}, {Rule::RequiredUnless, "video", "stop"}};

    Node& release =
        command(top, "release", "새 버전을 기기에 미리 받아 두게 한다(받아 두기만 한다. 돌고 있는 앱은 바뀌지 않는다)");
    release.needs_sub = true;
    release.app->require_subcommand(0, 1);
    build_release(release);

    Node& channel =
        command(top, "channel", "기기를 다른 채널로 옮긴다. 그 기기는 새 채널의 목표 버전을 받아 두기 시작한다");
    positional(channel, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    positional(channel, "channel", "CHANNEL", "옮길 채널: dev 또는 prod", channel_check());

    Node& iot = command(top, "iot-api",
                        "기기의 키오스크 앱이 붙을 iot-api 를 보거나 고른다. 서버 설정에 있는 이름만 고를 수 있다. "
                        "바꾸면 그 기기의 앱이 새 주소로 다시 뜬다. 꺼져 있는 기기는 다음에 연결될 때 바뀐다");
    positional(iot, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    positional(iot, "name", "NAME",
               "고를 iot-api 의 이름(서버 설정에 있는 것). 예: dev. 주지 않으면 지금 고른 것과 고를 수 있는 것을 "
               "보여 준다",
               iot_name_check(), false);
    flag(iot, "yes", "바꾼다. 주지 않으면 무엇이 바뀌는지만 말하고 바꾸지 않는다(2 로 끝난다)", true);
    iot.rules = {{Rule::Requires, "yes", "name"}};

    Node& move = command(top, "move-server",
                         "기기를 다른 컨트롤 서버(와 릴리스 보관소)로 옮긴다. 새 서버에 기기를 넣고, 서명한 명령을 "
                         "지금 서버를 거쳐 보낸다. 기기는 새 서버에 따로 붙어 보고, 5분 안에 받아들여질 때만 "
                         "옮긴다. 아니면 지금 서버에 남는다. 두 서버에 모두 로그인돼 있어야 하고, 서명 열쇠가 있는 "
                         "PC 에서만 된다(`hv-release sign-move`). 끝낸 값: 0 모두 옮겼거나 이미 거기, 6 남았음·받지 "
                         "않음·옛 런처, 5 기한 안에 결과 없음, 4 꺼져 있음, 3 로그인 필요, 2 --yes 없음·주소의 꼴이 "
                         "틀림, 1 새 서버에 넣지 못함 등 그 밖의 실패, 7 없는 기기");
    positionals(move, "kiosks", "KIOSKS", "옮길 기기. 여럿을 줄 수 있다. 예: KSK-7QF2K3M9", kiosk_check()).required =
        false;
    option(move, "channel", "기기 대신 이 채널의 기기 전부", channel_check());
    option(move, "to", "새 컨트롤 서버. 예: wss://control.halvora.example").required = true;
    option(move, "releases",
           "새 릴리스 보관소. 예: https://releases.halvora.example. 주지 않으면 기기는 쓰던 보관소를 그대로 쓴다. "
           "`--to` 가 지금 서버와 같으면 서버는 그대로 두고 보관소만 바꾼다");
    flag(move, "releases_folder",
         "`--releases` 가 주소가 아니라 키오스크 PC 의 폴더(절대 경로)다. 개발 PC 에서 시험할 때만 쓴다");
    flag(move, "yes", "옮긴다. 주지 않으면 무엇을 할지만 말하고 2 로 끝난다", true);
    move.rules = {{Rule::Conflicts, "kiosks", "channel"},
                  {Rule::RequiredUnless, "kiosks", "channel"},
                  {Rule::Requires, "releases_folder", "releases"}};

    add_help_command(top);
}

void Tree::build_release(Node& release) {
    command(release, "status", "채널마다의 목표 버전과, 기기마다 그 버전을 받아 두었는지 보여 준다");

    Node& target = command(release, "target",
                           "한 채널의 목표 버전을 정한다. 그 채널의 켜져 있는 기기는 곧바로 받기 시작하고, 꺼져 "
                           "있는 기기는 켜질 때 받는다");
    positional(target, "channel", "CHANNEL", "채널: dev 또는 prod", channel_check());
    positional(target, "version", "VERSION", "받아 둘 앱 버전(`hv-release pack` 으로 올린 것). 목표를 없애려면 none");

    Node& apply = command(release, "apply",
                          "받아 둔 목표 버전으로 앱을 바꿔 띄운다. 손님 화면이 잠깐 꺼진다. 새 앱이 제대로 뜨지 "
                          "않으면 기기가 스스로 되돌린다");
    positional(apply, "kiosk", "KIOSK", kiosk_help, kiosk_check(), false);
    option(apply, "channel",
           "기기 하나 대신 이 채널의 준비된 기기 전부를 한 대씩 차례로. 한 대라도 되돌려지면 거기서 멈춘다",
           channel_check());
    flag(apply, "yes", "묻지 않고 적용한다", true);
    apply.rules = {{Rule::Conflicts, "kiosk", "channel"}, {Rule::RequiredUnless, "kiosk", "channel"}};

    Node& ship = command(release, "ship",
                         "릴리스를 만들어 한 채널의 켜져 있는 기기에 내리고, 새 앱이 제대로 떴는지 확인하는 것까지 "
                         "한 번에 한다. 묻지 않는다. 한 대씩 적용하고, 한 대라도 되돌려지면 거기서 멈춘다. 꺼져 있는 "
                         "기기는 건너뛴다");
    positional(ship, "channel", "CHANNEL", "채널: dev 또는 prod", channel_check());
    option(ship, "app",
           "새 릴리스에 넣을 키오스크 앱 실행 파일. `--app`, `--launcher`, `--agent` 를 하나도 주지 않으면 "
           "`--version` 의 이미 만들어 둔 릴리스를 내린다");
    option(ship, "launcher", "새 릴리스에 넣을 런처 실행 파일");
    option(ship, "agent", "새 릴리스에 넣을 에이전트 실행 파일");
    option(ship, "from", "빌드 폴더. 그 안의 hv-kiosk.exe, hv-launcher.exe, hv-agent.exe 가운데 있는 것을 넣는다");
    option(ship, "media",
           "새 릴리스에 넣을 미디어 폴더(그 안의 music, video). 다른 층을 다 바꾼 뒤 맨 나중에, 켜져 있는 기기에 "
           "한꺼번에 보낸다. 기기에 놓인 미디어와 파일이 같으면 보내지 않는다");
    option(ship, "version",
           "버전 이름. `--app` 과 함께면 새 릴리스의 이름이고(주지 않으면 날짜와 순번으로 붙는다), 혼자면 이미 만든 "
           "릴리스다",
           version_check());
    Arg& store = option(ship, "store", "보관소 폴더", {}, "releases");
    store.env = "HV_RELEASES";
    store.option->envname("HV_RELEASES");
    flag(ship, "confirm_prod",
         "prod 채널에 내릴 때 꼭 줘야 한다. 손님이 쓰는 기기의 앱이 바뀐다는 것을 알고 한다는 뜻이다");
    Arg& key_file = option(ship, "key_file",
                           "hv-release 가 서명할 열쇠 파일. 주지 않으면 hv-release 가 HV_RELEASE_KEY_FILE 을 읽는다");
    key_file.value_name = "FILE";
    key_file.option->type_name("FILE");
    ship.rules = {
        {Rule::Conflicts, "from", "app"}, {Rule::Conflicts, "from", "launcher"}, {Rule::Conflicts, "from", "agent"}};

    Node& media = command(release, "media",
                          "키오스크의 음악과 영상을 미디어 릴리스(`hv-release pack --media`)로 맞추고 끝날 때까지 "
                          "기다린다. 묻지 않는다. 런처가 다른 파일만 받아 두었다가 한 번에 바꿔 놓고 앱을 다시 "
                          "띄운다(손님 화면이 잠깐 꺼진다). 그 전까지는 쓰던 것을 튼다. 진행(받은 바이트)은 표준 "
                          "오류로 나간다. 기한이 지나도 기기는 계속 받고, 같은 명령으로 다시 기다릴 수 있다. 끝낸 "
                          "값: 0 맞췄거나 이미 그것, 6 받지 못함·옛 런처, 5 기한 안에 끝나지 않음, 4 켜져 있는 기기 "
                          "없음, 1 보낸 뒤 사라짐, 7 없는 기기");
    positionals(media, "targets", "기기... 버전",
                "맞출 기기(여럿을 줄 수 있다)와 맨 뒤에 미디어 버전(`hv-release pack --media` 로 올린 것). "
                "`--channel` 을 주면 버전만 준다. 예: KSK-7QF2K3M9 2026.11.24-1")
        .required = true;
    option(media, "channel", "기기 대신 이 채널의 기기 전부", channel_check());
    option(media, "wait", "기다리는 시간. 예: 30m, 2h, 1d", span_check(), "2h");

    struct Layer {
        const char* name;
        const char* about;
        const char* allow_older;
    };
    const Layer layers[] = {
        {"agent",
         "기기 한 대의 에이전트를 바꾸고 hv-boot 의 판정까지 기다린다. 묻지 않는다. 런처가 보관소에서 "
         "`agent/<버전>`(`hv-release pack --agent`)을 받아 지금 에이전트에 맡기고, 에이전트가 hv-boot 에 시험을 "
         "청한다. 새 에이전트가 첫 설정 맞추기를 마치고 런처가 다시 붙으면 확인되고, 확인 전에 끝나거나 7분을 "
         "넘기면 hv-boot 가 되돌린다. 끝낸 값: 0 바뀌었거나 이미 그것, 6 받지 못함·받아들이지 않음·되돌림, 5 기한 "
         "안에 끝나지 않음, 4 꺼져 있음",
         "지금 쓰는 것이나 그 전 것보다 옛 버전으로 바꾼다. 주지 않으면 기기가 옛 버전을 받지 않는다"},
        {"launcher",
         "기기 한 대의 런처를 바꾸고 에이전트의 판정까지 기다린다. 손님 화면이 잠깐 꺼진다. 묻지 않는다. 런처가 "
         "보관소에서 `launcher/<버전>`(`hv-release pack --launcher`)을 받아 에이전트에 맡기고, 에이전트가 새 "
         "런처를 시험으로 띄운다. 새 런처가 서버에 닿고 앱이 5분 동안 멀쩡하면 확인되고, 확인 전에 끝나거나 10분을 "
         "넘기면 에이전트가 되돌린다. 끝낸 값: 0 바뀌었거나 이미 그것, 6 받지 못함·에이전트가 받지 않음·되돌림, 5 "
         "기한 안에 끝나지 않음, 4 꺼져 있음",
         "지금 쓰는 것이나 그 전 것보다 옛 버전으로 바꾼다. 주지 않으면 에이전트가 옛 버전을 받지 않는다"},
    };
    for (const Layer& layer : layers) {
        Node& n = command(release, layer.name, layer.about);
        positional(n, "kiosk", "KIOSK", kiosk_help, kiosk_check());
        positional(n, "version", "VERSION",
                   std::string(layer.name) == "agent" ? "바꿀 에이전트 버전" : "바꿀 런처 버전", version_check());
        flag(n, "retry", "이 기기에서 시험했다가 되돌린 바로 그 버전을 다시 시험한다");
        flag(n, "allow_older", layer.allow_older);
    }

    Node& rollback =
        command(release, "rollback", "마지막으로 적용하기 전의 버전으로 되돌린다. 손님 화면이 잠깐 꺼진다");
    positional(rollback, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    flag(rollback, "yes", "묻지 않고 되돌린다", true);

    add_help_command(release);
}

// ---- help ----

struct HelpRow {
    std::string left;
    std::string right;
};

std::string rows_text(const std::vector<HelpRow>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    std::string out;
    for (const auto& r : rows) {
        out += "  " + r.left;
        if (!r.right.empty()) out += std::string(width - r.left.size() + 2, ' ') + r.right;
        out += '\n';
    }
    return out;
}

std::string arg_help(const Arg& a) {
    std::string text = a.help;
    if (a.env) text += " [env: " + *a.env + "]";
    if (a.default_text) text += " [default: " + *a.default_text + "]";
    return text;
}

std::string option_left(const Arg& a) {
    std::string left = a.short_y ? "-y, " : "    ";
    left += a.long_name();
    if (a.form == Form::Option) left += " <" + a.value_name + ">";
    return left;
}

std::string Tree::usage_line(const Node& node) const {
    std::string line = node.path;
    bool any_option = false;
    for (const Node* n = &node; n; n = n->parent)
        for (const auto& a : n->args)
            if (!a.positional()) any_option = true;
    if (any_option) line += " [OPTIONS]";
    for (const auto& a : node.args) {
        if (!a.positional()) continue;
        bool required = a.required;
        for (const auto& r : node.rules)
            if (r.kind == Rule::RequiredUnless && r.a == a.id) required = true;
        std::string form = "<" + a.value_name + ">";
        if (!required) form = "[" + a.value_name + "]";
        if (a.form == Form::Positionals) form += "...";
        line += " " + form;
    }
    if (!node.subs.empty()) line += " <COMMAND>";
    return line;
}

std::string Tree::help_text(const Node& node) const {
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
    option_rows.push_back({"-h, --help", help_help});
    if (&node == top_) option_rows.push_back({"-V, --version", version_help});
    if (!positional_rows.empty()) out += "\nArguments:\n" + rows_text(positional_rows);
    out += "\nOptions:\n" + rows_text(option_rows);
    return out;
}

std::string Tree::render(const Report& report) const {
    const std::string error = colour_ ? "\x1b[1m\x1b[31merror:\x1b[0m" : "error:";
    std::string out = error + " " + report.message + "\n";
    if (report.tip) out += "\n  " + std::string(colour_ ? "\x1b[32mtip:\x1b[0m" : "tip:") + " " + *report.tip + "\n";
    out += "\nUsage: " + usage_line(*report.at) + "\n\nFor more information, try '--help'.\n";
    return out;
}

Printed Tree::help_command(const Node& help) const {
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

std::vector<const Node*> Tree::chosen() const {
    std::vector<const Node*> chain{top_};
    for (;;) {
        const Node* next = nullptr;
        for (const Node* s : chain.back()->subs)
            if (s->app->parsed()) next = s;
        if (!next) return chain;
        chain.push_back(next);
    }
}

bool given(const Arg& a) { return a.option->count() > 0; }

std::optional<Report> Tree::check_rules(const Node& node) const {
    for (const Rule& r : node.rules) {
        if (r.kind != Rule::Conflicts) continue;
        const Arg* a = node.find(r.a);
        const Arg* b = node.find(r.b);
        if (given(*a) && given(*b))
            return Report{&node, fmt::format("the argument '{}' cannot be used with '{}'", a->usage(), b->usage()),
                          std::nullopt};
    }
    std::vector<std::string> missing;
    for (const Rule& r : node.rules) {
        const Arg* a = node.find(r.a);
        const Arg* b = node.find(r.b);
        if (r.kind == Rule::Requires && given(*a) && !given(*b)) missing.push_back(b->usage());
        if (r.kind == Rule::RequiredUnless && !given(*a) && !given(*b)) missing.push_back(a->usage());
    }
    for (const auto& a : node.args)
        if (a.required && !given(a)) missing.push_back(a.usage());
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    std::vector<std::string> seen;
    for (const auto& m : missing) {
        if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
        seen.push_back(m);
        message += "\n  " + m;
    }
    return Report{&node, message, std::nullopt};
}

// Defaults pass the same checks as typed values.
std::optional<Report> Tree::check_defaults(const Node& node) const {
    for (const auto& a : node.args) {
        if (given(a) || !a.default_text || !a.check) continue;
        if (auto reason = a.check(*a.default_text))
            return Report{&node, fmt::format("invalid value '{}' for '{}': {}", *a.default_text, a.usage(), *reason),
                          std::nullopt};
    }
    return std::nullopt;
}

// ---- extraction ----

class Values {
public:
    explicit Values(const Node& node) : node_(node) {}

    bool flag(std::string_view id) const { return given(arg(id)); }
    std::optional<std::string> text(std::string_view id) const {
        const Arg& a = arg(id);
        if (given(a) && !a.option->results().empty()) return a.option->results().back();
        return a.default_text;
    }
    std::vector<std::string> texts(std::string_view id) const {
        const Arg& a = arg(id);
        return given(a) ? a.option->results() : std::vector<std::string>{};
    }
    std::string required(std::string_view id) const {
        auto v = text(id);
        if (!v) throw std::logic_error("the following required argument was not provided: " + std::string(id));
        return *v;
    }
    KioskId kiosk(std::string_view id) const { return proto::kiosk_id_from_str(required(id)).value(); }
    std::optional<KioskId> maybe_kiosk(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        return proto::kiosk_id_from_str(*v).value();
    }
    proto::Channel channel(std::string_view id) const { return proto::channel_from_str(required(id)).value(); }
    std::optional<proto::Channel> maybe_channel(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        return proto::channel_from_str(*v).value();
    }
    std::optional<Fingerprint> maybe_code(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        return code_from_typed(*v).value();
    }
    std::optional<Seconds> maybe_span(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        return parse_span(*v).value();
    }
    Seconds span(std::string_view id) const { return parse_span(required(id)).value(); }
    std::uint32_t count(std::string_view id) const { return parse_count(required(id)).value(); }
    std::optional<std::filesystem::path> maybe_path(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        return std::filesystem::path(*v);
    }

private:
    const Arg& arg(std::string_view id) const {
        const Arg* a = node_.find(id);
        if (!a) throw std::logic_error("no argument " + std::string(id));
        return *a;
    }
    const Node& node_;
};

ReleaseCmd release_command(const Node& leaf) {
    const Values v(leaf);
    const std::string& name = leaf.name;
    if (name == "status") return rel::Status{};
    if (name == "target") return rel::Target{v.channel("channel"), v.required("version")};
    if (name == "apply") return rel::Apply{v.maybe_kiosk("kiosk"), v.maybe_channel("channel"), v.flag("yes")};
    if (name == "ship")
        return rel::Ship{
            .channel = v.channel("channel"),
            .app = v.maybe_path("app"),
            .launcher = v.maybe_path("launcher"),
            .agent = v.maybe_path("agent"),
            .from = v.maybe_path("from"),
            .media = v.maybe_path("media"),
            .version = v.text("version") ? std::optional(proto::release_version_from_str(*v.text("version")).value())
                                         : std::nullopt,
            .store = std::filesystem::path(v.required("store")),
            .confirm_prod = v.flag("confirm_prod"),
            .key_file = v.maybe_path("key_file"),
        };
    if (name == "media") return rel::Media{v.texts("targets"), v.maybe_channel("channel"), v.span("wait")};
    auto version = [&] { return proto::release_version_from_str(v.required("version")).value(); };
    if (name == "agent") return rel::Agent{v.kiosk("kiosk"), version(), v.flag("retry"), v.flag("allow_older")};
    if (name == "launcher") return rel::Launcher{v.kiosk("kiosk"), version(), v.flag("retry"), v.flag("allow_older")};
    if (name == "rollback") return rel::Rollback{v.kiosk("kiosk"), v.flag("yes")};
    throw std::logic_error("the subcommand '" + name + "' wasn't recognized");
}

Cmd top_command(const std::vector<const Node*>& chain) {
    const Node& leaf = *chain[1];
    const Values v(leaf);
    const std::string& name = leaf.name;
    if (name == "login") return cmd::Login{v.flag("stdin")};
    if (name == "logout") return cmd::Logout{};
    if (name == "status") return cmd::Status{v.flag("watch")};
    if (name == "pending") return cmd::Pending{};
    if (name == "approve") return cmd::Approve{v.kiosk("kiosk"), v.maybe_code("code"), v.flag("yes")};
    if (name == "reject") return cmd::Reject{v.kiosk("kiosk"), v.maybe_code("code")};
    if (name == "logs")
        return cmd::Logs{v.kiosk("kiosk"), parse_log_source(v.required("source")).value(), v.count("lines"),
                         v.maybe_span("since"), v.text("grep")};
    if (name == "audit")
        return cmd::Audit{v.maybe_kiosk("kiosk"), v.maybe_span("since"), v.text("action"), v.flag("with_log_reads"),
                          v.count("lines")};
    if (name == "diagnose") return cmd::Diagnose{v.kiosk("kiosk"), v.span("since")};
    if (name == "reboot") return cmd::Reboot{v.kiosk("kiosk"), v.flag("yes")};
    if (name == "restart-app") return cmd::RestartApp{v.kiosk("kiosk"), v.flag("yes")};
    if (name == "media") return cmd::Media{v.kiosk("kiosk")};
    if (name == "music") return cmd::Music{v.kiosk("kiosk"), v.text("style"), v.text("track"), v.flag("stop")};
    if (name == "video") return cmd::Video{v.kiosk("kiosk"), v.text("video"), v.flag("stop")};
    if (name == "release") return cmd::Release{release_command(*chain.at(2))};
    if (name == "channel") return cmd::Channel{v.kiosk("kiosk"), v.channel("channel")};
    if (name == "iot-api") {
        std::optional<IotApiName> api;
        if (auto n = v.text("name")) api = proto::iot_api_name_from_str(*n).value();
        return cmd::IotApi{v.kiosk("kiosk"), std::move(api), v.flag("yes")};
    }
    if (name == "move-server") {
        std::vector<KioskId> kiosks;
        for (const auto& k : v.texts("kiosks")) kiosks.push_back(proto::kiosk_id_from_str(k).value());
        return cmd::MoveServer{std::move(kiosks),  v.maybe_channel("channel"), v.required("to"),
                               v.text("releases"), v.flag("releases_folder"),  v.flag("yes")};
    }
    throw std::logic_error("the subcommand '" + name + "' wasn't recognized");
}

Args Tree::extract(const Node&) const {
    const auto chain = chosen();
    const Values top(*top_);
    return Args{top.required("server"), top.flag("json"), top_command(chain)};
}

// The first word naming a subcommand of `node` after `from`, skipping the values of its options.
bool starts_with_dash(const std::string& w) { return !w.empty() && w.front() == '-'; }

std::variant<Args, Printed> Tree::parse(const std::vector<std::string>& words) {
    const bool server_in_env = env_value("HV_SERVER").has_value();
    if (words.empty() && !server_in_env) return Printed{2, "", help_text(*top_)};

    // -V and --version belong to the top command only: seen before the subcommand they print
    // the version; after it they are that subcommand's business (its own option or an error).
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--json" || w.starts_with("--server=")) continue;
        if (w == "--server") {
            ++i;
            continue;
        }
        if (w == "-V" || w == "--version") return Printed{0, fmt::format("{} {}\n", program_name, program_version), ""};
        break;
    }

    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app_.parse(reversed);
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
        auto extra = n->app->remaining();
        if (extra.empty()) continue;
        const std::string& w = extra.front();
        if (starts_with_dash(w))
            return error(Report{&leaf, fmt::format("unexpected argument '{}' found", w),
                                fmt::format("to pass '{}' as a value, use '-- {}'", w, w)});
        if (leaf.needs_sub)
            return error(Report{&leaf, fmt::format("unrecognized subcommand '{}'", w), nearest_sub(leaf, w)});
        return error(Report{&leaf, fmt::format("unexpected argument '{}' found", w), std::nullopt});
    }

    if (leaf.is_help) return help_command(leaf);

    if (leaf.needs_sub) {
        // `hvk release` and nothing after it shows the help of `release`.
        const bool nothing_after = !words.empty() && words.back() == leaf.name;
        if (&leaf != top_ && nothing_after && !server_in_env) return Printed{2, "", help_text(leaf)};
        std::string names;
        for (const Node* s : leaf.subs) names += (names.empty() ? "" : ", ") + s->name;
        return error(Report{
            &leaf,
            fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", leaf.path, names),
            std::nullopt});
    }

    if (auto r = check_rules(leaf)) return error(*r);
    for (const Node* n : chain)
        if (auto r = check_defaults(*n)) return error(*r);

    try {
        return extract(leaf);
    } catch (const std::logic_error& e) {
        // The tree and the record disagree: a fault of this program, rendered like a report.
        return error(Report{&leaf, e.what(), std::nullopt});
    }
}

}  // namespace

std::variant<Args, Printed> parse_args(const std::vector<std::string>& words) {
    Tree tree;
    return tree.parse(words);
}

}  // namespace hv::hvk
