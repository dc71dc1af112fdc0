#pragma once
// What the pages play now, as they report it, and what an operator's media command does with
// it: the command carried to the touch screen as a `media` event, answered with the media
// status. Qt-free: events leave through a sink the shell provides.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hv/async/locked.hpp"
#include "hv/json/codec.hpp"
#include "hv/kiosk/media/startup.hpp"
#include "hv/proto/app_pipe.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/media.hpp"

namespace hv::kiosk::media {

// The music the touch screen's player holds.
struct MusicPlaying {
    std::string style;         // the style's id
    std::string track;         // the track's id
    std::uint32_t number = 0;  // its place in the playing list, counted from 1
    bool playing = false;      // false while paused
    friend bool operator==(const MusicPlaying&, const MusicPlaying&) = default;
};
HV_RECORD(MusicPlaying, "MusicPlaying", HV_FIELD(style), HV_FIELD(track), HV_FIELD(number), HV_FIELD(playing));

// The pages' report (`media_now`): the music, or null; the second monitor's video id, or null.
struct MediaNow {
    std::optional<MusicPlaying> music;
    std::optional<std::string> video;
    friend bool operator==(const MediaNow&, const MediaNow&) = default;
};
HV_RECORD(MediaNow, "MediaNow", HV_FIELD(music), HV_FIELD(video));

// Each `media` event an operator's command sends the touch screen carries a number, counted
// from 1; the page's reports carry the number of the last one it took. A report that comes after
// a command but was made before the page took it names an older number and is dropped, so it
// never puts back what the command ended.
class MediaState {
public:
    // A page's report; `seq` is the number of the last `media` event the page took, none when
    // it took none since it loaded (then nothing tells it from a fresh one). True when the
    // second monitor's video changed from what it was last told, so the caller sends it
    // `sub-video` (the first report of no video after start is no change); false also for a
    // report dropped as older than the last command.
    bool report(MediaNow now, std::optional<std::uint64_t> seq = std::nullopt);
    // The number for the next command's event.
    std::uint64_t next_command();
    // What the command of number `seq` told the touch screen to play, until the page reports;
    // a report that already answered that command stays.
    void told(MediaNow now, std::uint64_t seq);
    MediaNow now();
    // The id of the video the second monitor was last told to show.
    std::optional<std::string> sub_video();

private:
    struct Held {
        MediaNow now;
        std::optional<std::string> sub_video;
        std::uint64_t issued = 0;    // the last number given out
        std::uint64_t told = 0;      // the last command that told the page
        std::uint64_t reported = 0;  // the newest number a report named
    };
    hv::async::Locked<Held> held_;
};

// The video the second monitor shows, as `current_sub_video` answers and `sub-video` carries:
// the video object, or null (also for an id the catalog no longer has).
Result<std::string> current_sub_video(const LoadedMedia& media, MediaState& state);

// The media status the loaded catalogs and the pages' report give: names from the catalogs,
// styles from `style_entries`.
proto::MediaStatus media_status(const LoadedMedia& media, const MediaNow& now);

// Sends one event with its JSON payload to a window's page ("main", "sub"); false when it
// could not be delivered.
using WindowEventSink = std::function<bool(std::string_view window, std::string_view event, std::string payload)>;

struct MediaCommands {
    const LoadedMedia& media;
    MediaState& state;
    WindowEventSink send_event;
    // The playing order of a style without a named track; the system's random source unless
    // a test fixes it.
    std::function<std::vector<std::string>(const MusicCatalog&, std::string_view style)> shuffle;

    // One operator command: status answers the status; a play or stop command goes to the
    // touch screen as a `media` event and answers the status after it. An unknown style,
    // track or video, or an event that cannot be delivered, fails; an unknown command is
    // unsupported.
    proto::CommandReply run(const proto::MediaCommand& command);

    // `run`, its reply failed instead when the answer line would be longer than the launcher
    // reads whatever id the launcher gave (the link numbers the answer itself).
    proto::CommandReply bounded_run(const proto::MediaCommand& command);
};

}  // namespace hv::kiosk::media
