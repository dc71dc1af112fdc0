#pragma once
// The kiosk session table: where operator tasks meet the live kiosk links. Per kiosk with a
// welcomed link, the sending end of the push channel its session drains; per relayed command
// still waiting for the kiosk's answer, the reply slot of the operator request that waits.
//
// The table sits behind a lock of its own (see ServerState); the caller holds it around each
// call, and no call waits. Where the fleet view's lock is held too, it was taken first.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hv/async/channel.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"
#include "hv/server/store.hpp"

namespace hv::server {

struct CommandPush {
    std::uint64_t id = 0;
    proto::DeviceCommand command;
};

// What a device session receives for its kiosk: sent as DeviceDown command, target, iot_api.
using SessionPush = std::variant<CommandPush, ChannelTarget, proto::IotApi>;

class SessionTable {
public:
    struct SentCommand {
        std::uint64_t id = 0;
        async::OneShotReceiver<proto::CommandReply> reply;  // closes without a value when no reply will come
    };

    // A newer link of the same kiosk replaces the older one's entry, which closes the older
    // session's channel after what was already queued for it.
    // `first` is queued before anything pushed later.
    async::PushReceiver<SessionPush> register_session(const proto::KioskId& kiosk, std::uint64_t serial,
                                                      std::vector<SessionPush> first = {});
    // Only the link that registered the entry removes it, and with it every reply awaited
    // from this kiosk.
    void unregister_session(const proto::KioskId& kiosk, std::uint64_t serial);

    // Dropped silently when the kiosk has no live link.
    void push_target(const proto::KioskId& kiosk, ChannelTarget target);
    void push_iot_api(const proto::KioskId& kiosk, proto::IotApi api);

    // None when the kiosk has no live link of that serial (no ID used up), or when its channel
    // has closed (the ID stays used up).
    std::optional<SentCommand> send_command(const proto::KioskId& kiosk, std::uint64_t serial,
                                            proto::DeviceCommand command);
    // False when the command is not awaited from this kiosk; a wrong kiosk leaves it waiting.
    bool deliver_reply(const proto::KioskId& kiosk, std::uint64_t id, proto::CommandReply reply);
    void forget_command(std::uint64_t id);

    // For tests and diagnostics.
    bool has_session(const proto::KioskId& kiosk) const { return sessions_.contains(kiosk); }
    std::size_t awaited_count() const { return awaited_.size(); }

private:
    struct Session {
        async::PushSender<SessionPush> sender;
        std::uint64_t serial = 0;
    };
    struct Awaited {
        proto::KioskId kiosk;
        async::OneShotSender<proto::CommandReply> reply;
    };

    void push(const proto::KioskId& kiosk, SessionPush value);

    // Looked up by kiosk alone, never walked in order: hashed, a lookup among thousands of
    // live links touches one bucket instead of a path down a tree.
    std::unordered_map<proto::KioskId, Session> sessions_;
    std::unordered_map<std::uint64_t, Awaited> awaited_;
    std::uint64_t last_command_id_ = 0;  // IDs are never reused while the process runs
};

}  // namespace hv::server
