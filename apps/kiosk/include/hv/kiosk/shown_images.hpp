#pragma once
// The picture addresses the application has handed to its pages (news pictures, place
// pictures). The page's picture command fetches an address only when it is in here, so a page
// cannot have the application fetch just any address for it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "hv/async/locked.hpp"

namespace hv::kiosk {

class ShownImages {
public:
    // Past this many addresses the record starts over at the next insertion, so a kiosk that
    // runs for months does not gather addresses without end.
    static constexpr std::size_t limit = 4000;

    // Adds each address that begins with "https://" or "http://" (exactly so), in order; an
    // address already held stays held once. A record holding more than `limit` addresses is
    // emptied first.
    void record_handed_out(std::span<const std::string> urls);
    // Whether `url` was handed out, as exactly the same text.
    bool contains(std::string_view url);
    std::size_t size();

private:
    hv::async::Locked<std::unordered_set<std::string>> urls_;
};

}  // namespace hv::kiosk
