// The real hv-kiosk under the real hv-launcher and hv-server: the touch screen follows the
// launcher from connecting, through the approval wait with its code, to ready.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QImage>
#include <boost/asio/ip/address.hpp>

#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/pixels.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {
namespace {

namespace fs = std::filesystem;
using hv::testing::Env;

constexpr std::string_view password = "kiosk-window-password";
const fs::path shots = HV_SHOTS_DIR;

class UnderLauncher : public ::testing::Test {
protected:
    UnderLauncher() : server_port_(hv::testing::free_port()), devtools_port_(hv::testing::free_port()) {
        fs::create_directories(dir_ / "server");
        // The launcher names the pipe itself; the rest of the window environment is the tests'.
        Env env;
        for (auto& e : kiosk_env(devtools_port_))
            if (e.first != "HV_LAUNCHER_PIPE") env.push_back(e);
        env.insert(env.end(), {{"HV_KIOSK_WINDOWED", "1"},
                               {"XDG_DATA_HOME", (dir_ / "xdg").string()},
                               {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                               {"HV_PIPE_DIR", (dir_ / "pipes").string()},
                               {"NO_COLOR", "1"}});
        launcher_.emplace(HV_LAUNCHER_BIN,
                          std::vector<std::string>{"--data-dir", (dir_ / "data").string(), "--app", HV_KIOSK_BIN,
                                                   "--server", "ws://127.0.0.1:" + std::to_string(server_port_)},
                          env);
    }
    ~UnderLauncher() override {
        main_.reset();
        if (launcher_) {
            launcher_->signal(SIGTERM);
            launcher_->wait();
            // A child the web view forked and left behind goes with the launcher's group.
            ::kill(-launcher_->pid(), SIGKILL);
        }
    }

    std::string app_log() const { return read_file(dir_ / "data" / "logs" / "app.log"); }

    DevTools& main_page() {
        if (!main_) {
            auto opened = DevTools::open(devtools_port_, "main.html", start_limit);
            if (!opened) throw std::runtime_error(opened.error().text() + "\n" + app_log());
            main_.emplace(std::move(*opened));
        }
        return *main_;
    }

    // Waits for the screen `name`, saves the page as `png` and checks the title is drawn in its box.
    void expect_shown(const std::string& name, const std::string& png) {
        DevTools& page = main_page();
        ASSERT_TRUE(page.wait_until("document.body.dataset.shown === '" + name + "'", start_limit)) << name << "\n"
                                                                                                    << app_log();
        auto box = page.evaluate_text(
            "(() => { const r = document.getElementById('screen-title').getBoundingClientRect(); return "
            "[r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
        ASSERT_TRUE(box) << box.error().text();
        int x = 0, y = 0, w = 0, h = 0;
        std::sscanf(box->c_str(), "%d %d %d %d", &x, &y, &w, &h);
        auto colour = page.evaluate_text("getComputedStyle(document.getElementById('screen-title')).color");
        ASSERT_TRUE(colour);
        int r = 0, g = 0, b = 0;
        std::sscanf(colour->c_str(), "rgb(%d, %d, %d)", &r, &g, &b);
        auto png_bytes = page.screenshot();
        ASSERT_TRUE(png_bytes) << png_bytes.error().text();
        QImage image;
        ASSERT_TRUE(image.loadFromData(*png_bytes, "PNG"));
        fs::create_directories(shots);
        EXPECT_TRUE(image.save(QString::fromStdString((shots / png).string())));
        EXPECT_GT(hv::testing::pixels_like(image, QRect(x, y, w, h), qRgb(r, g, b)), 1000) << name;
    }

    std::string text_of(const std::string& id) {
        auto t = main_page().evaluate_text("document.getElementById('" + id + "').textContent");
        return t ? *t : "오류: " + t.error().text();
    }

    hv::testing::TempDir dir_;
    unsigned short server_port_;
    unsigned short devtools_port_;
    std::optional<hv::testing::Program> launcher_;
    std::optional<DevTools> main_;
};

TEST_F(UnderLauncher, TheScreenGoesFromConnectingThroughTheApprovalCodeToReady) {
    // No server yet: the launcher keeps trying, and the screen says so.
    std::string out = launcher_->read_until("앱이 인사했다");
    EXPECT_NE(out.find("INFO hv_launcher::supervisor: 앱이 인사했다 version=0.1.0"), std::string::npos) << out;
    expect_shown("connecting", "launcher-connecting.png");
    const std::string kiosk = read_file(dir_ / "data" / "state" / "kiosk-id");
    EXPECT_EQ(text_of("screen-detail"), "키오스크 ID: " + kiosk);

    hv::testing::ServerProgram server(HV_SERVER_BIN, dir_ / "server", password, {}, server_port_);
    out = launcher_->read_until("    확인 코드     ");
    const std::string code = out.substr(out.rfind(' ') + 1, 14);
    expect_shown("waiting_for_approval", "launcher-waiting.png");
    EXPECT_EQ(text_of("screen-code"), "승인 코드: " + code);

    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    op.log_in(std::string(password));
    ASSERT_TRUE(hv::testing::is_done(op.request(proto::OperatorRequest(
        proto::OperatorRequestApprove{*proto::kiosk_id_new(kiosk), *proto::confirmation_code_from_str(code)}))));
    expect_shown("ready", "launcher-ready.png");
    EXPECT_EQ(text_of("screen-detail"), "키오스크 ID: " + kiosk);
}

}  // namespace
}  // namespace hv::kiosk::window_testing
