#include "kiosk_main.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <QApplication>

#include "hv/cli.hpp"
#include "hv/kiosk/devtools.hpp"
#include "hv/kiosk/services.hpp"
#include "hv/kiosk/version.hpp"
#include "hv/log.hpp"
#include "page_scheme.hpp"

namespace hv::kiosk::ui {
namespace {

constexpr hv::log::Target logger("hv_kiosk");

// The web view's renderers refuse to start as root inside their sandbox and the window stays
// blank or the program dies, its reason only in a line of the web view's own. Said here, in
// words and at once, the launcher's log shows it instead of five silent restarts.
bool sandbox_refuses_root() {
    if (::geteuid() != 0) return false;
    if (std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) return false;
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    return !(flags && std::string_view(flags).find("--no-sandbox") != std::string_view::npos);
}

}  // namespace

int kiosk_main(int argc, char** argv, ShellOptions options) {
    // The command line is ours alone: Qt and the web view see only the program name.
    CLI::App cli{"Halvora 키오스크 앱", "hv-kiosk"};
    hv::cli::korean(cli, std::string(app_version));
    cli.add_flag("--windowed", options.windowed, "전체 화면 대신 보통 창으로 띄운다")->envname("HV_KIOSK_WINDOWED");
    CLI::App* save_keys = cli.add_subcommand("save-ai-keys", "환경 변수의 AI 서비스 키를 앱 폴더에 보관한다");
    if (auto ended = hv::cli::parse(cli, argc, argv)) return *ended;
    if (save_keys->parsed()) {
        // No window: the key names and the path on standard output, log lines on standard error.
        hv::log::to_stderr(false);
        hv::log::set_filter_from_env();
        return save_ai_keys_command(stdout, stderr);
    }

    hv::log::to_console_and_file({});
    hv::log::set_filter_from_env();
    if (sandbox_refuses_root()) {
        logger.error(
            "root 로 띄우면 웹 화면이 샌드박스 안에서 뜨지 못한다. QTWEBENGINE_DISABLE_SANDBOX=1 을 주고 띄우거나 다른 "
            "계정으로 띄워야 한다");
        return 1;
    }
    limit_remote_debugging();
    register_page_scheme();

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    return run_shell(options);
}

}  // namespace hv::kiosk::ui
