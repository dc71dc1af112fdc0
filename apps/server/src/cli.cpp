/*
 * Turns the command line and environment into Args or an exit code, and carries out the
 * set-password command. Option values are checked during parsing with the same functions that
 * convert them afterwards, so the conversions can dereference their results. set_password_command
 * obtains the password first, from standard input or two hidden prompts, then opens the store,
 * writes through set_operator_password and reports the database path.
 */
#include "hv/server/cli.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/cli.hpp"
#include "hv/console.hpp"
#include "hv/server/auth.hpp"
#include "hv/server/remote.hpp"
#include "hv/server/store.hpp"
#include "hv/text.hpp"

namespace hv::server {
namespace {

constexpr const char* listen_help =
    "접속을 받을 주소. 서버는 TLS 를 하지 않으므로 이 PC 밖으로 열지 않는다. 밖에서는 프록시를 거쳐 받는다";
constexpr const char* behind_proxy_help =
    "같은 PC 의 프록시(Caddy)가 TLS 를 끝내고 넘겨준다. 이 PC 안에서 온 연결의 `X-Forwarded-For` 맨 끝 주소를 "
    "접속한 쪽의 주소로 기록한다. 주지 않으면 그 머리글을 보지 않는다";
constexpr const char* db_help = "SQLite 파일 경로. 없으면 만든다";
constexpr const char* iot_api_help =
    "기기마다 고를 수 있는 iot-api. `이름=주소` 꼴이고 여러 번 준다. 예: `--iot-api prod=https://... "
    "--iot-api dev=https://iot-dev.halvora.example`. 환경변수로 줄 때는 쉼표로 잇는다. 주지 않으면 운영자는 "
    "iot-api 를 고를 수 없다";
constexpr const char* set_password_about =
    "운영자 비밀번호를 정하거나 바꾼다. 바꾸면 기존 로그인은 모두 풀린다. 서버가 떠 있어도 쓸 수 있다";
constexpr const char* stdin_help = "묻지 않고 표준 입력의 첫 줄을 비밀번호로 쓴다(스크립트용)";

// Every "," splits, on the command line as in the environment; empty entries count.
std::vector<std::string_view> split_entries(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        auto comma = value.find(',');
        // When no comma is left, npos makes this the whole remainder. "a,,b" gives "a", "" and
        // "b"; an empty value gives one empty entry.
        out.push_back(value.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

std::string check_iot_api_value(const std::string& value) {
    for (auto entry : split_entries(value)) {
        auto api = proto::parse_iot_api_spec(entry);
        if (!api) return fmt::format("{}: {}", proto::quoted_form(entry), api.error().message());
    }
    // CLI11 takes an empty string from a validator as acceptance and other text as the error.
    return {};
}

std::string check_listen_value(const std::string& value) {
    if (parse_socket_addr(value)) return {};
    return fmt::format("소켓 주소가 아니다 (예: 127.0.0.1:8787, [::1]:8787): {}", proto::quoted_form(value));
}

Result<std::string> read_stdin_password() {
    // Line endings are stripped from the end, so "abc\r\n" becomes "abc". Trailing spaces stay and
    // are left for check_password_rules to refuse.
    auto line = HV_TRY(read_line(STDIN_FILENO));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!hv::is_utf8(line)) {
        // The rejected text may still be a password, so it is wiped before the string is dropped.
        wipe(line);
        return fail(not_utf8_text);
    }
    return line;
}

Result<std::string> ask_new_password() {
    auto first = with_context(prompt_hidden("새 운영자 비밀번호: "), "비밀번호를 입력받지 못했다");
    if (!first) return first;
    auto second = with_context(prompt_hidden("한 번 더: "), "비밀번호를 입력받지 못했다");
    if (!second) {
        wipe(*first);
        return second;
    }
    // Compared before the second copy is wiped; afterwards only the first is needed, and a
    // mismatch wipes that too.
    bool same = *first == *second;
    wipe(*second);
    if (!same) {
        wipe(*first);
        return fail("두 번 입력한 비밀번호가 서로 다릅니다. 바뀐 것은 없습니다.");
    }
    return first;
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
    // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:8787" splits
    // into "[::1]" and "8787".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    // At most five digits keeps value at or below 99999, so the sum cannot overflow before the
    // range check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;

    std::optional<RemoteAddr> ip;
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        ip = parse_ip_address(host.substr(1, host.size() - 2));
        if (!ip || !ip->is_v6()) return std::nullopt;
    } else {
        ip = parse_ip_address(host);
        // An unbracketed host must be IPv4. "::1:8787" would split into "::1" and "8787", and is
        // refused here because address and port run together.
        if (!ip || !ip->is_v4()) return std::nullopt;
    }
    return boost::asio::ip::tcp::endpoint(*ip, static_cast<unsigned short>(value));
}

std::variant<Args, int> parse_command_line(int argc, const char* const* argv) {
    CLI::App app("Halvora 키오스크 컨트롤 서버", std::string(program_name));
    hv::cli::korean(app, fmt::format("{} {}", program_name, program_version));
    app.require_subcommand(0, 1);

    std::string listen = "127.0.0.1:8787";
    app.add_option("--listen", listen, listen_help)
        ->type_name("LISTEN")
        ->envname("HV_LISTEN")
        ->capture_default_str()
        ->check(CLI::Validator(check_listen_value, "", "socket address"));

    bool behind_proxy = false;
    app.add_flag("--behind-proxy", behind_proxy, behind_proxy_help)
        ->envname("HV_BEHIND_PROXY")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    std::string db = "data/control.db";
    app.add_option("--db", db, db_help)->type_name("DB")->envname("HV_DB")->capture_default_str();

    std::vector<std::string> iot_api_values;
    // Each use of the option takes one value, so the words that follow are not swallowed as
    // further values. Several entries in one value are split at commas.
    app.add_option("--iot-api", iot_api_values, iot_api_help)
        ->type_name("이름=주소")
        ->envname("HV_IOT_APIS")
        ->allow_extra_args(false)
        ->check(CLI::Validator(check_iot_api_value, "", "iot-api"));

    auto* set_password = app.add_subcommand("set-password", set_password_about);
    bool use_stdin = false;
    set_password->add_flag("--stdin", use_stdin, stdin_help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    auto* help = app.add_subcommand("help", "이 도움말이나 주어진 하위 명령의 도움말을 보여준다");
    std::vector<std::string> help_topics;
    help->add_option("COMMAND", help_topics, "도움말을 볼 하위 명령");

    // A value here means the run is over, and it becomes the int alternative of the result.
    if (auto ended = hv::cli::parse(app, argc, argv)) return *ended;

    if (help->parsed()) {
        // Through the formatter: the parser's own help() would describe the help command.
        auto formatter = app.get_formatter();
        if (help_topics.empty()) {
            std::cout << formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
            return 0;
        }
        for (auto* sub : {set_password, help}) {
            if (help_topics.size() == 1 && help_topics.front() == sub->get_name()) {
                std::cout << formatter->make_help(sub, app.get_name() + " " + sub->get_name(),
                                                  CLI::AppFormatMode::Normal);
                return 0;
            }
        }
        std::cerr << hv::cli::unknown_subcommand_text(help_topics.front(), {set_password->get_name(), help->get_name()})
                  << hv::cli::help_hint << "\n";
        return 2;
    }

    Args args;
    // A given value has passed check_listen_value, which uses this parser, and the default parses
    // as well. A new default must keep to the same form.
    args.listen = *parse_socket_addr(listen);
    args.behind_proxy = behind_proxy;
    args.db = db;
    // Splits as check_iot_api_value did, so each entry dereferenced here has already parsed. Order
    // is kept: "a=x,b=y" adds a, then b.
    for (const auto& value : iot_api_values)
        for (auto entry : split_entries(value)) args.iot_apis.push_back(*proto::parse_iot_api_spec(entry));
    if (set_password->parsed()) args.set_password = SetPassword{use_stdin};
    return args;
}

std::string database_file(const std::string& db) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(db, ec);
    // Falls back to the path as given if it cannot be made absolute. Normalizing is textual:
    // "/srv/data/../control.db" becomes "/srv/control.db" without resolving symbolic links.
    return ec ? db : path.lexically_normal().string();
}

Status set_password_command(const std::string& db, bool use_stdin) {
    auto password = use_stdin ? with_context(read_stdin_password(), "표준 입력을 읽지 못했다") : ask_new_password();
    if (!password) return fail(std::move(password).error());
    // Declared after password, so it is destroyed first, while the string it refers to still
    // exists. Being a destructor, it also wipes on the early returns below.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wiped{*password};

    // The database is touched only once the password is in hand.
    auto store = HV_TRY(open_store(db));
    // Read before the write, which would make the first setting and a change look alike; the
    // closing message depends on the difference.
    bool had_password = HV_TRY(store.password_hash()).has_value();
    HV_TRY_VOID(set_operator_password(store, *password));
    if (had_password)
        std::cout << "운영자 비밀번호를 바꿨습니다. 기존 로그인은 모두 풀렸습니다. 운영 도구에서 다시 로그인하세요.\n";
    else
        std::cout << "운영자 비밀번호를 정했습니다. 운영 도구에서 `hvk login` 으로 로그인하세요.\n";
    std::cout << "데이터베이스 파일: " << database_file(db) << "\n";
    std::cout.flush();
    return {};
}

}  // namespace hv::server
