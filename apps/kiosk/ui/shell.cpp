#include "shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "hv/heap_warmup.hpp"
#include "hv/kiosk/ai/claude.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/iot/auth.hpp"
#include "hv/kiosk/launcher_link.hpp"
#include "hv/kiosk/media_commands.hpp"
#include "hv/kiosk/screen.hpp"
#include "hv/kiosk/services.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/log.hpp"
#include "page_bridge.hpp"
#include "page_scheme.hpp"
#include "permissions.hpp"
#include "window_page.hpp"

namespace hv::kiosk::ui {
namespace {

constexpr hv::log::Target logger("hv_kiosk::ui");

QString page_url(const char* page) {
    return QStringLiteral("%1://%2/%3").arg(QLatin1String(page_scheme), QLatin1String(page_host), QLatin1String(page));
}

const char* termination_name(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
        case QWebEnginePage::NormalTerminationStatus: return "normal";
        case QWebEnginePage::AbnormalTerminationStatus: return "abnormal";
        case QWebEnginePage::CrashedTerminationStatus: return "crashed";
        case QWebEnginePage::KilledTerminationStatus: return "killed";
    }
    return "unknown";
}

// One window: its view, its page (which stays with our pages) and the page's bridge.
struct Window {
    Window(std::string label, const char* page, const QString& title, QWebEngineProfile* profile, Shared& shared,
           const CommandTable& commands)
        : view(new QWebEngineView),
          web_page(new WindowPage(label, QUrl(page_url(page)), profile, view)),
          channel(new QWebChannel(web_page)),
          bridge(new PageBridge(label, shared, commands, web_page)),
          url(page_url(page)) {
        channel->registerObject(QStringLiteral("bridge"), bridge);
        web_page->setWebChannel(channel);
        answer_permissions(web_page);
        web_page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        web_page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        // An operator's play command comes with no touch on the screen.
        web_page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
        view->setWindowTitle(title);
        view->setContextMenuPolicy(Qt::NoContextMenu);
        QObject::connect(web_page, &QWebEnginePage::loadStarted, bridge, &PageBridge::page_gone);
        QObject::connect(web_page, &QWebEnginePage::renderProcessTerminated, bridge,
                         [this, label](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                             bridge->page_gone();
                             logger.warn("화면을 그리는 프로세스가 끝나 페이지를 다시 연다",
                                         {{"window", label}, {"status", termination_name(status)}, {"code", code}});
                             web_page->load(QUrl(url));
                         });
    }
    ~Window() { delete view; }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // On `screen`: full screen, or a window that fills the screen's free area. The screen is set
    // before the page joins the view and before the native window exists: a view whose page
    // came first, or a window moved later, lands on (or falls back to) the primary screen.
    void show_on(QScreen* screen, bool windowed) {
        view->setScreen(screen);
        view->setGeometry(screen->availableGeometry());
        view->setPage(web_page);
        web_page->load(QUrl(url));
        if (windowed)
            view->show();
        else
            view->showFullScreen();
    }

    QWebEngineView* view;
    QWebEnginePage* web_page;
    QWebChannel* channel;
    PageBridge* bridge;
    QString url;
};

// The link publishes what the launcher says on a watch of its own; the shell's state follows it.
boost::asio::awaitable<void> follow_launcher(Shared& shared, hv::async::WatchReceiver<LauncherScreen> said) {
    for (;;) {
        auto [ec, screen] = co_await said.async_changed();
        if (ec || !screen) co_return;
        shared.launcher_screen.set(std::move(*screen));
    }
}

// The window's thread answers while it beat within the last three seconds; it beats every one.
constexpr auto ui_silence_limit = std::chrono::seconds(3);

}  // namespace

int run_shell(const ShellOptions& options) {
    // Requests and answers of hundreds of kilobytes come and go for months: their pages stay.
    hv::keep_freed_heap();
    // Commands and tasks run on one loop with two threads; the Qt thread only hands work to it.
    boost::asio::io_context io(2);
    auto work = boost::asio::make_work_guard(io);
    Shared shared(io.get_executor(), hv::async::SteadyClock::real());
    load_keys_at_start(shared);
    if (auto built = build_home_services(shared); !built) {
        std::fprintf(stderr, "오류: %s\n", built.error().text().c_str());
        return 1;
    }
    media::load_media_at_start(shared);
    if (auto built = build_place_services(shared); !built) {
        std::fprintf(stderr, "오류: %s\n", built.error().text().c_str());
        return 1;
    }
    if (auto built = ai::build_ai_services(shared, ai::ai_settings_from_env()); !built) {
        std::fprintf(stderr, "오류: %s\n", built.error().text().c_str());
        return 1;
    }
    // Without a launcher there is nobody to say what to show; the launcher link, when there is
    // one, takes the state from its start.
    if (const char* pipe = std::getenv("HV_LAUNCHER_PIPE"); !pipe || !*pipe)
        shared.launcher_screen.set(ScreenStandalone{});
    const CommandTable commands = [&] {
        CommandTable table = kiosk_commands();
        if (options.more_commands) options.more_commands(table);
        return table;
    }();
    // On a strand: the task waits on two channels at once, and the branch that loses is cancelled
    // while the other's completion runs; on the loop's two threads those two would meet.
    boost::asio::co_spawn(boost::asio::make_strand(io), screen_task(shared), boost::asio::detached);
    auto link_settings = LauncherLinkSettings::from_env();
    link_settings.media = media::media_handler(shared);
    link_settings.ui_answers = [&shared] {
        return shared.clock.now() - shared.main_thread_beat.last() < ui_silence_limit;
    };
    auto [app_up, app_up_queue] = hv::async::push_channel<hv::proto::AppUp>();
    auto answers = app_up.clone();
    auto [said, said_view] = hv::async::watch<LauncherScreen>(shared.launcher_screen.subscribe().latest());
    boost::asio::co_spawn(io, follow_launcher(shared, std::move(said_view)), boost::asio::detached);
    boost::asio::co_spawn(
        io, launcher_link_task(std::move(link_settings), std::move(answers), std::move(app_up_queue), std::move(said)),
        boost::asio::detached);
    iot::set_up_iot(shared);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    int code = 0;
    {
        QTimer heartbeat;
        const auto beat = [&shared] { shared.main_thread_beat.beat(shared.clock.now()); };
        beat();
        QObject::connect(&heartbeat, &QTimer::timeout, beat);
        heartbeat.start(1000);

        auto* profile = new QWebEngineProfile(qApp);  // off the record: the pages keep nothing on disk
        profile->installUrlSchemeHandler(page_scheme, new PageScheme(shared.media, profile));
        Window main_window(std::string(kiosk::main_window), "main.html", QStringLiteral("Halvora 키오스크"), profile,
                           shared, commands);
        Window sub_window(std::string(kiosk::sub_window), "sub.html", QStringLiteral("Halvora 키오스크 보조 화면"),
                          profile, shared, commands);

        QScreen* primary = QGuiApplication::primaryScreen();
        main_window.show_on(primary, options.windowed);
        QScreen* second = nullptr;
        for (QScreen* s : QGuiApplication::screens())
            if (s != primary) {
                second = s;
                break;
            }
        if (second) {
            sub_window.show_on(second, options.windowed);
        } else {
            logger.info("두 번째 모니터가 없어 보조 화면을 띄우지 않는다");
        }
        logger.info("창을 열었다", {{"screens", QGuiApplication::screens().size()}, {"windowed", options.windowed}});
        code = QApplication::exec();
    }

    shared.launcher_screen.close();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return code;
}

}  // namespace hv::kiosk::ui
