/*
 * Turns the words of a command line into an `Args` record, or into something to print instead.
 * `parse_args` builds the whole command tree on each call and ties each command to a step that
 * writes its record into `args.command`. Checks and conversions go through the same parsers, so a
 * text accepted by its check converts again in the step. Which arguments go together is declared
 * as rules in the tree, while whatever depends on a kiosk, a file or the combination of their
 * values is left to the handlers.
 */
#include "hv/hvk/cli.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "hv/hvk/command_tree.hpp"
#include "hv/hvk/span.hpp"
#include "hv/proto/identity.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

using tree::Check;
using tree::CommandTree;
using tree::Node;
using tree::Rule;
using tree::Take;

// ---- help and about texts ----

constexpr const char* top_about = "Halvora 키오스크 운영 도구";
constexpr const char* server_help = "컨트롤 서버 주소";
constexpr const char* json_help =
    "사람이 읽는 표 대신 JSON 으로 낸다(status, pending, logs, audit, diagnose, media, music, video, iot-api, "
    "move-server, release status, release ship, release media). 다른 프로그램이나 AI 도구가 읽을 때 쓴다. 시각은 "
    "1970년부터의 밀리초다";
constexpr const char* kiosk_help = "기기 ID. 예: KSK-7QF2K3M9";
// A plain char pointer, so a help text that appends it has to start from a `std::string`; two
// pointers cannot be added.
constexpr const char* span_example = "예: 90s, 30m, 2h, 1d";

// ---- value checks ----

template <class F>
Check identity_check(F from_str) {
    // `from_str` is captured by value because the check is stored in the tree and called long
    // after this function returned. The parsed value is dropped: a check answers with none for a
    // good text or with the reason for refusing it, and the step parses the text again.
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
    // Trimming and upper-casing come before the parse, so " m4t8-w2qd-9kxr " is read as
    // "M4T8-W2QD-9KXR". Hyphens and other characters stay as they are and are left to the code
    // parser to judge.
    std::string code(trim_unicode_space(typed));
    // The comparison is by byte and does not depend on the locale; the bytes of a multi-byte UTF-8
    // character all lie above 'z' and pass through unchanged.
    for (char& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return code;
}

std::expected<proto::Fingerprint, proto::InvalidFingerprint> code_from_typed(std::string_view typed) {
    auto code = proto::confirmation_code_from_str(normalised_code(typed));
    // The error is built anew from the text as typed, so it carries the operator's own spelling
    // and not the upper-cased form that was parsed.
    if (!code) return std::unexpected(proto::InvalidFingerprint(std::string(typed)));
    return code;
}

// Decides only whether the text can be a confirmation code at all. Whether it is the code of the
// waiting kiosk cannot be known while parsing, so that comparison belongs to the handler.
Check code_check() {
    return identity_check([](std::string_view v) { return code_from_typed(v); });
}

// `parse_span` already gives its refusal as plain text, so it does not fit `identity_check`, which
// asks an error object for its message. The same holds for the log source and the count below.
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
    // Has to come first, because `digits.front()` below is undefined on an empty view.
    if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = v;
    // A single leading plus is accepted: "+200" gives 200. A second sign or a minus is left in
    // place and fails the digit test in the loop.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps `n` at or below 4294967295 before the next step, so `n *
        // 10 + 9` stays far inside 64 bits however long the text is. "4294967295" passes, while
        // "4294967296" is refused at its tenth digit. An overflow is reported before any bad
        // character that follows it.
        if (n > UINT32_MAX) return std::unexpected(std::string("number too large to fit in target type"));
    }
    // Reached with no digits only for a lone "+", which would otherwise count as 0.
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

// ---- reading the values ----

// A command's values as hvk's records hold them. Every one passed its check while parsing, so
// a value that fails to convert here is a fault of the declarations and throws.
class Values {
public:
    // Holds a reference and copies nothing, so a wrapper must not outlive the parser's values. The
    // steps build one as a temporary, and the records they make own their strings and paths.
    explicit Values(const tree::Values& v) : v_(v) {}

