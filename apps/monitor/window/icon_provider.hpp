#pragma once
// "image://icon/<RRGGBB>/icons/<name>.svg": a built-in icon drawn at the asked size in one colour.
#include <QQuickImageProvider>

namespace hv::monitor {

class IconProvider : public QQuickImageProvider {
public:
    IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace hv::monitor
