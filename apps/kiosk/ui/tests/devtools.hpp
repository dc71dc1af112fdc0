#pragma once
// The window tests' hold on a running hv-kiosk: its pages through the web view's DevTools
// protocol on the loopback port the test gave it. Every wait is bounded; a page that does not
// answer in time is a failure, never a hang.
#include <chrono>
#include <memory>
#include <string>

#include <QByteArray>

#include "hv/error.hpp"

namespace hv::kiosk::window_testing {

class DevTools {
public:
    // The page whose address ends with `page` ("main.html"), waiting up to `limit` for the
    // program to listen and show it.
    static Result<DevTools> open(unsigned short port, std::string page, std::chrono::seconds limit);
    DevTools(DevTools&&) noexcept;
    DevTools& operator=(DevTools&&) noexcept;
    ~DevTools();

    // The value of `expression` (promises awaited) as JSON text; a thrown error is a failure.
    Result<std::string> evaluate(const std::string& expression);
    // The same for an expression whose value is a string.
    Result<std::string> evaluate_text(const std::string& expression);
    // Until `expression` is true, checking every 100 ms, for at most `limit`.
    Status wait_until(const std::string& expression, std::chrono::seconds limit);
    // The page as drawn, PNG bytes.
    Result<QByteArray> screenshot();
    // Crashes the page's renderer, as a fault in the page would; no answer is awaited.
    Status crash();

private:
    struct Impl;
    explicit DevTools(std::unique_ptr<Impl> impl);
    Result<std::string> call(const std::string& method, const std::string& params_json);
    std::unique_ptr<Impl> impl_;
};

// `text` as a JavaScript string literal (JSON's form is one).
std::string js_string(std::string_view text);

}  // namespace hv::kiosk::window_testing
