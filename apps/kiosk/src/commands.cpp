/*
 * Builds the whole command table by letting each feature area add its own commands to one
 * CommandTable, and supplies the handler for current_screen, which answers from the latest
 * launcher_screen and iot_auth values without waiting for a change. The table throws on a repeated
 * name, so names have to differ across the groups added here.
 */
#include "hv/kiosk/commands.hpp"

#include "hv/kiosk/ai/ask.hpp"
#include "hv/kiosk/ai/greeting.hpp"
#include "hv/kiosk/ai/speech.hpp"
#include "hv/kiosk/ai/status.hpp"
#include "hv/kiosk/feeds/home_commands.hpp"
#include "hv/kiosk/feeds/place_commands.hpp"
#include "hv/kiosk/iot/device_commands.hpp"
#include "hv/kiosk/iot/routines.hpp"
#include "hv/kiosk/media_commands.hpp"
#include "hv/kiosk/screen.hpp"

namespace hv::kiosk {

namespace {

boost::asio::awaitable<CommandReply> current_screen(Shared& shared, const CommandArgs&) {
    co_return screen_json(shared.launcher_screen.subscribe().latest(), shared.iot_auth.subscribe().latest());
}

}  // namespace

void add_shell_commands(CommandTable& table) { table.add("current_screen", current_screen); }

CommandTable kiosk_commands() {
    CommandTable table;
    add_shell_commands(table);
    ai::add_key_commands(table);
    ai::add_speech_commands(table);
    ai::add_greeting_commands(table);
    ai::add_ask_commands(table);
    feeds::add_home_commands(table);
    feeds::add_place_commands(table);
    iot::add_iot_device_commands(table);
    iot::add_routine_commands(table);
    media::add_media_commands(table);
    return table;
}

}  // namespace hv::kiosk
