#include "hv/client/media.hpp"

#include <fmt/format.h>

namespace hv::client {

hv::Result<MediaStatus> parse_media_status(const std::optional<std::string>& output) {
    if (!output) return hv::fail("기기가 음악과 영상의 상태를 돌려주지 않았습니다.");
    // The fleet link's nesting limit: the text came over it inside a command answer.
    auto status = hv::json::decode_located<MediaStatus>(*output, {.max_depth = 127});
    if (!status) return hv::fail("기기가 돌려준 음악과 영상의 상태를 읽지 못했습니다: " + status.error().text());
    return std::move(*status);
}

std::string music_label(const MediaStatus& status) {
    if (!status.music) return "끔";
    const MusicNow& m = *status.music;
    return fmt::format("{} · {}번째 곡{}", m.style_name, m.number, m.playing ? "" : " (멈춤)");
}

std::string video_label(const MediaStatus& status) { return status.video ? status.video->name : "끔 (시계 화면)"; }

}  // namespace hv::client
