/*
 * Turns an operator's media command into an event for the touch screen and answers with what the
 * kiosk plays. A command goes from bounded_run to run, which builds the action, takes the next
 * number, sends the event and then stores the expected playback with told. The page's own reports
 * arrive through report with the number of the last event it took. Both sides write the same
 * locked state, and comparing the numbers decides whose account of the playback stays when a
 * report and a command cross.
 */
#include "hv/kiosk/media/state.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "hv/kiosk/media/tracks.hpp"
#include "hv/kiosk/records/plans.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::media {
namespace {

constexpr std::string_view too_big = "음악과 영상 목록이 너무 커서 상태를 보낼 수 없습니다";
constexpr std::string_view undelivered = "키오스크 화면에 명령을 전하지 못했습니다. 앱 화면이 떠 있는지 확인해 주세요";

// The result points into the catalog, so it is good only while the styles stay unchanged. With a
// duplicate id the first entry wins; an unknown id gives null.
const Style* find_style(const MusicCatalog& music, std::string_view id) {
    auto it = std::ranges::find(music.styles, id, &Style::id);
    return it == music.styles.end() ? nullptr : &*it;
}

const Video* find_video(const VideoCatalog& video, std::string_view id) {
    auto it = std::ranges::find(video.videos, id, &Video::id);
    return it == video.videos.end() ? nullptr : &*it;
}

// The compact status, its room taken at once: with every track id it may run to a megabyte.
std::string status_text(const proto::MediaStatus& status) {
    // An estimate for the reserve: a style with a 4-byte id, a 6-byte name and two 5-byte track
    // ids adds 4 + 6 + 32 + 2 * 8 = 58.
    std::size_t size = 128;
    for (const auto& s : status.styles) {
        size += s.id.size() + s.name.size() + 32;
        for (const auto& t : s.tracks) size += t.size() + 3;
    }
    for (const auto& v : status.videos) size += v.id.size() + v.name.size() + 24;
    hv::json::Writer w;
    w.reserve(size);
    hv::json::write(w, status);
    return w.take();
}

// The answer line; quotes inside the output double up when it is escaped.
std::string answer_text(const proto::AppUp& up, std::size_t output_size) {
    hv::json::Writer w;
    w.reserve(output_size + output_size / 4 + 96);
    hv::json::write(w, up);
    return w.take();
}

proto::CommandReply failed(std::string reason) { return proto::CommandReplyFailed{std::move(reason)}; }

// The action and its number, {"kind":...,"seq":N}: the page names the number in its reports.
std::string media_event(const MediaAction& action, std::uint64_t seq) {
    std::string text;
    write_media_action(action, text);
    // Takes off the closing brace so that the number can join as a last member. The action needs
    // at least one member of its own, or the comma would follow the opening brace.
    text.pop_back();  // every action is an object
    text += ",\"seq\":";
    text += std::to_string(seq);
    text += '}';
    return text;
}

}  // namespace

bool MediaState::report(MediaNow now, std::optional<std::uint64_t> seq) {
    auto held = held_.lock();
    // An older number describes playback from before the last delivered command: with `told` at 5,
    // a report numbered 4 is dropped and one numbered 5 is taken. A report without a number is
    // taken too, and leaves `reported` as it is.
    if (seq && *seq < held->told) return false;
    if (seq) held->reported = std::max(held->reported, *seq);
    // `sub_video` follows reports alone, not told, so the second monitor changes once the page has
    // said what it plays. The result tells the caller whether there is a change to pass on.
    const bool changed = now.video != held->sub_video;
    if (changed) held->sub_video = now.video;
    held->now = std::move(now);
    return changed;
}

// The number is used up even if the event then fails to go out; gaps do no harm, as numbers are
// only compared by size.
std::uint64_t MediaState::next_command() { return ++held_.lock()->issued; }

void MediaState::told(MediaNow now, std::uint64_t seq) {
    auto held = held_.lock();
    held->told = std::max(held->told, seq);
    // The page may report before this call is reached. If it has reported number 5, told(now, 5)
    // keeps that report; if it is still at 4, the expected playback replaces it.
    if (held->reported < seq) held->now = std::move(now);
}

MediaNow MediaState::now() { return held_.lock()->now; }

std::optional<std::string> MediaState::sub_video() { return held_.lock()->sub_video; }

// An id the catalog does not have gives the same "null" text as no video at all.
Result<std::string> current_sub_video(const LoadedMedia& media, MediaState& state) {
    const auto id = state.sub_video();
    return write_optional_video(id ? find_video(media.video, *id) : nullptr);
}

