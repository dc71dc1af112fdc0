#pragma once
// The pages carried in the program, served at app://halvora-kiosk/ from its resources. Nothing
// is read from the disk, and only the pages' own files are served: a path outside them, or
// any other host, is not found. The map frame's two files are served at a host of their own,
// app://halvora-kiosk-map/, so the frame is of another origin than the page that holds it and
// reaches neither the page nor its bridge.
//
// The media files are the one exception to "nothing from the disk":
// app://halvora-kiosk/media/{track,cover,video}/<id> serves the file of the loaded catalog
// entry with that id, and nothing else. The page names an id, never a path.
#include <QWebEngineUrlSchemeHandler>

#include "hv/kiosk/media/startup.hpp"

namespace hv::kiosk::ui {

inline constexpr const char* page_scheme = "app";
inline constexpr const char* page_host = "halvora-kiosk";
inline constexpr const char* map_host = "halvora-kiosk-map";

// Before the application object exists, as the web view wants its schemes known at start.
void register_page_scheme();

class PageScheme : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

public:
    // `media` outlives the handler and does not change.
    PageScheme(const media::LoadedMedia& media, QObject* parent) : QWebEngineUrlSchemeHandler(parent), media_(media) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const media::LoadedMedia& media_;
};

}  // namespace hv::kiosk::ui
