#pragma once
// What a page may ask the web view for beyond showing itself. The assistant tab records the
// resident's question, so our own pages get the microphone; nothing else gets anything: no
// camera, screen, location or notifications, and no other origin (the map frame included).
// The same origin rule tells the windows where they may go and the bridge whom it serves.
#include <QUrl>
#include <QWebEnginePage>

namespace hv::kiosk::ui {

// Whether `url` is one of our pages' addresses: app://halvora-kiosk/ and any path after it,
// nothing between the host and the path.
bool on_our_pages(const QUrl& url);
// The same for the map frame's own host, app://halvora-kiosk-map/.
bool on_map_frame(const QUrl& url);

// Whether `feature`, asked for by a page of `origin`, is granted.
bool grants_feature(const QUrl& origin, QWebEnginePage::Feature feature);

// Answers every permission request of `page` by grants_feature, logging each answer.
void answer_permissions(QWebEnginePage* page);

}  // namespace hv::kiosk::ui
