/*
 * Logs the outcome of repeated reads only when it changes: a label's first failure, a different
 * reason, or its recovery. Labels that fail now are kept with their last reason; success removes
 * them.
 */
#include "hv/kiosk/read_failures.hpp"

#include <optional>

#include <fmt/format.h>

#include "hv/log.hpp"

namespace hv::kiosk {
namespace {

constexpr hv::log::Target app_log("hv_kiosk");

}  // namespace

void ReadFailureTracker::report(std::string_view label, const Status& outcome) {
    std::optional<std::string> reason;
    if (!outcome) reason = outcome.error().text();
    bool log = false;
    {
        // Locked for the map alone; the block ends before the log line is written.
        auto failing = failing_.lock();
        auto it = failing->find(label);
        if (reason) {
            if (it == failing->end()) {
                failing->emplace(std::string(label), *reason);
                log = true;
            } else if (it->second != *reason) {
                it->second = *reason;
                log = true;
            }
        } else if (it != failing->end()) {
            failing->erase(it);
            log = true;
        }
    }
    if (!log) return;
    if (reason)
        app_log.warn(fmt::format("{}을 읽지 못했다", label), {{"reason", outcome.error()}});
    else
        app_log.info(fmt::format("{}을 다시 읽었다", label));
}

}  // namespace hv::kiosk
