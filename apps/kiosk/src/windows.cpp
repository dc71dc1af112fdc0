/*
 * Keeps one sink per window label and delivers events to it; connecting a label again replaces its
 * sink.
 */
#include "hv/kiosk/windows.hpp"

#include <fmt/format.h>

#include <utility>

namespace hv::kiosk {

void Windows::connect(std::string_view label, std::shared_ptr<WindowSink> sink) {
    std::lock_guard lock(mu_);
    sinks_.insert_or_assign(std::string(label), std::move(sink));
}

// Erases only the sink that is asking: a page that reconnected has already replaced it, and the
// old one's late goodbye must not cut off the new.
void Windows::disconnect(std::string_view label, const WindowSink* sink) {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(label);
    if (it != sinks_.end() && it->second.get() == sink) sinks_.erase(it);
}

Status Windows::send_window_event(std::string_view label, std::string_view event, std::string_view payload_json) const {
    std::shared_ptr<WindowSink> sink;
    {
        // Only the lookup is locked. The copied pointer keeps the sink alive during delivery, even
        // if it is disconnected meanwhile.
        std::lock_guard lock(mu_);
        if (auto it = sinks_.find(label); it != sinks_.end()) sink = it->second;
    }
    const auto what = [&] { return fmt::format("창 {} 에 {} 이벤트를 보내지 못했다", label, event); };
    if (!sink) return fail(Error(fmt::format("창 {} 의 화면이 아직 이어지지 않았다", label)).context(what()));
    if (auto sent = sink->deliver(event, payload_json); !sent) return fail(std::move(sent.error()).context(what()));
    return {};
}

}  // namespace hv::kiosk
