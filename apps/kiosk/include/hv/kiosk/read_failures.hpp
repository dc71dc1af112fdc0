#pragma once
// The shell's read-failure tracker: a page polls its lists every few seconds, so a broken
// service would write the same warning each time. Per label it logs the start of a run of
// failures and each change of its reason once, and the first success after them once.
#include <map>
#include <string>
#include <string_view>

#include "hv/async/locked.hpp"
#include "hv/error.hpp"

namespace hv::kiosk {

class ReadFailureTracker {
public:
    // One read of `label` ("기기 목록", "루틴 목록") ended with `outcome`.
    void report(std::string_view label, const Status& outcome);

private:
    // Label to the reason of its last read, for the labels whose last read failed.
    hv::async::Locked<std::map<std::string, std::string, std::less<>>> failing_;
};

}  // namespace hv::kiosk
