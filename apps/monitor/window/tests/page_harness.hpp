#pragma once
// One window for a test program, and what its tests do to it: find items by element id, click
// and type through QTest, read the commands the Monitor sent, save screenshots and read their
// pixels.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "bridge.hpp"
#include "hv/monitor/views.hpp"
#include "window.hpp"

namespace hv::monitor::testing {

// QML singletons are registered once per process, so the program has one window.
struct SharedWindow {
    Theme theme;
    Bridge bridge{"ws://127.0.0.1:8787"};
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;

    static SharedWindow& get();
    static void drop();
};

inline SharedWindow*& shared_slot() {
    static SharedWindow* s = nullptr;
    return s;
}

inline SharedWindow& SharedWindow::get() {
    SharedWindow*& s = shared_slot();
    if (!s) {
        s = new SharedWindow;
        s->window = open_window(s->engine, s->bridge, s->theme);
        if (s->window) {
            s->window->show();
            s->window->requestActivate();
            if (!QTest::qWaitForWindowExposed(s->window) || !QTest::qWaitForWindowActive(s->window))
                s->window = nullptr;
        }
    }
    return *s;
}

inline void SharedWindow::drop() {
    delete shared_slot();
    shared_slot() = nullptr;
}

inline QQuickItem* find_in(QQuickItem* item, const QString& name) {
    if (!item || !item->isVisible()) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = find_in(child, name)) return found;
    return nullptr;
}

inline QRgb rgb(Colour c) { return colour_value(c) | 0xFF000000u; }

inline ::testing::AssertionResult near(QRgb got, QRgb want, int tolerance = 3) {
    auto d = [](int a, int b) { return std::abs(a - b); };
    if (d(qRed(got), qRed(want)) <= tolerance && d(qGreen(got), qGreen(want)) <= tolerance &&
        d(qBlue(got), qBlue(want)) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << QColor(got).name().toStdString() << " is not "
                                         << QColor(want).name().toStdString();
}

// Pixels inside `item` whose colour is near `colour`: text drawn in that colour leaves many.
inline int pixels_like(const QImage& image, QQuickItem* item, Colour colour) {
    const QRect box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
    const qreal dpr = image.devicePixelRatio();
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (near(image.pixel(static_cast<int>(x * dpr), static_cast<int>(y * dpr)), rgb(colour), 40)) ++n;
    return n;
}

inline QRgb at(const QImage& image, QPoint p) {
    const qreal dpr = image.devicePixelRatio();
    return image.pixel(static_cast<int>(p.x() * dpr), static_cast<int>(p.y() * dpr));
}

// `image` against the kept reference of `name`: every channel within `tolerance`, except for at
// most `spread` of the pixels (antialiased edges). A missing or different reference leaves the
// new image beside the screenshots as "<name>.candidate.png" for a person to look at.
inline ::testing::AssertionResult matches_reference(const QImage& image, const std::string& name, int tolerance = 24,
                                                    double spread = 0.001) {
    const QString candidate = QString::fromStdString(std::string(HV_SHOTS_DIR) + "/" + name + ".candidate.png");
    const QImage want(QString::fromStdString(std::string(HV_REFERENCE_DIR) + "/" + name + ".png"));
    if (want.isNull()) {
        image.save(candidate);
        return ::testing::AssertionFailure() << "no reference image " << name;
    }
    const QImage got = image.convertToFormat(QImage::Format_RGB32);
    const QImage ref = want.convertToFormat(QImage::Format_RGB32);
    if (got.size() != ref.size()) {
        image.save(candidate);
        return ::testing::AssertionFailure() << name << ": size " << got.width() << "x" << got.height() << " is not "
                                             << ref.width() << "x" << ref.height();
    }
    long off = 0;
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x)
            if (!near(got.pixel(x, y), ref.pixel(x, y), tolerance)) ++off;
    const long allowed = static_cast<long>(spread * got.width() * got.height());
    if (off > allowed) {
        image.save(candidate);
        return ::testing::AssertionFailure() << name << ": " << off << " pixels differ, at most " << allowed;
    }
    return ::testing::AssertionSuccess();
}

class PageTest : public ::testing::Test {
protected:
    Bridge& bridge() { return SharedWindow::get().bridge; }
    QQuickWindow* window() { return SharedWindow::get().window; }

    // Lays the scene out and draws it, as a frame would; twice, since a text's new width can
    // change the layout once more.
    QImage settle() {
        QCoreApplication::processEvents();
        (void)window()->grabWindow();
        QCoreApplication::processEvents();
        return window()->grabWindow();
    }
    QQuickItem* find(const std::string& name) {
        settle();
        return find_in(window()->contentItem(), QString::fromStdString(name));
    }
    QString text_of(const std::string& name) {
        QQuickItem* item = find(name);
        return item ? item->property("text").toString() : QString("<none: %1>").arg(QString::fromStdString(name));
    }
    bool active(const std::string& name) {
        QQuickItem* item = find(name);
        return item && item->property("active").toBool();
    }
    static QPoint centre(QQuickItem* item) {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }
    void click(const std::string& name) {
        QQuickItem* item = find(name);
        ASSERT_NE(item, nullptr) << name;
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre(item));
        settle();
    }
    void type(const QString& text) {
        for (QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, c == ' ' ? Qt::Key_Space : 0, Qt::NoModifier, QString(c));
            QGuiApplication::sendEvent(window(), &press);
        }
        settle();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(window(), k, mods);
        settle();
    }
    // The screenshot stays in the build folder for a person to look at.
    QImage shot(const std::string& name) {
        QImage image = settle();
        std::filesystem::create_directories(HV_SHOTS_DIR);
        image.save(QString::fromStdString(std::string(HV_SHOTS_DIR) + "/" + name + ".png"));
        return image;
    }
};

}  // namespace hv::monitor::testing
