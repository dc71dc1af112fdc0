// The window tests share one application on the fixture's X server.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <QGuiApplication>

#include "window.hpp"

void drop_shared_window();

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::ifstream display_file(HV_XVFB_DIR "/display");
    std::string display;
    if (!(display_file >> display)) {
        std::fputs("no X server: the window tests run under the Xvfb fixture (ctest)\n", stderr);
        return 1;
    }
    // QGuiApplication picks its platform and display while it is constructed, so these are set
    // first. The file's word gets a colon: 99 becomes :99.
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    QGuiApplication app(argc, argv);
    hv::monitor::substitute_fonts();
    const int failed = RUN_ALL_TESTS();
    // A Qt window must not outlive its application object, so the shared one goes while app still
    // exists.
    drop_shared_window();
    return failed;
}
