/*
 * Turns the command line into one action and hands it to the handler the caller supplied.
 * parse_command_line yields either Args or an exit code for a run that ends at parsing. A run
 * without a subcommand leaves Args.command empty, and dispatch_command takes that as the order to
 * run the service. The handlers arrive through Commands and may be unset, in which case the
 * command ends in an error.
 */
#include "hv/agent/main.hpp"

#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/cli.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/proto/identity.hpp"
#include "hv/slots/folders.hpp"

namespace hv::agent {
namespace {

constexpr hv::log::Target log("hv_agent::platform");

constexpr const char* about = "Halvora 키오스크 에이전트. PC 설정을 맞추고 키오스크 계정으로 런처를 띄운다";
constexpr const char* check_about = "바꾸지 않고 지금 값과 바꿀 값, 띄울 런처를 보여 준다. 관리자 권한이 없어도 된다";
constexpr const char* restore_about =
    "에이전트가 바꾼 설정을 처음 값으로 모두 되돌린다. 관리자 권한으로, hv-boot 서비스를 멈춘 뒤에 실행한다. 끝낸 "
    "값: 0 은 모두 되돌림(되돌릴 것이 없었던 때도), 6 은 되돌리지 못한 것이 남음, 1 은 그 밖의 실패. 에이전트 폴더를 "
    "믿을 수 없으면 되돌리지 않고 1 로 끝난다. 그 폴더의 원래 값은 누가 고쳤을지 모른다";
constexpr const char* auto_logon_about =
    "자동 로그인을 켠다. 설치 스크립트(install.ps1)가 관리자 권한으로 부른다. 암호는 인자로 받지 않는다. 이 명령이 "
    "만드는 파이프(`\\\\.\\pipe\\halvora-kiosk-logon-<pipe>`)로 키오스크 계정에게서 받는다. 받은 암호로 로그인해 "
    "보고, LSA 비밀로 넣고, Winlogon 값을 바로 건다. 키오스크 계정의 SID 는 설정 파일에서 읽는다. 설정 파일의 "
    "`auto_logon` 은 이것이 성공한 뒤에 설치 스크립트가 적는다. 끝낸 값: 0 은 켬, 1 은 실패";
constexpr const char* config_help = "설정 파일. 주지 않으면 `<root>\\agent\\config.json` 이다";
constexpr const char* dry_run_help = "되돌리지 않고 무엇을 되돌릴지만 보여 준다";
constexpr const char* force_help =
    "에이전트 폴더를 믿을 수 없어도 되돌린다. 되돌리는 자리는 그래도 에이전트가 거는 자리뿐이다";
constexpr const char* pipe_help = "파이프 이름의 무작위 부분. 32자리 16진수다";
constexpr const char* user_help = "Winlogon 의 `DefaultUserName` 이 될 키오스크 계정 이름";
constexpr const char* domain_help = "`DefaultDomainName`. 로컬 계정이면 컴퓨터 이름이다";

// A build that has not yet been given this run says so instead of doing nothing.
Error not_in_this_build() { return Error("이 hv-agent 에는 아직 이 명령이 없다"); }

}  // namespace

// The int alternative is the exit code of a run that is already over, so the caller must return it
// and not dispatch. With argc 0 there is no argv[0] to take a name from, and program_name stands
// in for it.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv) {
    // Usage lines name the program as it was started.
    std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string(program_name);
    CLI::App app(about, name);
    hv::cli::korean(app, fmt::format("{} {}", program_name, program_version));
    // Zero subcommands must stay allowed, because the bare program is the service. Two in one run
    // are refused.
    app.require_subcommand(0, 1);

    // The options and flags below keep references to these locals and fill them during the parse,
    // so they must be declared before it and outlive it.
    CheckCommand check;
    std::string config;
    auto* check_cmd = app.add_subcommand("check", check_about);
    auto* config_opt = check_cmd->add_option("--config", config, config_help)->type_name("CONFIG");
    check_cmd->add_flag("--json", check.json);

    RestoreCommand restore;
    auto* restore_cmd = app.add_subcommand("restore", restore_about);
    restore_cmd->add_flag("--dry-run", restore.dry_run, dry_run_help);
    restore_cmd->add_flag("--force", restore.force, force_help);
    restore_cmd->add_flag("--json", restore.json);

    AutoLogonCommand auto_logon;
    auto* auto_logon_cmd = app.add_subcommand("auto-logon", auto_logon_about);
    auto_logon_cmd->add_option("--pipe", auto_logon.pipe, pipe_help)->type_name("PIPE")->required();
    auto_logon_cmd->add_option("--user", auto_logon.user, user_help)->type_name("USER")->required();
    auto_logon_cmd->add_option("--domain", auto_logon.domain, domain_help)->type_name("DOMAIN")->required();

    // Until this call has run, the command structs hold only their defaults. They may be copied
    // into Args only after it.
    if (auto ended = hv::cli::parse(app, argc, argv)) return *ended;

    Args args;
    if (check_cmd->parsed()) {
        // The path is copied only if --config was really given, so a check without it keeps the
        // default state of check.config and can be told from one that names a path.
        if (config_opt->count() > 0) check.config = config;
        args.command = check;
    } else if (restore_cmd->parsed()) {
        args.command = restore;
    } else if (auto_logon_cmd->parsed()) {
        args.command = auto_logon;
    }
    return args;
}

// The flag is taken from stdout although the log goes to stderr: if stdout is a file or a pipe,
// isatty gives 0 and the flag is false for the log as well.
void install_logger() {
    hv::log::set_strict_filter_from_env();
    // hv-boot sends both streams into one file, which must hold plain lines.
    hv::log::to_stderr(::isatty(STDOUT_FILENO) == 1);
}

Result<int> dispatch_command(std::optional<AgentCommand> command, const Commands& commands) {
    const std::filesystem::path root = hv::slots::kiosk_root();
    if (!command) {
        log.info(proto::version_text(program_name, program_version));
        // Only exactly "1": "true", " 1" or "01" run the service for real.
        const char* dry_run = std::getenv("HV_AGENT_DRY_RUN");
        // An unset variable gives a null pointer, which must be tested before the string_view is
        // built from it. Unset therefore means no preview.
        const bool preview = dry_run && std::string_view(dry_run) == "1";
        const AgentIdentity identity = read_agent_identity();
        // An unset handler is reported here, before the call, so the abort below is reached only
        // if a service handler did run and came back.
        if (!commands.run_service) return fail(not_in_this_build());
        commands.run_service(root, identity, preview);
        // The service loop ends only with the process.
        std::abort();
    }
    // Each alternative of AgentCommand needs its own lambda here; one added to the variant without
    // a lambda does not compile. Every lambda tests its handler before calling it.
    return std::visit(hv::Overloaded{
                          [&](const CheckCommand& c) -> Result<int> {
                              if (!commands.run_check) return fail(not_in_this_build());
                              return commands.run_check(root, c);
                          },
                          [&](const RestoreCommand& c) -> Result<int> {
                              if (!commands.run_restore) return fail(not_in_this_build());
                              return commands.run_restore(root, c);
                          },
                          [&](const AutoLogonCommand& c) -> Result<int> {
                              if (!commands.run_auto_logon) return fail(not_in_this_build());
                              return commands.run_auto_logon(root, c);
                          },
                      },
                      *command);
}

}  // namespace hv::agent
