/*
 * Remembers, under a lock, the web image URLs handed out, so others can be told apart.
 */
#include "hv/kiosk/shown_images.hpp"

namespace hv::kiosk {

void ShownImages::record_handed_out(std::span<const std::string> urls) {
    auto held = urls_.lock();
    // Clearing before inserting keeps the newest batch known; the set may pass the limit by that
    // batch.
    if (held->size() > limit) held->clear();
    for (const auto& url : urls)
        if (url.starts_with("https://") || url.starts_with("http://")) held->insert(url);
}

bool ShownImages::contains(std::string_view url) { return urls_.lock()->contains(std::string(url)); }

std::size_t ShownImages::size() { return urls_.lock()->size(); }

}  // namespace hv::kiosk
