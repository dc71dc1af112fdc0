#pragma once
// What the window tests share: one window for the whole run (QML singletons are registered once
// per process), ways to find, click and type into its items, pixel checks, and the comparison
// of a screenshot with its reference image.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "bridge.hpp"
#include "hv/monitor/feed.hpp"
#include "hv/testing/pixels.hpp"
#include "window.hpp"

namespace hv::monitor::window_testing {

struct Shared {
    Theme theme;
    Bridge bridge{"ws://127.0.0.1:8787"};
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
};

inline Shared* made_shared = nullptr;

inline Shared& shared() {
    static Shared* s = [] {
        auto* made = new Shared;
        made->window = open_window(made->engine, made->bridge, made->theme);
        if (made->window) {
            made->window->show();
            made->window->requestActivate();
            if (!QTest::qWaitForWindowExposed(made->window) || !QTest::qWaitForWindowActive(made->window))
                made->window = nullptr;
        }
        made_shared = made;
        return made;
    }();
    return *s;
}

// Run after the last test, while the application still exists.
inline void drop_shared_window() {
    delete made_shared;
    made_shared = nullptr;
}

inline QQuickItem* find_in(QQuickItem* item, const QString& name) {
    if (!item || !item->isVisible()) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = find_in(child, name)) return found;
    return nullptr;
}

inline QRgb rgb(Colour c) { return colour_value(c) | 0xFF000000u; }

using hv::testing::near;

inline QRgb blend(Colour top, double opacity, Colour under) {
    auto mix = [&](int t, int u) { return static_cast<int>(t * opacity + u * (1 - opacity) + 0.5); };
    const QRgb a = rgb(top), b = rgb(under);
    return qRgb(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

// Pixels inside `item` whose colour is near `colour`: text drawn in that colour leaves many.
inline int pixels_like(const QImage& image, QQuickItem* item, Colour colour) {
    const QRect box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
    return hv::testing::pixels_like(image, box, rgb(colour));
}

inline QRgb at(const QImage& image, int x, int y) {
    const qreal dpr = image.devicePixelRatio();
    return image.pixel(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
}

// `shot` against the image kept in the tree under `name`: the same size, and at most a few
// pixels in a thousand off by more than an anti-aliased edge may differ. HV_UPDATE_REFERENCES=1
// writes the shot as the new reference instead, for a person to look at before committing it.
inline ::testing::AssertionResult like_reference(const QImage& shot, const std::string& name) {
    const QString path = QString::fromStdString(std::string(HV_REFERENCE_DIR) + "/" + name + ".png");
    const QImage got = shot.convertToFormat(QImage::Format_RGB32);
    if (const char* update = std::getenv("HV_UPDATE_REFERENCES"); update && std::string(update) == "1") {
        std::filesystem::create_directories(HV_REFERENCE_DIR);
        if (!got.save(path)) return ::testing::AssertionFailure() << "cannot write " << path.toStdString();
        return ::testing::AssertionSuccess();
    }
    // A missing or different reference leaves the shot beside the screenshots as
    // "<name>.candidate.png", for a person to look at.
    const QString candidate = QString::fromStdString(std::string(HV_SHOTS_DIR) + "/" + name + ".candidate.png");
    const QImage want = QImage(path).convertToFormat(QImage::Format_RGB32);
    if (want.isNull()) {
        got.save(candidate);
        return ::testing::AssertionFailure() << "no reference image " << path.toStdString();
    }
    if (want.size() != got.size()) {
        got.save(candidate);
        return ::testing::AssertionFailure() << name << ": " << got.width() << "x" << got.height() << " against "
                                             << want.width() << "x" << want.height();
    }
    constexpr int channel_tolerance = 48;
    long off = 0;
    for (int y = 0; y < got.height(); ++y) {
        const auto* g = reinterpret_cast<const QRgb*>(got.constScanLine(y));
        const auto* w = reinterpret_cast<const QRgb*>(want.constScanLine(y));
        for (int x = 0; x < got.width(); ++x)
            if (!near(g[x], w[x], channel_tolerance)) ++off;
    }
    const long allowed = static_cast<long>(got.width()) * got.height() * 2 / 1000;
    if (off <= allowed) return ::testing::AssertionSuccess();
    got.save(candidate);
    return ::testing::AssertionFailure() << name << ": " << off << " pixels differ from the reference, at most "
                                         << allowed << " may";
}

// A test over the shared window: its items found by objectName, clicks and keys through QTest.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(shared().window, nullptr) << "the QML root did not load"; }

    Bridge& bridge() { return shared().bridge; }
    QQuickWindow* window() { return shared().window; }

    // Lays the scene out and draws it, as a frame would.
    // Twice: a layout that a text's new width changes settles on the second pass.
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
    // The first visible item that shows exactly `text`.
    QQuickItem* find_text(const QString& text) {
        settle();
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
            if (!item || !item->isVisible()) return nullptr;
            if (item->property("text").toString() == text) return item;
            for (QQuickItem* child : item->childItems())
                if (QQuickItem* found = walk(child)) return found;
            return nullptr;
        };
        return walk(window()->contentItem());
    }
    QString text_of(const std::string& name) {
        QQuickItem* item = find(name);
        return item ? item->property("text").toString() : QString("<none: %1>").arg(QString::fromStdString(name));
    }
    bool active(const std::string& name) {
        QQuickItem* item = find(name);
        return item && item->property("active").toBool();
    }
    QPoint centre(QQuickItem* item) {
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

    // Runs the event loop until `done` holds; the limit only keeps a test from hanging.
    ::testing::AssertionResult wait_until(const std::function<bool()>& done, const std::string& what) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << "never: " << what;
            QTest::qWait(10);
            settle();
        }
        return ::testing::AssertionSuccess();
    }

    // The screenshot stays in the build folder for a person to look at. The pointer rests in
    // the window's bottom corner first, so no hover tint depends on the clicks before.
    QImage shot(const std::string& name) {
        QTest::mouseMove(window(), QPoint(window()->width() - 2, window()->height() - 2));
        QImage image = settle();
        std::filesystem::create_directories(HV_SHOTS_DIR);
        image.save(QString::fromStdString(std::string(HV_SHOTS_DIR) + "/" + name + ".png"));
        return image;
    }
};

// The window over a Monitor whose commands the test reads instead of a network thread.
class CommandedWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        auto ends = hv::async::push_channel<FeedCommand>();
        commands_ = std::make_unique<CommandReceiver>(std::move(ends.second));
        bridge().start(std::move(ends.first));
        settle();
    }
    // What the Monitor sent since the last call.
    std::vector<FeedCommand> sent() {
        std::vector<FeedCommand> out;
        while (auto c = commands_->try_receive()) out.push_back(std::move(*c));
        return out;
    }

    std::unique_ptr<CommandReceiver> commands_;
};

}  // namespace hv::monitor::window_testing
