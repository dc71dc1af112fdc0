#pragma once
// The kiosk session table: where operator tasks meet the live kiosk links. Per kiosk with a
// welcomed link, the sending end of the push channel its session drains; per relayed command
// still waiting for the kiosk's answer, the reply slot of the operator request that waits.
//
// The table sits behind a lock of its own (see ServerState); the caller holds it around each
// call, and no call waits. Where the fleet view's lock is held too, it was taken first.
//
// The relayed command and the kiosk's reply are template parameters: the table carries them
// unread.
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "channel.hpp"
#include "hv/proto/identity.hpp"
#include "store.hpp"

namespace hv::server {

template <class Command>
struct CommandPush {
    std::uint64_t id = 0;
    Command command;
};

// What a device session receives for its kiosk.
template <class Command>
using SessionPush = std::variant<CommandPush<Command>, ChannelTarget, proto::IotApi>;

template <class Command, class Reply>
class BasicSessionTable {
public:
    using Push = SessionPush<Command>;

    struct SentCommand {
        std::uint64_t id = 0;
        OneShotReceiver<Reply> reply;  // closes without a value when no reply will come
    };

    // A newer link of the same kiosk replaces the older one's entry, which closes the older
    // session's channel after what was already queued for it.
    PushReceiver<Push> register_session(const proto::KioskId& kiosk, std::uint64_t serial) {
        auto [sender, receiver] = push_channel<Push>();
        sessions_.insert_or_assign(kiosk, Session{std::move(sender), serial});
        return std::move(receiver);
    }

    // Only the link that registered the entry removes it, and with it every reply awaited
    // from this kiosk.
    void unregister_session(const proto::KioskId& kiosk, std::uint64_t serial) {
        auto it = sessions_.find(kiosk);
        if (it == sessions_.end() || it->second.serial != serial) return;
        sessions_.erase(it);
        std::erase_if(awaited_, [&](const auto& entry) { return entry.second.kiosk == kiosk; });
    }

    // Dropped silently when the kiosk has no live link.
    void push_target(const proto::KioskId& kiosk, ChannelTarget target) { push(kiosk, Push(std::move(target))); }
    void push_iot_api(const proto::KioskId& kiosk, proto::IotApi api) { push(kiosk, Push(std::move(api))); }

    // None when the kiosk has no live link of that serial (no ID used up), or when its channel
    // has closed (the ID stays used up).
    std::optional<SentCommand> send_command(const proto::KioskId& kiosk, std::uint64_t serial, Command command) {
        auto it = sessions_.find(kiosk);
        if (it == sessions_.end() || it->second.serial != serial) return std::nullopt;
        std::uint64_t id = ++last_command_id_;
        if (!it->second.sender.push(Push(CommandPush<Command>{id, std::move(command)}))) return std::nullopt;
        auto [sender, receiver] = one_shot<Reply>();
        awaited_.insert_or_assign(id, Awaited{kiosk, std::move(sender)});
        return SentCommand{id, std::move(receiver)};
    }

    // False when the command is not awaited from this kiosk; a wrong kiosk leaves it waiting.
    bool deliver_reply(const proto::KioskId& kiosk, std::uint64_t id, Reply reply) {
        auto it = awaited_.find(id);
        if (it == awaited_.end() || it->second.kiosk != kiosk) return false;
        auto slot = std::move(it->second.reply);
        awaited_.erase(it);
        std::move(slot).send(std::move(reply));
        return true;
    }

    void forget_command(std::uint64_t id) { awaited_.erase(id); }

    // For tests and diagnostics.
    bool has_session(const proto::KioskId& kiosk) const { return sessions_.contains(kiosk); }
    std::size_t awaited_count() const { return awaited_.size(); }

private:
    struct Session {
        PushSender<Push> sender;
        std::uint64_t serial = 0;
    };
    struct Awaited {
        proto::KioskId kiosk;
        OneShotSender<Reply> reply;
    };

    void push(const proto::KioskId& kiosk, Push value) {
        auto it = sessions_.find(kiosk);
        if (it != sessions_.end()) it->second.sender.push(std::move(value));
    }

    std::map<proto::KioskId, Session> sessions_;
    std::unordered_map<std::uint64_t, Awaited> awaited_;
    std::uint64_t last_command_id_ = 0;
};

}  // namespace hv::server
