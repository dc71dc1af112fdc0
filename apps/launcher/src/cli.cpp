/*
 * Turns the command line and the `HV_` environment variables into Args, or into an exit code when
 * the program should end at once. Each option is declared with its variable, default and checks,
 * and the parser then fills locals that are moved into the result. Options without a default stay
 * unset in Args, so later code can tell "not given" from a value.
 */
#include "hv/launcher/cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/cli.hpp"
#include "hv/launcher/version.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {

constexpr const char* about = "Halvora 키오스크 런처";
constexpr const char* server_help =
    "컨트롤 서버 주소. 설치할 때 정한 값이다. 운영자가 서버를 옮겼으면 옮긴 서버를 쓴다(`state/server.json`)";
constexpr const char* data_dir_help =
    "런처가 상태와 로그를 저장하는 폴더. 사용자 폴더(한글 이름일 수 있다) 아래에 두지 않는다";
constexpr const char* dry_run_power_help =
    "재시작 명령을 받아도 실제로는 재시작하지 않는다. 개발 PC 에서 시험할 때 켠다";
constexpr const char* app_help = "띄우고 지켜볼 키오스크 앱. 주지 않으면 런처 옆의 `hv-kiosk.exe` 다";
constexpr const char* install_dir_help =
    "설치한 프로그램의 폴더. 내장 앱(`hv-kiosk.exe`)을 여기서 찾는다. 에이전트가 넣어 준다. 주지 않으면 런처 "
    "실행 파일의 폴더다(개발 PC, 손으로 띄운 런처)";
constexpr const char* no_app_help = "키오스크 앱을 띄우지 않는다. 런처만 따로 시험할 때 켠다";
constexpr const char* releases_help =
    "새 버전을 가져올 릴리스 보관소. 폴더이거나 `http://`, `https://` 주소다. 주지 않으면 새 버전을 받아 두지 "
    "못한다";

// The Windows data root, in its Linux place.
constexpr const char* default_data_dir = "/var/lib/halvora/kiosk";

// Follows the parser's rule for validators: an empty string accepts the value, and other text is
// the error shown.
std::string check_utf8(const std::string& value) {
    return is_utf8(value) ? std::string{} : "UTF-8 이 아닌 바이트가 있다";
}

std::string check_switch(const std::string& value) {
    return value == "true" || value == "false" ? std::string{}
                                               : fmt::format("true 나 false 여야 한다: {}", quoted_form(value));
}

// A flag named on the command line reads "true"; its variable must say one of the two words,
// where the parser alone would take "1", "yes" or "on" as well.
CLI::Option* add_switch(CLI::App& app, const char* name, bool& value, const char* help, const char* env) {
    return app.add_flag(name, value, help)
        ->envname(env)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(CLI::Validator(check_switch, "{true,false}"));
}

}  // namespace

// Gives Args when the launcher should go on and an int when it should exit with that code.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv) {
    // The usage line names the file the program was started as; --version the program itself.
    std::string shown_name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string(program_name);
    CLI::App app(about, shown_name);
    hv::cli::korean(app, fmt::format("{} {}", program_name, program_version));

    Args args;
    // Set before the option is declared, because capture_default_str copies the value it finds at
    // that moment into the help text.
    std::string server = "ws://127.0.0.1:8787";
    app.add_option("--server", server, server_help)
        ->type_name("SERVER")
        ->envname("HV_SERVER")
        ->capture_default_str()
        ->check(CLI::Validator(check_utf8, "", "UTF-8"));
    std::string data_dir = default_data_dir;
    app.add_option("--data-dir", data_dir, data_dir_help)
        ->type_name("DATA_DIR")
        ->envname("HV_DATA_DIR")
        ->capture_default_str();
    add_switch(app, "--dry-run-power", args.dry_run_power, dry_run_power_help, "HV_DRY_RUN_POWER");
    std::string app_path;
    auto* app_opt = app.add_option("--app", app_path, app_help)->type_name("APP")->envname("HV_APP");
    std::string install_dir;
    auto* install_dir_opt = app.add_option("--install-dir", install_dir, install_dir_help)
                                ->type_name("INSTALL_DIR")
                                ->envname("HV_KIOSK_INSTALL_DIR");
    add_switch(app, "--no-app", args.no_app, no_app_help, "HV_NO_APP");
    std::string releases;
    auto* releases_opt =
        app.add_option("--releases", releases, releases_help)->type_name("RELEASES")->envname("HV_RELEASES");

    // A value here means parsing has already settled how the program ends, so Args is not filled
    // any further.
    if (auto ended = hv::cli::parse(app, argc, argv)) return *ended;

    args.server = std::move(server);
    args.data_dir = std::move(data_dir);
    // The count tells whether a value came in, from the command line or the variable. Testing the
    // string for emptiness would mix up "not given" with an empty value.
    if (app_opt->count() > 0) args.app = std::move(app_path);
    if (install_dir_opt->count() > 0) args.install_dir = std::move(install_dir);
    if (releases_opt->count() > 0) args.releases = std::move(releases);
    return args;
}

}  // namespace hv::launcher
