/*
 * Decides each navigation by frame: an accepted one goes ahead, a refused one is logged and
 * stopped. When the refused one was the top frame's, a load of the home page is also queued for a
 * later turn of the event loop, with home_again_ keeping that to one at a time. Requests for new
 * windows get no page and are only logged.
 */
#include "window_page.hpp"

#include <utility>

#include <QMetaEnum>
#include <QMetaObject>
#include <QWebEngineNewWindowRequest>

#include "hv/log.hpp"
#include "hv/text.hpp"
#include "permissions.hpp"

namespace hv::kiosk::ui {
namespace {

constexpr hv::log::Target logger("hv_kiosk::ui");

}  // namespace

bool accepts_navigation(const QUrl& url, bool main_frame) { return main_frame ? on_our_pages(url) : on_map_frame(url); }

std::string shown_address(const QUrl& url) {
    const std::string text = url.toString().toStdString();
    const std::size_t cut = hv::shown_prefix(text);
    return cut < text.size() ? text.substr(0, cut) + hv::cut_mark(text.size()) : text;
}

WindowPage::WindowPage(std::string label, QUrl home, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), label_(std::move(label)), home_(std::move(home)) {
    // Asked once createWindow has given no page; left unhandled, nothing opens. Said here for
    // the address it names.
    QObject::connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        logger.warn("화면이 연 새 창을 띄우지 않았다",
                    {{"window", label_}, {"url", shown_address(request.requestedUrl())}});
    });
}

bool WindowPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
    if (accepts_navigation(url, main_frame)) return true;
    // valueToKey gives null for a value the enum doesn't name, hence the "?" below.
    const char* kind = QMetaEnum::fromType<NavigationType>().valueToKey(type);
    logger.warn("우리 화면이 아닌 주소로 가지 않았다", {{"window", label_},
                                                        {"url", shown_address(url)},
                                                        {"frame", main_frame ? "top" : "inner"},
                                                        {"kind", kind ? kind : "?"}});
    // If a script tries three refused moves before the event loop runs, three warnings are logged
    // but one load is queued. A refused inner frame leaves the page as it is.
    if (main_frame && !home_again_) {
        // Not from inside the web view's own call.
        home_again_ = true;
        // With this as the context object, Qt drops the queued call if the page is destroyed
        // first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                home_again_ = false;
                load(home_);
            },
            Qt::QueuedConnection);
    }
    return false;
}

QWebEnginePage* WindowPage::createWindow(WebWindowType) { return nullptr; }

}  // namespace hv::kiosk::ui
