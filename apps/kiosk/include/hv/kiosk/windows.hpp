#pragma once
// The pages of the application's two windows as the core sees them: a window is reachable once
// its page's bridge has connected and until the page goes away (a reload, a crashed renderer).
// Events sent before that fail, so the caller can log them instead of believing them shown.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hv/error.hpp"

namespace hv::kiosk {

// The touch screen's window and the second monitor's.
inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view sub_window = "sub";

// One connected page. `deliver` is called on any thread and must only hand the event on.
class WindowSink {
public:
    virtual ~WindowSink() = default;
    virtual Status deliver(std::string_view event, std::string_view payload_json) = 0;
};

class Windows {
public:
    // The page of `label` is connected through `sink`, replacing an earlier one.
    void connect(std::string_view label, std::shared_ptr<WindowSink> sink);
    // The page of `label` went away; a later sink of the same window is left alone.
    void disconnect(std::string_view label, const WindowSink* sink);

    // Sends the event `event` with its JSON payload to the page of `label`.
    Status send_window_event(std::string_view label, std::string_view event, std::string_view payload_json) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<WindowSink>, std::less<>> sinks_;
};

}  // namespace hv::kiosk
