#pragma once
// The launcher's side of the pipe to the kiosk application: the screen to show, hello and
// signs of life on to the supervisor, and media commands out with their answers back. One
// task per application launch; it serves one connection at a time, and only the launch's
// own process.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/async/locked.hpp"
#include "hv/async/watch.hpp"
#include "hv/proto/app_pipe.hpp"

namespace hv::launcher {

// One media command for the application and where its answer goes; the reply channel closes
// unanswered when the connection ends first.
struct MediaRequest {
    proto::MediaCommand command;
    async::OneShotSender<proto::CommandReply> reply;
};

// The sender towards the application's current connection, or none while it is not connected.
using AppLinkSender = std::shared_ptr<async::PushSender<MediaRequest>>;
using AppLink = async::Locked<AppLinkSender>;

// The version of a hello, or none for alive.
using AppSignal = std::optional<std::string>;

// Lines from the application are bounded; a longer one ends its connection. A media status
// carries every track id of the kiosk, escaped inside the answer's output, so the bound is
// that of a media manifest.
inline constexpr std::size_t app_line_limit = 1'048'576;

struct AppPipeInputs {
    std::string name;  // \\.\pipe\halvora-kiosk-<kiosk ID>
    async::WatchReceiver<proto::Screen> screen;
    std::shared_ptr<AppLink> link;
    async::PushSender<AppSignal> signals;
    pid_t app_pid = -1;  // only this process is served
    async::SteadyClock* clock = &async::SteadyClock::real();
};

// Runs until the screen's source or the supervisor's signal channel closes, or until it is
// cancelled.
boost::asio::awaitable<void> run_app_pipe(AppPipeInputs inputs);

}  // namespace hv::launcher
