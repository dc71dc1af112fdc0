#pragma once
// What the tabs' window tests check in their screenshots: every control a finger presses is
// drawn at least 64 pixels high, with room between it and the next; the looks of a state
// (done, refused, pressed, under way, disabled) are told apart by their colours; and a Korean
// line breaks only between words.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <QRect>

#include "devtools.hpp"

namespace hv::kiosk::window_testing {

inline constexpr int touch_height = 64;
inline constexpr int touch_room = 12;

inline std::string page_text(DevTools& page, const std::string& expression) {
    auto v = page.evaluate_text(expression);
    return v ? *v : "오류: " + v.error().text();
}

// The box of the element `element` (a page expression), in page pixels.
inline QRect box_of(DevTools& page, const std::string& element) {
    const std::string b =
        page_text(page, "(() => { const r = (" + element +
                            ").getBoundingClientRect(); "
                            "return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
    int x = 0, y = 0, w = 0, h = 0;
    EXPECT_EQ(std::sscanf(b.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << element << ": " << b;
    return QRect(x, y, w, h);
}

// The element's text colour as the page computed it.
inline QRgb colour_of(DevTools& page, const std::string& element) {
    const std::string c = page_text(page, "getComputedStyle(" + element + ").color");
    int r = 0, g = 0, b = 0;
    EXPECT_EQ(std::sscanf(c.c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3) << element << ": " << c;
    return qRgb(r, g, b);
}

// The page as drawn now, saved under `name` in the screenshots folder.
inline QImage save_shot(DevTools& page, const std::filesystem::path& shots, const std::string& name) {
    auto png = page.screenshot();
    EXPECT_TRUE(png) << png.error().text();
    QImage image;
    if (!png || !image.loadFromData(*png, "PNG")) return {};
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(image.save(QString::fromStdString((shots / name).string())));
    return image;
}

inline int channel_distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// How high the thing drawn in `box` is, down its middle column: from the first row that differs
// from the page just above the box to the last that differs from the page just below it.
inline int drawn_height(const QImage& image, const QRect& box, int tolerance = 10) {
    const int x = box.center().x();
    const int above = box.top() - 4, below = box.bottom() + 8;
    if (x < 0 || x >= image.width() || above < 0 || below >= image.height()) return 0;
    const QRgb over = image.pixel(x, above), under = image.pixel(x, below);
    int top = -1, bottom = -1;
    for (int y = above + 1; y <= box.bottom(); ++y)
        if (channel_distance(image.pixel(x, y), over) > tolerance) {
            top = y;
            break;
        }
    for (int y = below - 1; y >= box.top(); --y)
        if (channel_distance(image.pixel(x, y), under) > tolerance) {
            bottom = y;
            break;
        }
    return top < 0 || bottom < top ? 0 : bottom - top + 1;
}

struct Control {
    std::string name;
    QRect box;
};

// The controls under `root` (a selector) that are drawn whole on the screen now: inside the
// window and inside the list that scrolls them.
inline std::vector<Control> controls_in(DevTools& page, const std::string& root) {
    const std::string listed = page_text(
        page,
        "(() => { const out = []; const away = new Set(); "
        // What a list scrolls out of its view is not looked into: each would be laid out for it.
        "for (const s of document.querySelectorAll(" +
            js_string(root + " .scroll") +
            ")) { const q = s.getBoundingClientRect(); for (const c of s.children) { "
            "const r = c.getBoundingClientRect(); if (r.bottom <= q.top || r.top >= q.bottom) { away.add(c); "
            "continue; } if (r.top >= q.top && r.bottom <= q.bottom) continue; "
            "for (const k of c.matches('.card') ? [c] : c.querySelectorAll('.card')) { "
            "const b = k.getBoundingClientRect(); if (b.top < q.top || b.bottom > q.bottom) away.add(k); } } } "
            "for (const e of document.querySelectorAll(" +
            js_string(root + " :is(button, input, select, textarea)") +
            ")) { if (away.has(e.closest('.scroll > *')) || away.has(e.closest('.card'))) continue; "
            "const r = e.getBoundingClientRect(); if (r.width === 0 || r.height === 0) continue; "
            "if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) continue; "
            "const s = e.closest('.scroll'); if (s) { const q = s.getBoundingClientRect(); "
            "if (r.top < q.top || r.bottom > q.bottom) continue; } "
            "out.push([r.left, r.top, r.width, r.height].map(Math.round).join(' ') + ' ' + "
            "(e.id || e.textContent.trim().slice(0, 24) || e.placeholder || e.tagName)); } "
            "return out.join('\\n'); })()");
    std::vector<Control> out;
    std::istringstream lines(listed);
    for (std::string l; std::getline(lines, l);) {
        int x = 0, y = 0, w = 0, h = 0, used = 0;
        if (std::sscanf(l.c_str(), "%d %d %d %d %n", &x, &y, &w, &h, &used) != 4) {
            ADD_FAILURE() << "컨트롤 목록을 읽지 못했다: " << l;
            continue;
        }
        out.push_back({l.substr(static_cast<std::size_t>(used)), QRect(x, y, w, h)});
    }
    return out;
}

// Every control under `root` (at least `at_least` of them) is at least 64 pixels high in the
// page and as drawn in `image`, and none is nearer another than 12 pixels.
inline void expect_touch_sized(DevTools& page, const QImage& image, const std::string& root, std::size_t at_least) {
    const auto controls = controls_in(page, root);
    EXPECT_GE(controls.size(), at_least) << root;
    for (const Control& c : controls) {
        EXPECT_GE(c.box.height(), touch_height) << root << " " << c.name;
        EXPECT_GE(drawn_height(image, c.box), touch_height) << root << " " << c.name << " 의 그려진 높이";
    }
    for (std::size_t i = 0; i < controls.size(); ++i)
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const QRect& a = controls[i].box;
            const QRect& b = controls[j].box;
            const int dx = std::max(b.left() - (a.left() + a.width()), a.left() - (b.left() + b.width()));
            const int dy = std::max(b.top() - (a.top() + a.height()), a.top() - (b.top() + b.height()));
            EXPECT_GE(std::max(dx, dy), touch_room) << controls[i].name << " 와 " << controls[j].name;
        }
}

// The average colour of the pixels in `box` that stand out from `background`: the colour of
// what is written or marked there.
inline QRgb mark_colour(const QImage& image, const QRect& box, QRgb background, int threshold = 50) {
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = std::max(0, box.top()); y <= box.bottom() && y < image.height(); ++y)
        for (int x = std::max(0, box.left()); x <= box.right() && x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (channel_distance(p, background) <= threshold) continue;
            r += qRed(p), g += qGreen(p), b += qBlue(p), ++n;
        }
    if (n == 0) return background;
    return qRgb(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
}

inline std::string colour_name(QRgb c) { return QColor(c).name().toStdString(); }

// The characters of the element's text after which a line ends, as the page laid it out.
inline std::string line_ends(DevTools& page, const std::string& element) {
    return page_text(page,
                     "(() => { const node = (" + element +
                         ").firstChild; const range = document.createRange(); const t = node.textContent; "
                         "let out = '', last = null; for (let i = 0; i < t.length; i++) { range.setStart(node, i); "
                         "range.setEnd(node, i + 1); const r = range.getClientRects()[0]; if (!r) continue; "
                         "if (last !== null && r.top > last + 4) out += t[i - 1] === ' ' ? ' ' : t[i - 1]; "
                         "last = r.top; } return out; })()");
}

}  // namespace hv::kiosk::window_testing
