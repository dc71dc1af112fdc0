#pragma once
// Reading a kiosk's media status (the records are the wire's, hv/proto/media.hpp) and the
// labels the operator tools show for it.
#include <optional>
#include <string>

#include "hv/error.hpp"
#include "hv/proto/media.hpp"

namespace hv::client {

using proto::MediaStatus;
using proto::MusicNow;
using proto::StyleEntry;
using proto::VideoEntry;

// The `output` of the kiosk's command_done answer. Fails with one text (no chain): no output,
// or the reader's refusal ending in the line and column where reading stopped.
hv::Result<MediaStatus> parse_media_status(const std::optional<std::string>& output);

// "끔", or "발라드 · 3번째 곡" with " (멈춤)" while paused.
std::string music_label(const MediaStatus& status);
// "끔 (시계 화면)", or the video's name.
std::string video_label(const MediaStatus& status);

}  // namespace hv::client
