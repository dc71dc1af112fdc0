/*
 * Answers two page commands from the keys loaded at start-up, without calling a service: one tells
 * which assistant keys are missing, the other hands the page the kakao_js key itself.
 */
#include "hv/kiosk/ai/status.hpp"

#include "hv/json/writer.hpp"

namespace hv::kiosk::ai {
namespace {

// The Kakao keys do not count here. With only openai present the reply is
// {"missing":["anthropic"],"ready":false}.
boost::asio::awaitable<CommandReply> ai_status(Shared& shared, const CommandArgs&) {
    hv::json::Writer w;
    w.begin_object();
    w.key("missing");
    w.begin_array();
    if (!shared.keys.anthropic) w.string("anthropic");
    if (!shared.keys.openai) w.string("openai");
    w.end_array();
    w.key("ready");
    w.boolean(shared.keys.anthropic && shared.keys.openai);
    w.end_object();
    co_return w.take();
}

boost::asio::awaitable<CommandReply> kakao_map_key(Shared& shared, const CommandArgs&) {
    // This is JSON text, so the page receives a null and not an error.
    if (!shared.keys.kakao_js) co_return std::string("null");
    hv::json::Writer w;
    w.string(*shared.keys.kakao_js);
    co_return w.take();
}

}  // namespace

void add_key_commands(CommandTable& table) {
    table.add("ai_status", ai_status);
    table.add("kakao_map_key", kakao_map_key);
}

}  // namespace hv::kiosk::ai