proto::MediaStatus media_status(const LoadedMedia& media, const MediaNow& now) {
    proto::MediaStatus status;
    if (now.music) {
        const Style* style = find_style(media.music, now.music->style);
        // A style the catalog does not have shows by its id.
        status.music = proto::MusicNow{now.music->style, style ? style->name : now.music->style, now.music->track,
                                       now.music->number, now.music->playing};
    }
    if (now.video) {
        const Video* video = find_video(media.video, *now.video);
        status.video = proto::VideoEntry{*now.video, video ? video->name : *now.video};
    }
    status.styles = style_entries(media.music);
    status.videos.reserve(media.video.videos.size());
    for (const Video& v : media.video.videos) status.videos.push_back(proto::VideoEntry{v.id, v.name});
    return status;
}

proto::CommandReply MediaCommands::run(const proto::MediaCommand& command) {
    // The action for the touch screen and what plays once it has taken it; none for status.
    std::optional<MediaAction> action;
    // Starting from the current playback lets a video command keep the music part, and lets a
    // status command answer with it unchanged.
    MediaNow after = state.now();
    if (std::holds_alternative<hv::json::Unknown>(command)) return proto::CommandReplyUnsupported{};
    if (auto* play = std::get_if<proto::MediaCommandPlayMusic>(&command)) {
        const Style* style = find_style(media.music, play->style);
        if (!style) return failed("이 키오스크에 없는 음악 스타일입니다: " + hv::quoted_form(play->style));
        PlayMusic music{style->id, style->name, {}, std::nullopt};
        std::uint32_t number = 1;
        if (play->track) {
            // Catalog order, not a shuffle, so that the position means something: with tracks a,
            // b, c and a request for b, `number` becomes 2 and `start` is b.
            for (const Track& t : media.music.tracks)
                if (t.style == style->id) music.tracks.push_back(t.id);
            auto at = std::ranges::find(music.tracks, *play->track);
            if (at == music.tracks.end())
                return failed("이 음악 스타일에 없는 곡입니다: " + hv::quoted_form(*play->track));
            number = static_cast<std::uint32_t>(at - music.tracks.begin()) + 1;
            music.start = *play->track;
        } else {
            music.tracks = shuffle ? shuffle(media.music, style->id) : shuffled_style_tracks(media.music, style->id);
        }
        // A loaded style always has a track; a style without one has nothing to play.
        if (music.tracks.empty()) return failed("이 음악 스타일에는 곡이 없습니다: " + hv::quoted_form(style->id));
        // Has to come before the move below, which takes the track list and `start` away from
        // `music`.
        after.music = MusicPlaying{style->id, music.start ? *music.start : music.tracks.front(), number, true};
        action = std::move(music);
    } else if (auto* play = std::get_if<proto::MediaCommandPlayVideo>(&command)) {
        const Video* video = find_video(media.video, play->video);
        if (!video) return failed("이 키오스크에 없는 영상입니다: " + hv::quoted_form(play->video));
        after.video = video->id;
        action = PlayVideo{video->id, video->name};
    } else if (std::holds_alternative<proto::MediaCommandStopMusic>(command)) {
        after.music.reset();
        action = StopMusic{};
    } else if (std::holds_alternative<proto::MediaCommandStopVideo>(command)) {
        after.video.reset();
        action = StopVideo{};
    }
    if (action) {
        const std::uint64_t seq = state.next_command();
        // A missing or failing sender leaves before told is called, so the stored playback stays
        // what it was.
        if (!send_event || !send_event("main", "media", media_event(*action, seq)))
            return failed(std::string(undelivered));
        // The page reports what it plays soon after; until then the status says what it was told.
        state.told(after, seq);
        // Read back rather than reused: a report with this number or a later one may already have
        // replaced the expected playback.
        after = state.now();
    }
    return proto::CommandReplyDone{status_text(media_status(media, after))};
}

proto::CommandReply MediaCommands::bounded_run(const proto::MediaCommand& command) {
    proto::CommandReply reply = run(command);
    const auto* done = std::get_if<proto::CommandReplyDone>(&reply);
    if (!done || !done->output) return reply;
    // Taken here because `reply` is moved into the answer just below.
    const std::size_t output_size = done->output->size();
    // The longest id there is gives the longest line this reply can make.
    proto::AppUp up = proto::AppUpAnswer{std::numeric_limits<std::uint64_t>::max(), std::move(reply)};
    // The limit applies to the whole escaped line, not to the output alone. The command has
    // already run by now, so an action that was sent stays in effect even when the answer is
    // too_big.
    const bool fits = answer_text(up, output_size).size() <= proto::app_line_limit;
    if (!fits) return failed(std::string(too_big));
    return std::get<proto::AppUpAnswer>(std::move(up)).reply;
}

}  // namespace hv::kiosk::media
