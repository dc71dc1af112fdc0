#pragma once
// One hv-kiosk under the tests' X server, as the launcher would start it, with its pages held
// through DevTools. Its output goes to a log file in the build tree, read back by the tests.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "devtools.hpp"
#include "hv/testing/program.hpp"

namespace hv::kiosk::window_testing {

// Start-up under the sanitizers is slow: the web view alone takes seconds.
inline constexpr auto start_limit = std::chrono::seconds(90);

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string display() {
    std::string d = read_file(std::filesystem::path(HV_XVFB_DIR) / "display");
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    return ":" + d;
}

// The environment of a window test's program: the tests' display, the web view's debugging
// port on loopback, no sandbox as root (the web view refuses it there), and the sanitizer
// settings that the web view's own library needs. The home screen's sources and the AI
// services point at a closed loopback port unless a test serves them: no window test reaches
// out to the internet. A session bus that is not there keeps D-Bus from launching one: its fork
// of the threaded, sanitized program can stop on an allocator lock held by another thread, and
// the program with it.
inline hv::testing::Env kiosk_env(unsigned short port) {
    hv::testing::Env env{
        {"DISPLAY", display()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"QTWEBENGINE_REMOTE_DEBUGGING", fmt::format("127.0.0.1:{}", port)},
        {"ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0"},
        {"HV_LAUNCHER_PIPE", "/nonexistent/hv-launcher"},
        {"HV_NEWS_BASE", "http://127.0.0.1:9"},
        {"HV_MARKET_BASE", "http://127.0.0.1:9"},
        {"HV_AI_BASE", "http://127.0.0.1:9"},
        {"HV_SPEECH_BASE", "http://127.0.0.1:9"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hv-test-bus"},
    };
    if (::geteuid() == 0) env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return env;
}

// The AI service keys in `env` (with its data folders) stored the way an installer stores them,
// by the program's own `save-ai-keys`; its output when that fails.
inline Status save_ai_keys(const std::filesystem::path& exe, hv::testing::Env env) {
    env.emplace_back("DISPLAY", "");
    env.emplace_back("ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0");
    auto saved = hv::testing::run(exe, {"save-ai-keys"}, env);
    if (saved.code != 0)
        return fail(fmt::format("save-ai-keys 가 {} 로 끝났다: {}{}", saved.code, saved.out, saved.err));
    return {};
}

// A finger's press on the middle of the element `selector`: the page gets a trusted click.
inline Status press(DevTools& page, const std::string& selector) {
    auto at =
        page.evaluate_text("(() => { const r = document.querySelector(" + js_string(selector) +
                           ").getBoundingClientRect(); return `${r.left + r.width / 2} ${r.top + r.height / 2}`; })()");
    if (!at) return fail(std::move(at.error()).context(selector + " 를 찾지 못했다"));
    double x = 0, y = 0;
    if (std::sscanf(at->c_str(), "%lf %lf", &x, &y) != 2) return fail(selector + " 의 자리가 이상하다: " + *at);
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        auto sent =
            page.command("Input.dispatchMouseEvent",
                         fmt::format(R"({{"type":"{}","x":{},"y":{},"button":"left","clickCount":1}})", type, x, y));
        if (!sent) return fail(std::move(sent.error()));
    }
    return {};
}

// `text` typed into the element that has the focus.
inline Status type_text(DevTools& page, const std::string& text) {
    auto typed = page.command("Input.insertText", R"({"text":)" + js_string(text) + "}");
    if (!typed) return fail(std::move(typed.error()));
    return {};
}

class RunningKiosk {
public:
    // `exe` with `args`, its output in `log`; `env` over kiosk_env's.
    RunningKiosk(const std::filesystem::path& exe, std::vector<std::string> args, const std::filesystem::path& log,
                 hv::testing::Env env = {})
        : port_(hv::testing::free_port()), log_(log) {
        std::filesystem::create_directories(log.parent_path());
        std::filesystem::remove(log);
        hv::testing::Env all = kiosk_env(port_);
        for (auto& [k, v] : env) {
            std::erase_if(all, [&](const auto& e) { return e.first == k; });
            all.emplace_back(k, v);
        }
        std::vector<std::string> sh_args{"-c", "exec \"$0\" \"$@\" >\"$HV_TEST_LOG\" 2>&1", exe.string()};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        all.emplace_back("HV_TEST_LOG", log.string());
        program_ = std::make_unique<hv::testing::Program>("/bin/sh", sh_args, all);
    }

    // The whole session goes: a child the web view forked and left behind must not outlive the test.
    ~RunningKiosk() {
        main_.reset();
        sub_.reset();
        if (program_) ::kill(-program_->pid(), SIGKILL);
    }
    RunningKiosk(const RunningKiosk&) = delete;
    RunningKiosk& operator=(const RunningKiosk&) = delete;

    unsigned short port() const { return port_; }
    std::string log() const { return read_file(log_); }
    pid_t pid() const { return program_->pid(); }

    // The log once it holds `text`, for at most `limit`; none when it never did.
    std::optional<std::string> wait_log(std::string_view text, std::chrono::seconds limit = start_limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string l = log();
            if (l.find(text) != std::string::npos) return l;
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The page of `page` ("main.html", "sub.html"), opened once.
    Result<DevTools*> page(const std::string& page) {
        auto& slot = page == "main.html" ? main_ : sub_;
        if (!slot) {
            auto opened = DevTools::open(port_, page, start_limit);
            if (!opened) return fail(std::move(opened.error()).context(state() + "로그:\n" + log()));
            slot = std::make_unique<DevTools>(std::move(*opened));
        }
        return slot.get();
    }

private:
    // Whether the program still runs, as the system tells it (R, S, D ... or Z once it ended).
    std::string state() const {
        std::string stat = read_file(fmt::format("/proc/{}/stat", program_->pid()));
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) return "프로그램 상태: 없음\n";
        return fmt::format("프로그램 상태: {}\n", stat[close + 2]);
    }

    unsigned short port_;
    std::filesystem::path log_;
    std::unique_ptr<hv::testing::Program> program_;
    std::unique_ptr<DevTools> main_;
    std::unique_ptr<DevTools> sub_;
};

}  // namespace hv::kiosk::window_testing
