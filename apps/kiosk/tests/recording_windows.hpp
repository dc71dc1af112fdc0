#pragma once
// A page for the core's tests: it records every event it is given and, while `failing` is set,
// refuses them as a page that went away would.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hv/kiosk/windows.hpp"

namespace hv::kiosk::testing {

class RecordingWindow final : public WindowSink {
public:
    struct Sent {
        std::string event;
        std::string payload;
        friend bool operator==(const Sent&, const Sent&) = default;
    };

    Status deliver(std::string_view event, std::string_view payload_json) override {
        if (failing) return fail("창이 닫혔다");
        std::lock_guard lock(mu_);
        sent_.push_back({std::string(event), std::string(payload_json)});
        return {};
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

    std::atomic<bool> failing = false;

private:
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
};

}  // namespace hv::kiosk::testing
