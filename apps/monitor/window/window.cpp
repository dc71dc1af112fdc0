/*
 * Prepares what the QML root needs, loads it, then centres the resulting window, which the engine
 * keeps owning.
 */
#include "window.hpp"

#include <QFont>
#include <QGuiApplication>
#include <QQmlContext>
#include <QScreen>

#include "icon_provider.hpp"

namespace hv::monitor {

void substitute_fonts() {
#ifndef _WIN32
    QFont::insertSubstitution(Theme::ui_family(), QStringLiteral("Noto Sans CJK KR"));
    QFont::insertSubstitution(Theme::mono_family(), QStringLiteral("DejaVu Sans Mono"));
#endif
}

QQuickWindow* open_window(QQmlApplicationEngine& engine, Bridge& bridge, Theme& theme) {
    // Registered before the load, which resolves these names; both objects stay the caller's and
    // must outlive the engine's use of them.
    qmlRegisterSingletonInstance("HvMonitor.Core", 1, 0, "Monitor", &bridge);
    qmlRegisterSingletonInstance("HvMonitor.Core", 1, 0, "Theme", &theme);
    engine.addImageProvider(QStringLiteral("icon"), new IconProvider);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/HvMonitor/Main.qml")));
    if (engine.rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
    if (!window) return nullptr;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), window->size());
        // With 1920x1040 available at the origin, an 800x600 window lands at (560, 220).
        frame.moveCenter(screen->availableGeometry().center());
        window->setPosition(frame.topLeft());
    }
    return window;
}

}  // namespace hv::monitor
