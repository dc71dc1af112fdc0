// logs, reboot, restart-app, media, music and video: one device command to one kiosk through
// the server, and what the kiosk answered, shown as text or JSON.
#include "hv/hvk/device_commands.hpp"

#include <fmt/format.h>

#include "hv/client/requests.hpp"
#include "hv/client/rows.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/tables.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

// One JSON document written by `fill`, 32-bit floats at their shortest.
template <class F>
Status print_json_value(F&& fill) {
    json::Writer w(true);
    fill(w);
    std::string text = w.take();
    text += '\n';
    print_out(text);
    return {};
}

// Opens a connection for this one command and holds it until the answer is in. The answer is
// optional text, so callers must handle a kiosk that replies with none.
asio::awaitable<Result<std::optional<std::string>>> send_to(const Context& ctx, const KioskId& kiosk,
                                                            proto::DeviceCommand command) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    co_return co_await client::send_command(*connection, kiosk, std::move(command));
}

// The preview before a restart: the values start after 13 display columns.
std::string restart_preview(const proto::DeviceView& view, std::int64_t at) {
    const client::DeviceRow row = client::device_row(view, at);
    return fmt::format("  기기       {}\n  PC 이름    {}\n  앱         {}\n  켜진 시간  {}\n", view.kiosk_id.str(),
                       escaped_controls(row[client::ColumnKind::Hostname]),
                       escaped_controls(row[client::ColumnKind::App]),
                       escaped_controls(row[client::ColumnKind::Uptime]));
}

// Both restarts: unless `yes`, the kiosk must be on line and the operator must say yes after
// seeing which PC it is; nothing is sent before that.
asio::awaitable<Status> send_with_confirmation(const Context& ctx, const KioskId& kiosk, proto::DeviceCommand command,
                                               std::string_view question, std::string_view label, bool yes) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    if (!yes) {
        // The fleet is asked for over the same connection that later carries the command. If the
        // kiosk is not found on line, the coroutine ends here with an error whose last sentence
        // says that no command was sent.
        HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
        HV_CO_TRY(view, find_online_device(*snapshot, kiosk, " 명령을 보내지 않았습니다."));
        print_out(restart_preview(*view, snapshot->at));
        HV_CO_TRY(agreed, confirm(question));
        // Declining is a normal outcome, not an error, so the status is success.
        if (!*agreed) {
            print_out("보내지 않았습니다.\n");
            co_return Status{};
        }
    }
    HV_CO_TRY(output, co_await client::send_command(*connection, kiosk, std::move(command)));
    // The label is followed by the fixed particle 을, so it must end in a consonant, as 재시작 does.
    // An answer without text leaves the end of the line empty.
    print_out(fmt::format("{} 에 {}을 보냈습니다. {}\n", kiosk.str(), label, escaped_controls(output->value_or(""))));
    co_return Status{};
}

std::string music_value(const client::MediaStatus& status) {
    if (!status.music) return "끔";
    return fmt::format("{}  ({}, 곡 {})", client::music_label(status), status.music->style, status.music->track);
}

std::string video_value(const client::MediaStatus& status) {
    if (!status.video) return "끔 (시계 화면)";
    return fmt::format("{}  ({})", status.video->name, status.video->id);
}

// The last return stands for stopping the video. A status request would land there too, so
// run_media_command must sort it out before calling this.
std::string_view outcome_sentence(const proto::MediaCommand& command) {
    if (std::holds_alternative<proto::MediaCommandPlayMusic>(command)) return "음악을 틀었습니다.";
    if (std::holds_alternative<proto::MediaCommandStopMusic>(command)) return "음악을 껐습니다.";
    if (std::holds_alternative<proto::MediaCommandPlayVideo>(command)) return "두 번째 모니터에 영상을 틀었습니다.";
    return "두 번째 모니터의 영상을 껐습니다.";
}

// The kiosk carries the command out first and answers with its media status after it.
asio::awaitable<Status> run_media_command(const Context& ctx, const KioskId& kiosk, proto::MediaCommand command) {
    // Named (g++ 12 rule: hv/async/named_arguments.hpp).
    proto::DeviceCommand sent(proto::DeviceCommandMedia{command});
    HV_CO_TRY(output, co_await send_to(ctx, kiosk, std::move(sent)));
    // An answer that cannot be read as a media status ends the coroutine before anything is
    // printed.
    HV_CO_TRY(status, client::parse_media_status(*output));

    // The JSON has the same keys for all media commands, so a script can read the state after a
    // change just as after a status request.
    if (ctx.json) {
        co_return print_json_value([&](json::Writer& w) {
            w.begin_object();
            w.key("kiosk_id");
            w.string(kiosk.str());
            w.key("music");
            json::write(w, status->music);
            w.key("video");
            json::write(w, status->video);
            w.key("styles");
            json::write(w, status->styles);
            w.key("videos");
            json::write(w, status->videos);
            w.end_object();
        });
    }
    // Only a status request lists the styles and videos on offer; a change shows what is playing
    // now. command is still whole here because sent was built from a copy.
    if (std::holds_alternative<proto::MediaCommandStatus>(command))
        print_out(fmt::format("{}\n{}", kiosk.str(), media_text(*status)));
    else
        print_out(fmt::format("{} 에서 {}\n{}", kiosk.str(), outcome_sentence(command), media_now_text(*status)));
    co_return Status{};
}

}  // namespace

// ---- texts ----

proto::DeviceCommand fetch_log_command(const cmd::Logs& args) {
    return proto::DeviceCommand(proto::DeviceCommandFetchLog{args.lines, args.source, args.since, args.grep});
}

