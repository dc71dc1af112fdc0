#pragma once
// The page tests over the window tests' one window: the same fixture and checks, under the
// names the page tests use.
#include <string>

#include <QImage>
#include <QPoint>

#include "window_support.hpp"

namespace hv::monitor::testing {

using window_testing::find_in;
using window_testing::near;
using window_testing::pixels_like;
using window_testing::rgb;

inline QRgb at(const QImage& image, QPoint p) { return window_testing::at(image, p.x(), p.y()); }

inline ::testing::AssertionResult matches_reference(const QImage& image, const std::string& name) {
    return window_testing::like_reference(image, name);
}

using PageTest = window_testing::WindowTest;
using CommandedPageTest = window_testing::CommandedWindowTest;

}  // namespace hv::monitor::testing
