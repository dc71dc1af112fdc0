#pragma once
// Inputs of the assistant tool tests: catalogs, device lists and model inputs given as the
// JSON texts they arrive as, read by the program's own readers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/json/owned.hpp"
#include "hv/kiosk/media/catalog.hpp"
#include "hv/kiosk/records/devices.hpp"

namespace hv::kiosk::ai::testing {

inline media::MusicCatalog music_catalog(std::string_view text) {
    auto r = media::read_music_catalog(text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : media::MusicCatalog{};
}

inline media::VideoCatalog video_catalog(std::string_view text) {
    auto r = media::read_video_catalog(text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : media::VideoCatalog{};
}

inline std::vector<Device> device_list(std::string_view text) {
    auto doc = hv::json::parse(text, {.max_depth = 128});
    EXPECT_TRUE(doc) << doc.error().text();
    if (!doc) return {};
    auto r = read_device_list(doc->root);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<Device>{};
}

inline hv::json::OwnedValue parsed(std::string_view text) {
    auto v = hv::json::OwnedValue::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : hv::json::OwnedValue();
}

inline std::string compact(const hv::json::Value& v) {
    hv::json::Writer w;
    hv::json::write_value(w, v);
    return w.take();
}

}  // namespace hv::kiosk::ai::testing
