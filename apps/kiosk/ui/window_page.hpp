#pragma once
// A window's page that stays with our pages. Whatever document its top frame shows holds the
// bridge, and the bridge is the kiosk's whole power (devices, door locks, keys): so the top
// frame goes nowhere but app://halvora-kiosk/, a frame inside it nowhere but the map's own host,
// and no page opens a window. A refused move of the top frame loads the window's own page
// again, so whatever script tried it goes with the old document.
#include <string>

#include <QUrl>
#include <QWebEnginePage>

namespace hv::kiosk::ui {

// Whether a frame of a window's page may go to `url`: the top frame only to our pages, a frame
// inside one only to the map frame's host.
bool accepts_navigation(const QUrl& url, bool main_frame);

// An address as the log shows it: a data address of megabytes costs no megabytes of log.
std::string shown_address(const QUrl& url);

class WindowPage : public QWebEnginePage {
    Q_OBJECT

public:
    // `label` names the window in the log; `home` is its own page.
    WindowPage(std::string label, QUrl home, QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    std::string label_;
    QUrl home_;
    bool home_again_ = false;  // a load of the home page is on its way
};

}  // namespace hv::kiosk::ui
