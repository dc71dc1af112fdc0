/*
 * Keeps one live session per kiosk and routes pushes and command replies through it. Values pushed
 * here come out at the receiver that register_session returned. A command also leaves a one-shot
 * slot under its id, which ends by a reply, by forget_command or by unregistering the kiosk's
 * current session.
 */
#include "hv/server/sessions.hpp"

#include <utility>

namespace hv::server {

async::PushReceiver<SessionPush> SessionTable::register_session(const proto::KioskId& kiosk, std::uint64_t serial,
                                                                std::vector<SessionPush> first) {
    auto [sender, receiver] = async::push_channel<SessionPush>();
    // Queued before the session enters the table, so these values precede any later push.
    for (auto& value : first) sender.push(std::move(value));
    // Replacing the entry drops the older sending end, which ends the older link's channel.
    sessions_.insert_or_assign(kiosk, Session{std::move(sender), serial});
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

void SessionTable::unregister_session(const proto::KioskId& kiosk, std::uint64_t serial) {
    auto it = sessions_.find(kiosk);
    // A replaced link may unregister late: with serial 6 registered over 5, a call with 5 leaves
    // the newer session alone.
    if (it == sessions_.end() || it->second.serial != serial) return;
    sessions_.erase(it);
    // Dropping the reply slots tells each waiting request at once that no reply will come.
    std::erase_if(awaited_, [&](const auto& entry) { return entry.second.kiosk == kiosk; });
}

void SessionTable::push_target(const proto::KioskId& kiosk, ChannelTarget target) {
    push(kiosk, SessionPush(std::move(target)));
}

void SessionTable::push_iot_api(const proto::KioskId& kiosk, proto::IotApi api) {
    push(kiosk, SessionPush(std::move(api)));
}

std::optional<SessionTable::SentCommand> SessionTable::send_command(const proto::KioskId& kiosk, std::uint64_t serial,
                                                                    proto::DeviceCommand command) {
    auto it = sessions_.find(kiosk);
    if (it == sessions_.end() || it->second.serial != serial) return std::nullopt;
    std::uint64_t id = ++last_command_id_;
    // The slot is stored only after a successful push, so a refused one leaves nothing waiting;
    // its id is simply skipped.
    if (!it->second.sender.push(SessionPush(CommandPush{id, std::move(command)}))) return std::nullopt;
    auto [sender, receiver] = async::one_shot<proto::CommandReply>();
    awaited_.insert_or_assign(id, Awaited{kiosk, std::move(sender)});
    return SentCommand{id, std::move(receiver)};
}

bool SessionTable::deliver_reply(const proto::KioskId& kiosk, std::uint64_t id, proto::CommandReply reply) {
    auto it = awaited_.find(id);
    // An id answered by a different kiosk leaves the slot waiting.
    if (it == awaited_.end() || it->second.kiosk != kiosk) return false;
    auto slot = std::move(it->second.reply);
    // Erased on first use, so a second reply with this id returns false.
    awaited_.erase(it);
    // A request that has gone away meanwhile drops the reply without a word.
    std::move(slot).send(std::move(reply));
    return true;
}

void SessionTable::forget_command(std::uint64_t id) { awaited_.erase(id); }

// Without a session the value is dropped, and callers are not told.
void SessionTable::push(const proto::KioskId& kiosk, SessionPush value) {
    auto it = sessions_.find(kiosk);
    if (it != sessions_.end()) it->second.sender.push(std::move(value));
}

}  // namespace hv::server