    bool flag(std::string_view id) const { return v_.flag(id); }
    std::optional<std::string> text(std::string_view id) const { return v_.text(id); }
    std::vector<std::string> texts(std::string_view id) const { return v_.texts(id); }
    // For arguments that are mandatory or have a default. An argument that may be missing is read
    // through `text` or a `maybe_` accessor, which keeps "not given" apart from a given value.
    std::string required(std::string_view id) const { return v_.required(id); }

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
    ReleaseVersion version(std::string_view id) const { return proto::release_version_from_str(required(id)).value(); }
    std::optional<ReleaseVersion> maybe_version(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        return proto::release_version_from_str(*v).value();
    }
    std::optional<Fingerprint> maybe_code(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        // Goes through the same normalisation as `code_check`; parsing the raw text here would
        // throw on a lower-case code that the check had accepted.
        return code_from_typed(*v).value();
    }
    std::optional<Seconds> maybe_span(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        return parse_span(*v).value();
    }
    // Used where the option declares a default, such as "1h" for `diagnose`, which becomes 3600
    // seconds. Options without one use `maybe_span`, so that no limit in time stays distinct from
    // a chosen one.
    Seconds span(std::string_view id) const { return parse_span(required(id)).value(); }
    std::uint32_t count(std::string_view id) const { return parse_count(required(id)).value(); }
    std::optional<std::filesystem::path> maybe_path(std::string_view id) const {
        auto v = text(id);
        if (!v) return std::nullopt;
        // Only wraps the text; whether the file or folder exists is not looked at during parsing.
        return std::filesystem::path(*v);
    }

private:
    const tree::Values& v_;
};

// ---- the commands ----

