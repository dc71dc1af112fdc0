#pragma once
// The subcommands that send one device command to one kiosk through the server: reading a
// log, restarting the PC or the kiosk application, and looking at or steering its music and
// video. A kiosk that is not connected cannot be reached; nothing is queued for later.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/client/media.hpp"
#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/proto/command.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> logs(const Context& ctx, const cmd::Logs& args);
boost::asio::awaitable<Status> reboot(const Context& ctx, const cmd::Reboot& args);
boost::asio::awaitable<Status> restart_app(const Context& ctx, const cmd::RestartApp& args);
boost::asio::awaitable<Status> media(const Context& ctx, const cmd::Media& args);
boost::asio::awaitable<Status> music(const Context& ctx, const cmd::Music& args);
boost::asio::awaitable<Status> video(const Context& ctx, const cmd::Video& args);

// The fetch_log command `logs` sends, straight from its options.
proto::DeviceCommand fetch_log_command(const cmd::Logs& args);
// A fetched log's lines: split at "\n", a "\r" before it removed, no empty line after a
// final line break.
std::vector<std::string> split_log_lines(std::string_view text);
// A device's multi-line text for the terminal: control characters escaped, except line feeds,
// tabs and a carriage return right before a line feed, which keep the lines as written.
std::string escaped_keeping_lines(std::string_view text);

// The "음악" and "영상" lines of a media status.
std::string media_now_text(const client::MediaStatus& status);
// What `media` prints below the kiosk ID: what plays now, the styles and videos to choose from
// and how to play them.
std::string media_text(const client::MediaStatus& status);

}  // namespace hv::hvk
