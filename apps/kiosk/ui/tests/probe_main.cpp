// hv-kiosk with two commands of the window tests: one that reads typed arguments, so the page's
// argument errors can be shown, and one that plays the launcher's part in setting the screen.
#include <cstdint>

#include <fmt/format.h>

#include "hv/kiosk/commands.hpp"
#include "hv/proto/app_pipe.hpp"
#include "kiosk_main.hpp"

namespace {

using hv::kiosk::CommandArgs;
using hv::kiosk::CommandReply;
using hv::kiosk::Shared;

boost::asio::awaitable<CommandReply> probe_args(Shared&, const CommandArgs& args) {
    auto count = args.required<std::uint64_t>("count");
    if (!count) co_return hv::fail(std::move(count.error()));
    auto flag = args.required<bool>("flag");
    if (!flag) co_return hv::fail(std::move(flag.error()));
    co_return fmt::format(R"({{"count":{},"flag":{}}})", *count, *flag);
}

boost::asio::awaitable<CommandReply> probe_set_screen(Shared& shared, const CommandArgs& args) {
    auto screen = args.required<hv::proto::Screen>("screen");
    if (!screen) co_return hv::fail(std::move(screen.error()));
    shared.launcher_screen.set(std::move(*screen));
    co_return std::string("null");
}

}  // namespace

int main(int argc, char** argv) {
    hv::kiosk::ui::ShellOptions options;
    options.more_commands = [](hv::kiosk::CommandTable& table) {
        table.add("probe_args", probe_args);
        table.add("probe_set_screen", probe_set_screen);
    };
    return hv::kiosk::ui::kiosk_main(argc, argv, std::move(options));
}
