#pragma once
// What a page may ask the web view for beyond showing itself. The assistant tab records the
// resident's question, so our own pages get the microphone; nothing else gets anything: no
// camera, screen, location or notifications, and no other origin (the map frame included).
#include <QUrl>
#include <QWebEnginePage>

namespace hv::kiosk::ui {

// Whether `feature`, asked for by a page of `origin`, is granted.
bool grants_feature(const QUrl& origin, QWebEnginePage::Feature feature);

// Answers every permission request of `page` by grants_feature, logging each answer.
void answer_permissions(QWebEnginePage* page);

}  // namespace hv::kiosk::ui
