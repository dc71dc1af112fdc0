/*
 * Draws a built-in SVG into a transparent image, then replaces its colour with the tint named in
 * the first part of the ID.
 */
#include "icon_provider.hpp"

#include <QPainter>
#include <QSvgRenderer>

#include "hv/monitor/icons.hpp"

namespace hv::monitor {

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requested) {
    const QSize out = requested.isValid() && !requested.isEmpty() ? requested : QSize(24, 24);
    if (size) *size = out;
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    const QColor tint(QLatin1Char('#') + id.left(slash));
    const auto document = icon_asset_load(id.mid(slash + 1).toStdString());
    QImage image(out, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // A missing slash, a bad colour or an unknown icon gives a fully transparent image of the
    // requested size, or 24 by 24 when none was asked, not a null one.
    if (slash < 0 || !tint.isValid() || !document) return image;

    QSvgRenderer svg(QByteArray(document->data(), static_cast<qsizetype>(document->size())));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    // The drawing's black strokes only mark the shape: keep their coverage, take the tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    return image;
}

}  // namespace hv::monitor