// Splits at \n and drops a \r directly before it. "a\r\nb" gives "a" and "b"; "a\n" gives just
// "a", with no empty line at the end; "\n\n" gives two empty lines. Empty text gives no lines.
std::vector<std::string> split_log_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a \n after it the \r is part of the text and stays, so a last piece "b\r" is
        // kept as it is.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Escapes control characters but leaves line breaks and tabs, so a log keeps its layout on the
// terminal. A \r is kept only as part of \r\n; alone it would send the cursor back over the line,
// so it is escaped.
std::string escaped_keeping_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool kept = c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (!kept) continue;
        // Escapes the stretch since the last kept character. For "ab\tc" the tab at index 2
        // flushes "ab" and sets start to 3, which leaves "c" for the call after the loop. Between
        // \r and \n the stretch is empty.
        out += escaped_controls(text.substr(start, i - start));
        out += c;
        start = i + 1;
    }
    out += escaped_controls(text.substr(start));
    return out;
}

std::string media_now_text(const client::MediaStatus& status) {
    return render_pairs({{"음악", music_value(status)}, {"영상", video_value(status)}});
}

// Starts with the same two lines that a change prints, then lists styles and videos with the IDs
// that the music and video commands take. An empty list gets a sentence instead of a table with
// only a header.
std::string media_text(const client::MediaStatus& status) {
    std::string out = media_now_text(status);
    out += "\n음악 스타일\n";
    if (status.styles.empty()) {
        out += "  미디어 폴더에 음악이 없습니다.\n";
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const auto& s : status.styles) rows.push_back({s.id, s.name, fmt::format("{}곡", s.tracks.size())});
        out += render_table({"ID", "이름", "곡"}, rows);
    }
    out += "\n영상\n";
    if (status.videos.empty()) {
        out += "  미디어 폴더에 영상이 없습니다.\n";
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const auto& v : status.videos) rows.push_back({v.id, v.name});
        out += render_table({"ID", "이름"}, rows);
    }
    out += "\n틀기: hvk music <기기> <스타일 ID> [--track <곡 ID>]    hvk video <기기> <영상 ID>    끄기: --stop\n";
    return out;
}

// ---- handlers ----

asio::awaitable<Status> logs(const Context& ctx, const cmd::Logs& args) {
    // Kept in a variable and passed on by copy, since the JSON output repeats it under "request".
    const proto::DeviceCommand command = fetch_log_command(args);
    HV_CO_TRY(output, co_await send_to(ctx, args.kiosk, command));
    // The view points into output, which therefore has to stay alive until printing is done. No
    // answer and an empty answer both become empty text.
    const std::string_view text = output->has_value() ? std::string_view(**output) : std::string_view();
    if (ctx.json) {
        co_return print_json_value([&](json::Writer& w) {
            w.begin_object();
            w.key("kiosk_id");
            w.string(args.kiosk.str());
            w.key("request");
            json::write(w, command);
            w.key("lines");
            // Lines go out split but not passed through escaped_controls, unlike the terminal
            // output below.
            json::write(w, split_log_lines(text));
            w.end_object();
        });
    }
    // The kiosk has applied every condition; its lines are shown as they came.
    print_out(text.empty() ? std::string("(맞는 줄이 없습니다)\n") : escaped_keeping_lines(text) + "\n");
    co_return Status{};
}

// Differs from restart_app only in the command, the question and the label; asking and sending are
// done by send_with_confirmation.
asio::awaitable<Status> reboot(const Context& ctx, const cmd::Reboot& args) {
    proto::DeviceCommand command(proto::DeviceCommandReboot{});
    co_return co_await send_with_confirmation(ctx, args.kiosk, std::move(command),
                                              "이 PC 를 지금 재시작할까요? 화면이 꺼졌다가 다시 켜집니다.", "재시작",
                                              args.yes);
}

asio::awaitable<Status> restart_app(const Context& ctx, const cmd::RestartApp& args) {
    proto::DeviceCommand command(proto::DeviceCommandRestartApp{});
    co_return co_await send_with_confirmation(
        ctx, args.kiosk, std::move(command),
        "이 기기의 키오스크 앱을 지금 다시 띄울까요? 화면이 잠깐 꺼졌다가 다시 뜹니다.", "앱 재시작", args.yes);
}

asio::awaitable<Status> media(const Context& ctx, const cmd::Media& args) {
    // Changes nothing on the kiosk; the reply is the status itself, which run_media_command prints
    // in full.
    proto::MediaCommand command(proto::MediaCommandStatus{});
    co_return co_await run_media_command(ctx, args.kiosk, std::move(command));
}

asio::awaitable<Status> music(const Context& ctx, const cmd::Music& args) {
    proto::MediaCommand command(proto::MediaCommandStopMusic{});
    // Starts from stop and becomes play only with a style and without --stop, so --stop wins when
    // both are present. The track is passed along as it was given, present or not.
    if (!args.stop && args.style) command = proto::MediaCommandPlayMusic{*args.style, args.track};
    co_return co_await run_media_command(ctx, args.kiosk, std::move(command));
}

asio::awaitable<Status> video(const Context& ctx, const cmd::Video& args) {
    proto::MediaCommand command(proto::MediaCommandStopVideo{});
    // Same choice as in music: --stop wins over a video ID, and playing needs an ID.
    if (!args.stop && args.video) command = proto::MediaCommandPlayVideo{*args.video};
    co_return co_await run_media_command(ctx, args.kiosk, std::move(command));
}

}  // namespace hv::hvk
