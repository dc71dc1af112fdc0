#pragma once
// Pixel checks of the window tests, for programs whose tests link Qt's Gui module (this header
// alone needs it): how many pixels of a box are near a colour, as text drawn in that colour
// leaves many.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <QRect>

namespace hv::testing {

inline ::testing::AssertionResult near(QRgb got, QRgb want, int tolerance = 3) {
    auto d = [](int a, int b) { return std::abs(a - b); };
    if (d(qRed(got), qRed(want)) <= tolerance && d(qGreen(got), qGreen(want)) <= tolerance &&
        d(qBlue(got), qBlue(want)) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << QColor(got).name().toStdString() << " is not "
                                         << QColor(want).name().toStdString();
}

// Pixels inside `box` (in logical pixels; the image's device pixel ratio scales it) near `colour`.
inline int pixels_like(const QImage& image, const QRect& box, QRgb colour, int tolerance = 40) {
    const qreal dpr = image.devicePixelRatio();
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const int px = static_cast<int>(x * dpr), py = static_cast<int>(y * dpr);
            if (px < 0 || py < 0 || px >= image.width() || py >= image.height()) continue;
            if (near(image.pixel(px, py), colour, tolerance)) ++n;
        }
    return n;
}

}  // namespace hv::testing
