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
#include "window_support.hpp"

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

// The checks the window tests use, shared.
using window_testing::find_in;
using window_testing::near;
using window_testing::pixels_like;
using window_testing::rgb;

inline QRgb at(const QImage& image, QPoint p) { return window_testing::at(image, p.x(), p.y()); }

inline ::testing::AssertionResult matches_reference(const QImage& image, const std::string& name) {
    return window_testing::like_reference(image, name);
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
