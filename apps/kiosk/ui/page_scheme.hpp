#pragma once
// The pages carried in the program, served at app://halvora-kiosk/ from its resources. Nothing
// is read from the disk, and only the pages' own files are served: a path outside them, or
// any other host, is not found.
#include <QWebEngineUrlSchemeHandler>

namespace hv::kiosk::ui {

inline constexpr const char* page_scheme = "app";
inline constexpr const char* page_host = "halvora-kiosk";

// Before the application object exists, as the web view wants its schemes known at start.
void register_page_scheme();

class PageScheme : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace hv::kiosk::ui
