/*
 * Connects the media catalogs and playback state in Shared to two callers: the kiosk's own pages,
 * through the command table, and operators, through the handler. The touch screen's reports update
 * the state, and a changed second-monitor video is pushed on from there. Operator commands run
 * against the same state, so both see one account of what plays.
 */
#include "hv/kiosk/media_commands.hpp"

#include <cstdlib>
#include <utility>

#include "hv/log.hpp"

namespace hv::kiosk::media {
namespace {

constexpr hv::log::Target log("hv_kiosk::media");

boost::asio::awaitable<CommandReply> media_catalog(Shared& shared, const CommandArgs&) {
    co_return write_catalog_answer(shared.media.music.styles, shared.media.music.tracks, shared.media.video.videos);
}

boost::asio::awaitable<CommandReply> current_sub_video_command(Shared& shared, const CommandArgs&) {
    co_return current_sub_video(shared.media, shared.media_state);
}

// The touch screen's report of what plays, with the number of the last `media` event it took. A
// new second-monitor video goes to `sub` at once; a `sub` page not up yet asks for it with
// `current_sub_video` when it is.
CommandReply report_media_now(Shared& shared, const CommandArgs& args) {
    MediaNow now;
    now.music = HV_TRY(args.optional<MusicPlaying>("music"));
    now.video = HV_TRY(args.optional<std::string>("video"));
    const auto seq = HV_TRY(args.optional<std::uint64_t>("seq"));
    // The state has to take the report first, since current_sub_video reads the new id from it.
    // When the video has stopped, the payload is "null", which is sent as well.
    if (shared.media_state.report(std::move(now), seq)) {
        auto payload = HV_TRY(current_sub_video(shared.media, shared.media_state));
        // A failed send is only logged; the report has been stored and still succeeds.
        if (auto sent = send_window_event(shared, sub_window, "sub-video", payload); !sent)
            log.debug("보조 화면에 영상을 알리지 못했다", {{"error", sent.error()}});
    }
    return std::string("null");
}

boost::asio::awaitable<CommandReply> media_now(Shared& shared, const CommandArgs& args) {
    co_return report_media_now(shared, args);
}

}  // namespace

void load_media_at_start(Shared& shared) {
    const auto dir = media_folder(std::getenv("HV_MEDIA_DIR"), shared.app_data_dir);
    // Without a folder `shared.media` is left untouched and startup goes on.
    if (!dir) {
        log.warn("미디어 폴더를 알 수 없어 음악과 영상 없이 시작한다");
        return;
    }
    shared.media = load_media(*dir);
}

void add_media_commands(CommandTable& table) {
    table.add("media_catalog", media_catalog);
    table.add("current_sub_video", current_sub_video_command);
    table.add("media_now", media_now);
}

MediaHandler media_handler(Shared& shared) {
    // `shared` is captured by reference and read when the coroutine runs, so both it and the
    // handler object must outlive every awaitable made here.
    return [&shared](proto::MediaCommand command) -> boost::asio::awaitable<proto::CommandReply> {
        // The empty last member is the shuffle, which makes run fall back to shuffled_style_tracks
        // with a random seed.
        MediaCommands commands{shared.media,
                               shared.media_state,
                               [&shared](std::string_view window, std::string_view event, std::string payload) {
                                   return send_window_event(shared, window, event, payload).has_value();
                               },
                               {}};
        co_return commands.bounded_run(command);
    };
}

}  // namespace hv::kiosk::media
