#pragma once
// The views' colours, texts and buttons as the values QML binds to.
#include <string_view>

#include <QColor>
#include <QString>
#include <QVariantMap>

#include "hv/monitor/views.hpp"

namespace hv::monitor {

QColor qcolour(Colour c);
QString qtext(std::string_view text);
// A button as QML draws it: id, label, enabled and its opacity.
QVariantMap qbutton(const Button& b);

}  // namespace hv::monitor
