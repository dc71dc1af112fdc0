// hv-monitor: the operators' desktop window over the fleet server.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>
#include <QGuiApplication>

#include "bridge.hpp"
#include "hv/cli.hpp"
#include "hv/monitor/feed.hpp"
#include "hv/proto/identity.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
    // The command line is ours alone: Qt sees only the program name, so "-platform" and the like
    // are unknown options here and never reach it.
    CLI::App cli{"Halvora 키오스크 모니터링 툴", "hv-monitor"};
    hv::cli::korean(cli, "0.1.0");
    std::string server = "ws://127.0.0.1:8787";
    cli.add_option("--server", server, "컨트롤 서버 주소")->type_name("SERVER")->envname("HV_SERVER");
    if (auto ended = hv::cli::parse(cli, argc, argv)) return *ended;

    const std::string version = hv::proto::version_text("hv-monitor", "0.1.0");
    // No console: the line goes nowhere, and start-up goes on.
    std::fputs((version + "\n").c_str(), stdout);
    std::fflush(stdout);

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QGuiApplication app(qt_argc, qt_argv);
    hv::monitor::substitute_fonts();

    hv::monitor::Theme theme;
    hv::monitor::Bridge bridge(server);
    QQmlApplicationEngine engine;
    QQuickWindow* window = hv::monitor::open_window(engine, bridge, theme);
    if (!window) {
        std::fputs("모니터링 툴 창을 열지 못했습니다: QML 루트를 만들지 못했습니다\n", stderr);
        std::abort();
    }
    bridge.start(hv::monitor::spawn_feed(server, version));
    window->show();
    window->requestActivate();
    app.exec();

    // The network thread is detached and may be inside a request: no static destructor may run
    // under it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(0);
}
