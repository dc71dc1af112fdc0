/*
 * Converts view values for Qt: text is UTF-8 taken by length, needing no terminator, and colours
 * always come out opaque.
 */
#include "qt_values.hpp"

namespace hv::monitor {

QColor qcolour(Colour c) { return QColor::fromRgb(static_cast<QRgb>(colour_value(c))); }

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QVariantMap qbutton(const Button& b) {
    return {{"id", qtext(b.id)}, {"label", qtext(b.label)}, {"enabled", b.enabled}, {"opacity", b.opacity()}};
}

}  // namespace hv::monitor