// Each command is declared with the step that makes its record: `to` for a command of the top,
// `to_release` for one below `release`.
void declare_release(CommandTree& t, Node& release, Cmd& out) {
    // Commands below `release` form a record type of their own, so each result is wrapped in
    // `cmd::Release` before it goes into `out`. The step keeps a reference to `out` and a copy of
    // `make`: the record must live until parsing is done, while the maker is a temporary of the
    // declaration.
    auto to_release = [&out](auto make) -> Take {
        return [&out, make](const tree::Values& v) { out = cmd::Release{make(Values(v))}; };
    };
    t.command(release, "status", "채널마다의 목표 버전과, 기기마다 그 버전을 받아 두었는지 보여 준다",
              to_release([](const Values&) { return rel::Status{}; }));

    Node& target = t.command(release, "target",
                             "한 채널의 목표 버전을 정한다. 그 채널의 켜져 있는 기기는 곧바로 받기 시작하고, 꺼져 "
                             "있는 기기는 켜질 때 받는다",
                             to_release([](const Values& v) {
                                 return rel::Target{v.channel("channel"), v.required("version")};
                             }));
    t.positional(target, "channel", "CHANNEL", "채널: dev 또는 prod", channel_check());
    // Carries no version check, since "none" is a valid word here as well. The text therefore
    // reaches the handler unparsed, and the handler has to tell a version from "none".
    t.positional(target, "version", "VERSION", "받아 둘 앱 버전(`hv-release pack` 으로 올린 것). 목표를 없애려면 none");

    Node& apply = t.command(release, "apply",
                            "받아 둔 목표 버전으로 앱을 바꿔 띄운다. 손님 화면이 잠깐 꺼진다. 새 앱이 제대로 뜨지 "
                            "않으면 기기가 스스로 되돌린다",
                            to_release([](const Values& v) {
                                return rel::Apply{v.maybe_kiosk("kiosk"), v.maybe_channel("channel"), v.flag("yes")};
                            }));
    t.positional(apply, "kiosk", "KIOSK", kiosk_help, kiosk_check(), false);
    t.option(apply, "channel",
             "기기 하나 대신 이 채널의 준비된 기기 전부를 한 대씩 차례로. 한 대라도 되돌려지면 거기서 멈춘다",
             channel_check());
    t.flag(apply, "yes", "묻지 않고 적용한다", true);
    // The kiosk is declared optional, so these two rules together demand exactly one target:
    // `apply KSK-7QF2K3M9` and `apply --channel dev` parse, while both or neither is a usage
    // error. The step can then read both as optional values and count on one being set.
    apply.rules = {{Rule::Conflicts, "kiosk", "channel"}, {Rule::RequiredUnless, "kiosk", "channel"}};

    Node& ship = t.command(release, "ship",
                           "릴리스를 만들어 한 채널의 켜져 있는 기기에 내리고, 새 앱이 제대로 떴는지 확인하는 것까지 "
                           "한 번에 한다. 묻지 않는다. 한 대씩 적용하고, 한 대라도 되돌려지면 거기서 멈춘다. 꺼져 있는 "
                           "기기는 건너뛴다",
                           to_release([](const Values& v) {
                               // Designated initialisers must follow the order in which
                               // `rel::Ship` declares its fields; a field moved there has to be
                               // moved here too.
                               return rel::Ship{
                                   .channel = v.channel("channel"),
                                   .app = v.maybe_path("app"),
                                   .launcher = v.maybe_path("launcher"),
                                   .agent = v.maybe_path("agent"),
                                   .from = v.maybe_path("from"),
                                   .media = v.maybe_path("media"),
                                   .version = v.maybe_version("version"),
                                   .store = std::filesystem::path(v.required("store")),
                                   .confirm_prod = v.flag("confirm_prod"),
                                   .key_file = v.maybe_path("key_file"),
                               };
                           }));
    t.positional(ship, "channel", "CHANNEL", "채널: dev 또는 prod", channel_check());
    t.option(ship, "app",
             "새 릴리스에 넣을 키오스크 앱 실행 파일. `--app`, `--launcher`, `--agent` 를 하나도 주지 않으면 "
             "`--version` 의 이미 만들어 둔 릴리스를 내린다");
    t.option(ship, "launcher", "새 릴리스에 넣을 런처 실행 파일");
    t.option(ship, "agent", "새 릴리스에 넣을 에이전트 실행 파일");
    t.option(ship, "from", "빌드 폴더. 그 안의 hv-kiosk.exe, hv-launcher.exe, hv-agent.exe 가운데 있는 것을 넣는다");
    t.option(ship, "media",
             "새 릴리스에 넣을 미디어 폴더(그 안의 music, video). 다른 층을 다 바꾼 뒤 맨 나중에, 켜져 있는 기기에 "
             "한꺼번에 보낸다. 기기에 놓인 미디어와 파일이 같으면 보내지 않는다");
    // One option with two meanings, told apart by whether program files are given as well. No rule
    // demands either of them, so `ship dev` alone parses and the handler has to decide what it can
    // do with it.
    t.option(ship, "version",
             "버전 이름. `--app` 과 함께면 새 릴리스의 이름이고(주지 않으면 날짜와 순번으로 붙는다), 혼자면 이미 만든 "
             "릴리스다",
             version_check());
    // The default "releases" means a value is present even when neither the option nor the
    // variable is given, which is what lets the step read it with `required`.
    t.option(ship, "store", "보관소 폴더", {}, "releases", "HV_RELEASES");
    // Not tied to the channel by a rule: the rules declared here relate which arguments are
    // present, while this need depends on the channel's value. The flag is passed on for the
    // handler to weigh.
    t.flag(ship, "confirm_prod",
           "prod 채널에 내릴 때 꼭 줘야 한다. 손님이 쓰는 기기의 앱이 바뀐다는 것을 알고 한다는 뜻이다");
    t.option(ship, "key_file",
             "hv-release 가 서명할 열쇠 파일. 주지 않으면 hv-release 가 HV_RELEASE_KEY_FILE 을 읽는다", {},
             std::nullopt, std::nullopt, "FILE");
    // `--from` stands for the three program files, so it excludes each of them by name. `--media`
    // is not among them and can be combined with `--from`.
    ship.rules = {
        {Rule::Conflicts, "from", "app"}, {Rule::Conflicts, "from", "launcher"}, {Rule::Conflicts, "from", "agent"}};

    Node& media = t.command(release, "media",
                            "키오스크의 음악과 영상을 미디어 릴리스(`hv-release pack --media`)로 맞추고 끝날 때까지 "
                            "기다린다. 묻지 않는다. 런처가 다른 파일만 받아 두었다가 한 번에 바꿔 놓고 앱을 다시 "
                            "띄운다(손님 화면이 잠깐 꺼진다). 그 전까지는 쓰던 것을 튼다. 진행(받은 바이트)은 표준 "
                            "오류로 나간다. 기한이 지나도 기기는 계속 받고, 같은 명령으로 다시 기다릴 수 있다. 끝낸 "
                            "값: 0 맞췄거나 이미 그것, 6 받지 못함·옛 런처, 5 기한 안에 끝나지 않음, 4 켜져 있는 기기 "
                            "없음, 1 보낸 뒤 사라짐, 7 없는 기기",
                            to_release([](const Values& v) {
                                return rel::Media{v.texts("targets"), v.maybe_channel("channel"), v.span("wait")};
                            }));
    // Kiosk IDs and the version share one list, because the version is its last word; with
    // `--channel` the list holds the version alone. A kiosk check would refuse that last word, so
    // none is attached and the handler splits and parses the list. `KSK-7QF2K3M9 2026.11.24-1`
    // arrives as two plain texts.
    t.positionals(media, "targets", "기기... 버전",
                  "맞출 기기(여럿을 줄 수 있다)와 맨 뒤에 미디어 버전(`hv-release pack --media` 로 올린 것). "
                  "`--channel` 을 주면 버전만 준다. 예: KSK-7QF2K3M9 2026.11.24-1")
        .required = true;
    t.option(media, "channel", "기기 대신 이 채널의 기기 전부", channel_check());
    t.option(media, "wait", "기다리는 시간. 예: 30m, 2h, 1d", span_check(), "2h");

    // The agent and launcher commands take the same arguments and differ in their texts and the
    // record they make, so both are declared from one table by the loop below. An argument added
    // in that loop appears on both commands, and both steps must then read it.
    struct Layer {
        const char* name;
        const char* about;
        const char* allow_older;
        Take take;
    };
    const Layer layers[] = {
        {"agent",
         "기기 한 대의 에이전트를 바꾸고 hv-boot 의 판정까지 기다린다. 묻지 않는다. 런처가 보관소에서 "
         "`agent/<버전>`(`hv-release pack --agent`)을 받아 지금 에이전트에 맡기고, 에이전트가 hv-boot 에 시험을 "
         "청한다. 새 에이전트가 첫 설정 맞추기를 마치고 런처가 다시 붙으면 확인되고, 확인 전에 끝나거나 7분을 "
         "넘기면 hv-boot 가 되돌린다. 끝낸 값: 0 바뀌었거나 이미 그것, 6 받지 못함·받아들이지 않음·되돌림, 5 기한 "
         "안에 끝나지 않음, 4 꺼져 있음",
         "지금 쓰는 것이나 그 전 것보다 옛 버전으로 바꾼다. 주지 않으면 기기가 옛 버전을 받지 않는다",
         to_release([](const Values& v) {
             // The last two values are both booleans filled in by position, so swapping `retry`
             // and `allow_older` would still compile and silently exchange their meanings.
             return rel::Agent{v.kiosk("kiosk"), v.version("version"), v.flag("retry"), v.flag("allow_older")};
         })},
        {"launcher",
         "기기 한 대의 런처를 바꾸고 에이전트의 판정까지 기다린다. 손님 화면이 잠깐 꺼진다. 묻지 않는다. 런처가 "
         "보관소에서 `launcher/<버전>`(`hv-release pack --launcher`)을 받아 에이전트에 맡기고, 에이전트가 새 "
         "런처를 시험으로 띄운다. 새 런처가 서버에 닿고 앱이 5분 동안 멀쩡하면 확인되고, 확인 전에 끝나거나 10분을 "
         "넘기면 에이전트가 되돌린다. 끝낸 값: 0 바뀌었거나 이미 그것, 6 받지 못함·에이전트가 받지 않음·되돌림, 5 "
         "기한 안에 끝나지 않음, 4 꺼져 있음",
         "지금 쓰는 것이나 그 전 것보다 옛 버전으로 바꾼다. 주지 않으면 에이전트가 옛 버전을 받지 않는다",
         to_release([](const Values& v) {
             return rel::Launcher{v.kiosk("kiosk"), v.version("version"), v.flag("retry"), v.flag("allow_older")};
         })},
    };
    for (const Layer& layer : layers) {
        Node& n = t.command(release, layer.name, layer.about, layer.take);
        t.positional(n, "kiosk", "KIOSK", kiosk_help, kiosk_check());
        // The name is a char pointer; without the `std::string` the comparison would be between
        // addresses and not texts.
        t.positional(n, "version", "VERSION",
                     std::string(layer.name) == "agent" ? "바꿀 에이전트 버전" : "바꿀 런처 버전", version_check());
        t.flag(n, "retry", "이 기기에서 시험했다가 되돌린 바로 그 버전을 다시 시험한다");
        t.flag(n, "allow_older", layer.allow_older);
    }

    // Takes no version: the kiosk goes back to what it had before its last apply, so the ID and
    // the consent are all the record needs.
    Node& rollback =
        t.command(release, "rollback", "마지막으로 적용하기 전의 버전으로 되돌린다. 손님 화면이 잠깐 꺼진다",
                  to_release([](const Values& v) {
                      return rel::Rollback{v.kiosk("kiosk"), v.flag("yes")};
                  }));
    t.positional(rollback, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.flag(rollback, "yes", "묻지 않고 되돌린다", true);
}

// Declares every command below the top and the two options that belong to no command. Nothing is
// parsed here; the steps are only stored, each holding a reference to `out`, which must therefore
// outlive the tree's parse.
void declare(CommandTree& t, Cmd& out) {
    // The makers return different record types; assigning to `out` picks the matching alternative
    // of the command record. The alternative held afterwards is how the rest of the program knows
    // which command was chosen.
    auto to = [&out](auto make) -> Take { return [&out, make](const tree::Values& v) { out = make(Values(v)); }; };
    // This reference, like those of the commands, stays in use while further nodes are added, so
    // the tree has to keep its nodes at fixed addresses.
    Node& top = t.top();
    // The top options have no step of their own; `parse_args` reads them from the top node once
    // parsing is done.
    t.option(top, "server", server_help, {}, "ws://127.0.0.1:8787", "HV_SERVER");
    t.flag(top, "json", json_help);

    Node& login = t.command(
        top, "login", "운영자 비밀번호로 로그인한다. 한 번 하면 30일 동안 유지되고, 모니터링 툴도 함께 로그인된다",
        to([](const Values& v) { return cmd::Login{v.flag("stdin")}; }));
    t.flag(login, "stdin", "묻지 않고 표준 입력의 첫 줄을 비밀번호로 쓴다(스크립트용)");

    t.command(top, "logout", "로그아웃한다. 이 PC 의 모니터링 툴도 함께 로그아웃된다",
              to([](const Values&) { return cmd::Logout{}; }));

    Node& status = t.command(top, "status", "기기 목록과 상태를 보여 준다",
                             to([](const Values& v) { return cmd::Status{v.flag("watch")}; }));
    t.flag(status, "watch", "2초마다 다시 그린다. Ctrl+C 로 끝낸다");

    t.command(top, "pending", "승인을 기다리는 기기를 보여 준다", to([](const Values&) { return cmd::Pending{}; }));

    Node& approve =
        t.command(top, "approve", "승인을 기다리는 기기를 받아들인다. 키오스크 화면의 확인 코드와 대조한 뒤에 한다",
                  to([](const Values& v) {
                      return cmd::Approve{v.kiosk("kiosk"), v.maybe_code("code"), v.flag("yes")};
                  }));
    t.positional(approve, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.option(approve, "code",
             "키오스크 화면에서 읽은 확인 코드. 주면 서버가 본 코드와 같은지 확인한다. 예: M4T8-W2QD-9KXR",
             code_check());
    t.flag(approve, "yes", "묻지 않고 승인한다. 대조할 사람이 없으므로 `--code` 가 꼭 있어야 한다", true);
    // `--yes` without `--code` is refused as a usage error. Without the rule an approval could go
    // through with neither a person nor a code to compare against.
    approve.rules.push_back({Rule::Requires, "yes", "code"});

    Node& reject =
        t.command(top, "reject", "승인을 기다리는 기기를 돌려보낸다. 그 기기가 다시 접속하면 다시 대기 목록에 나온다",
                  to([](const Values& v) {
                      return cmd::Reject{v.kiosk("kiosk"), v.maybe_code("code")};
                  }));
    t.positional(reject, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.option(reject, "code", "같은 ID 로 기다리는 기기가 여럿일 때, 돌려보낼 쪽의 확인 코드", code_check());

    Node& logs = t.command(top, "logs",
                           "기기의 로그를 보여 준다. 기기가 켜져 있어야 한다. 조건을 주면 맞는 줄 가운데 마지막 줄들을 "
                           "보여 준다",
                           to([](const Values& v) {
                               // The `.value()` on the source holds for the default too, because
                               // "launcher" is itself one of the accepted names. A new default has
                               // to be a name `parse_log_source` takes, or a plain `logs` would
                               // throw.
                               return cmd::Logs{v.kiosk("kiosk"), parse_log_source(v.required("source")).value(),
                                                v.count("lines"), v.maybe_span("since"), v.text("grep")};
                           }));
    t.positional(logs, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.option(logs, "source",
             "어느 로그인가. launcher 는 런처(접속, 명령, 앱을 띄우고 내린 일), app 은 키오스크 앱과 화면에서 난 오류, "
             "agent 는 에이전트(PC 설정, 런처 띄우기), boot 는 hv-boot(어느 에이전트를 띄웠는지, 시험과 되돌리기)",
             source_check(), "launcher");
    t.option(logs, "lines", "마지막 몇 줄을 볼지(최대 1000)", count_check(), "200");
    t.option(logs, "since", std::string("최근 이만큼 동안의 줄만. ") + span_example, span_check());
    t.option(logs, "grep", "이 말이 든 줄만. 대소문자는 가리지 않는다");

    Node& audit = t.command(top, "audit",
                            "운영자가 한 일의 기록을 보여 준다(승인, 거절, 재시작, 적용, 목표 버전과 채널과 iot-api "
                            "바꾸기). 서버에 남은 것을 읽는다",
                            to([](const Values& v) {
                                return cmd::Audit{v.maybe_kiosk("kiosk"), v.maybe_span("since"), v.text("action"),
                                                  v.flag("with_log_reads"), v.count("lines")};
                            }));
    t.option(audit, "kiosk", "이 기기에 대한 것만. 예: KSK-7QF2K3M9", kiosk_check());
    t.option(audit, "since", std::string("최근 이만큼 동안의 것만. ") + span_example, span_check());
    // No check is attached, so any word parses and is handed on as typed; a new kind of action
    // needs only its name added to this help text.
    t.option(audit, "action",
             "이 이름의 일만. 예: approve, reboot, restart_app, apply_release, rollback_release, set_target, "
             "set_channel, set_iot_api, play_music, stop_music, play_video, stop_video, media_status, fetch_log, "
             "move_server, import_device");
    t.flag(audit, "with_log_reads",
           "읽기만 한 것(로그 읽기 fetch_log, 음악·영상 상태 읽기 media_status)도 넣는다. 잦아서 보통은 뺀다");
    t.option(audit, "lines", "마지막 몇 줄을 볼지(최대 1000)", count_check(), "50");

    Node& diagnose = t.command(top, "diagnose",
                               "기기 한 대를 살펴본다. 상태, 패치, 런처 로그와 앱 로그, 그 기기에 한 일의 기록을 한 "
                               "번에 모은다. 꺼져 있는 기기도 되고, 그때는 로그만 빠진다",
                               to([](const Values& v) {
                                   // Unlike in `logs` and `audit`, the span is not optional here:
                                   // the default below always supplies one, so the handler has a
                                   // time limit in every case.
                                   return cmd::Diagnose{v.kiosk("kiosk"), v.span("since")};
                               }));
    t.positional(diagnose, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.option(diagnose, "since", std::string("로그와 기록을 최근 이만큼 동안의 것으로. ") + span_example, span_check(),
             "1h");

    Node& reboot = t.command(top, "reboot",
                             "기기의 PC 를 다시 시작한다. 기기가 켜져 있어야 하고, 꺼져 있으면 보내지 않는다(나중에 "
                             "실행되지 않는다)",
                             to([](const Values& v) {
                                 return cmd::Reboot{v.kiosk("kiosk"), v.flag("yes")};
                             }));
    t.positional(reboot, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.flag(reboot, "yes", "묻지 않고 재시작한다", true);

    Node& restart = t.command(top, "restart-app",
                              "기기의 키오스크 앱을 끄고 다시 띄운다. 반복해서 죽어 멈춰 있던 앱도 이것으로 다시 "
                              "시도한다",
                              to([](const Values& v) {
                                  return cmd::RestartApp{v.kiosk("kiosk"), v.flag("yes")};
                              }));
    t.positional(restart, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.flag(restart, "yes", "묻지 않고 다시 띄운다", true);

    // A different command from `release media`, although both are called "media": names are looked
    // up below their parent. This one makes `cmd::Media` and only asks for a kiosk's state, the
    // other makes `rel::Media` and changes what the kiosk holds.
    Node& media = t.command(top, "media",
                            "키오스크가 지금 트는 음악과 두 번째 모니터의 영상, 그 키오스크에서 고를 수 있는 음악 "
                            "스타일과 영상을 보여 준다",
                            to([](const Values& v) { return cmd::Media{v.kiosk("kiosk")}; }));
    t.positional(media, "kiosk", "KIOSK", kiosk_help, kiosk_check());

    Node& music =
        t.command(top, "music", "키오스크 스피커로 음악을 튼다. 스타일 하나의 곡들을 섞어서 이어 튼다. 끄려면 --stop",
                  to([](const Values& v) {
                      return cmd::Music{v.kiosk("kiosk"), v.text("style"), v.text("track"), v.flag("stop")};
                  }));
    t.positional(music, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.positional(music, "style", "STYLE", "스타일 ID(`hvk media` 로 본다). 예: jazz", {}, false);
    t.option(music, "track", "섞지 않고 목록 순서대로 이 곡부터 튼다. 곡 ID 는 `hvk --json media` 의 styles 에 있다");
    t.flag(music, "stop", "음악을 끈다");
    // Either a style or `--stop` must be given, never both, and a track only makes sense inside a
    // style. So `music KSK-7QF2K3M9 jazz --track t1` and `music KSK-7QF2K3M9 --stop` parse, while
    // `--track t1` without a style does not. The handler can rely on a style whenever `stop` is
    // false.
    music.rules = {{Rule::Conflicts, "style", "stop"},
                   {Rule::Conflicts, "track", "stop"},
                   {Rule::Requires, "track", "style"},
                   {Rule::RequiredUnless, "style", "stop"}};

    Node& video = t.command(top, "video",
                            "키오스크 옆 두 번째 모니터에 영상을 소리 없이 반복해서 튼다. 끄려면 --stop(시계 화면으로 "
                            "돌아간다)",
                            to([](const Values& v) {
                                return cmd::Video{v.kiosk("kiosk"), v.text("video"), v.flag("stop")};
                            }));
    t.positional(video, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.positional(video, "video", "VIDEO", "영상 ID(`hvk media` 로 본다)", {}, false);
    t.flag(video, "stop", "영상을 끈다");
    // Exactly one of the two is given, so the handler finds a video ID whenever `stop` is false.
    video.rules = {{Rule::Conflicts, "video", "stop"}, {Rule::RequiredUnless, "video", "stop"}};

    // A group has no step of its own, so a record comes only from one of the commands declared
    // below it.
    Node& release =
        t.group(top, "release", "새 버전을 기기에 미리 받아 두게 한다(받아 두기만 한다. 돌고 있는 앱은 바뀌지 않는다)");
    declare_release(t, release, out);

    Node& channel =
        t.command(top, "channel", "기기를 다른 채널로 옮긴다. 그 기기는 새 채널의 목표 버전을 받아 두기 시작한다",
                  to([](const Values& v) {
                      return cmd::Channel{v.kiosk("kiosk"), v.channel("channel")};
                  }));
    t.positional(channel, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.positional(channel, "channel", "CHANNEL", "옮길 채널: dev 또는 prod", channel_check());

    Node& iot = t.command(top, "iot-api",
                          "기기의 키오스크 앱이 붙을 iot-api 를 보거나 고른다. 서버 설정에 있는 이름만 고를 수 있다. "
                          "바꾸면 그 기기의 앱이 새 주소로 다시 뜬다. 꺼져 있는 기기는 다음에 연결될 때 바뀐다",
                          to([](const Values& v) {
                              std::optional<IotApiName> api;
                              // An absent name stays empty, which makes the command a question
                              // about the current choice; a present one makes it a change. Only
                              // the form of the name is checked here, because the names that can
                              // be chosen are in the server's settings.
                              if (auto n = v.text("name")) api = proto::iot_api_name_from_str(*n).value();
                              return cmd::IotApi{v.kiosk("kiosk"), std::move(api), v.flag("yes")};
                          }));
    t.positional(iot, "kiosk", "KIOSK", kiosk_help, kiosk_check());
    t.positional(iot, "name", "NAME",
                 "고를 iot-api 의 이름(서버 설정에 있는 것). 예: dev. 주지 않으면 지금 고른 것과 고를 수 있는 것을 "
                 "보여 준다",
                 iot_name_check(), false);
    t.flag(iot, "yes", "바꾼다. 주지 않으면 무엇이 바뀌는지만 말하고 바꾸지 않는다(2 로 끝난다)", true);
    // Consent without a name would have nothing to agree to. A name without `--yes` still parses,
    // so that the handler can describe the change and stop.
    iot.rules = {{Rule::Requires, "yes", "name"}};

    Node& move = t.command(top, "move-server",
                           "기기를 다른 컨트롤 서버(와 릴리스 보관소)로 옮긴다. 새 서버에 기기를 넣고, 서명한 명령을 "
                           "지금 서버를 거쳐 보낸다. 기기는 새 서버에 따로 붙어 보고, 5분 안에 받아들여질 때만 "
                           "옮긴다. 아니면 지금 서버에 남는다. 두 서버에 모두 로그인돼 있어야 하고, 서명 열쇠가 있는 "
                           "PC 에서만 된다(`hv-release sign-move`). 끝낸 값: 0 모두 옮겼거나 이미 거기, 6 남았음·받지 "
                           "않음·옛 런처, 5 기한 안에 결과 없음, 4 꺼져 있음, 3 로그인 필요, 2 --yes 없음·주소의 꼴이 "
                           "틀림, 1 새 서버에 넣지 못함 등 그 밖의 실패, 7 없는 기기",
                           to([](const Values& v) {
                               // Keeps the order and any repeats as typed. With `--channel` the
                               // list is empty, and the handler takes the kiosks from the channel.
                               std::vector<KioskId> kiosks;
                               for (const auto& k : v.texts("kiosks"))
                                   kiosks.push_back(proto::kiosk_id_from_str(k).value());
                               // Filled in by position, so the order has to follow the fields of
                               // `cmd::MoveServer`. The server and the store stay plain texts: a
                               // store may be an address or a folder depending on
                               // `--releases-folder`, and their form is judged by the checks made
                               // before any connection.
                               return cmd::MoveServer{std::move(kiosks),  v.maybe_channel("channel"), v.required("to"),
                                                      v.text("releases"), v.flag("releases_folder"),  v.flag("yes")};
                           }));
    // The list itself may be empty because the rules below demand either kiosks or a channel;
    // making it mandatory would shut out `--channel`.
    t.positionals(move, "kiosks", "KIOSKS", "옮길 기기. 여럿을 줄 수 있다. 예: KSK-7QF2K3M9", kiosk_check()).required =
        false;
    t.option(move, "channel", "기기 대신 이 채널의 기기 전부", channel_check());
    // Has no default, so it must be marked as required for the step's `required("to")` to find a
    // value.
    t.option(move, "to", "새 컨트롤 서버. 예: wss://control.halvora.example").required = true;
    t.option(move, "releases",
             "새 릴리스 보관소. 예: https://releases.halvora.example. 주지 않으면 기기는 쓰던 보관소를 그대로 쓴다. "
             "`--to` 가 지금 서버와 같으면 서버는 그대로 두고 보관소만 바꾼다");
    t.flag(move, "releases_folder",
           "`--releases` 가 주소가 아니라 키오스크 PC 의 폴더(절대 경로)다. 개발 PC 에서 시험할 때만 쓴다");
    t.flag(move, "yes", "옮긴다. 주지 않으면 무엇을 할지만 말하고 2 로 끝난다", true);
    // `--releases-folder` only says how to read `--releases`, so it is refused alone. A missing
    // `--yes` is no usage error: the command parses, and the handler shows its plan.
    move.rules = {{Rule::Conflicts, "kiosks", "channel"},
                  {Rule::RequiredUnless, "kiosks", "channel"},
                  {Rule::Requires, "releases_folder", "releases"}};
}

}  // namespace

// Gives the record of the chosen command with the top options, or what is to be printed in its
// place. The order matters: `args` is made before the tree because the stored steps write into it,
// and the top options can be read only after a successful parse.
std::variant<Args, Printed> parse_args(const std::vector<std::string>& words) {
    Args args;
    CommandTree t(std::string(program_name), std::string(program_version), top_about);
    declare(t, args.command);
    // Ends here with the text to print, before the top options are read, so a half-filled `args`
    // is never handed out.
    if (auto printed = t.parse(words)) return std::move(*printed);
    // The tree's own value type is named in full, because `Values` alone means the converting
    // wrapper above.
    const tree::Values top(t.top());
    args.server = top.required("server");
    args.json = top.flag("json");
    return args;
}

}  // namespace hv::hvk
