#pragma once
// The monitor's one window over a Bridge: the fonts' stand-ins, the icons, the QML root.
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "bridge.hpp"

namespace hv::monitor {

inline constexpr const char* window_title = "Halvora Kiosk Monitor";

// Maps the theme's Windows faces onto the installed ones; before any text is laid out.
void substitute_fonts();

// Loads the root into `engine` with `bridge` and `theme` as its singletons, sized and centred on
// the main display. None when the root could not be made.
QQuickWindow* open_window(QQmlApplicationEngine& engine, Bridge& bridge, Theme& theme);

}  // namespace hv::monitor
