#pragma once
// The fleet view: the server's in-memory picture of the fleet. Approved devices with their
// online state and last report, at most 50 devices waiting for an operator's decision, the
// channel targets and the configured IoT endpoints. Built from the database at start-up and
// changed together with it; nothing here is written to disk.
//
// Every operation runs with the fleet view's lock held by the caller and returns without
// waiting, so results are copies. Lock order: this lock first, then the session table's or
// the store's inside it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hv/async/channel.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"
#include "hv/server/fleet_memory.hpp"
#include "hv/server/store.hpp"

namespace hv::server {

enum class PendingDecision { Approved, Rejected };

inline constexpr std::size_t max_waiting_devices = 50;

class DeviceRegistry {
public:
    struct Online {
        std::uint64_t serial = 0;
        std::int64_t since = 0;
    };

    // The fleet answer's device entries kept as written, a few dozen neighbours in kiosk-ID
    // order to a block. A change of a device renews its block; a new device joins the block
    // of its neighbours, which splits once it has grown to twice its size. A report kept as
    // text is kept once, in its block. A snapshot takes one handle per block under the lock
    // and sends the blocks' texts as they are, without joining them into one.
    struct KeptBlock {
        std::basic_string<char, std::char_traits<char>, FleetAllocator<char>> text;  // entries and commas
        std::vector<std::size_t, FleetAllocator<std::size_t>> ends;                  // of each device's entry
        // Of the block's devices' reports, those kept in its text; counted under the fleet
        // view's lock as the block is made, before any snapshot can hold it.
        mutable std::uint32_t reports = 0;
    };

    struct FleetDevice {
        std::optional<Online> online;
        std::optional<proto::Stamped> report;
        std::optional<proto::IotApiName> iot_api;  // may name an endpoint that is not configured
        std::int64_t first_seen = 0;
        std::int64_t last_seen = 0;
        proto::Channel channel = proto::Channel::Prod;
        // The approved key, kept here so a handshake never waits for the disk, and its decoded
        // point, so a handshake's verify does not decompress it every time.
        std::optional<proto::DevicePublicKey> key;
        std::optional<proto::KeyPoint> point;
        std::uint32_t slot = 0;  // its place in its kept block
    };

    // What a device session hands over when its kiosk has to wait.
    struct PendingRequest {
        proto::KioskId kiosk_id;
        proto::DevicePublicKey public_key;
        std::string remote_addr;
        std::string launcher_version;
        proto::HostInfo host;
        bool replaces_approved = false;
    };

    // The waiting session's side of its entry.
    struct Waiting {
        std::uint64_t token = 0;
        async::OneShotReceiver<PendingDecision> decision;
    };

    // From the database at start-up: every device offline without a report, no one waiting.
    DeviceRegistry(std::vector<proto::IotApi> endpoints, const std::vector<DeviceRecord>& devices,
                   ChannelTargets targets, const std::vector<ApprovedKey>& keys = {});

    // ---- waiting devices ----

    // None when 50 entries wait and none has this kiosk ID and key; nothing changes then.
    // An entry with the same kiosk ID and key is replaced, and its session's decision channel
    // closes undecided: a kiosk that connected again takes over its place.
    std::optional<Waiting> add_pending_device(PendingRequest request, std::int64_t now);
    // Only the entry with this token: a session whose entry was taken over leaves the new one.
    void remove_pending_device(const proto::KioskId& kiosk, const proto::Fingerprint& code, std::uint64_t token);
    std::optional<proto::DevicePublicKey> pending_key(const proto::KioskId& kiosk,
                                                      const proto::Fingerprint& code) const;
    // False when no entry waits under exactly this kiosk ID and code.
    bool decide_pending(const proto::KioskId& kiosk, const proto::Fingerprint& code, PendingDecision decision,
                        std::int64_t now);
    // A device imported from another server; a waiting entry with this key is welcomed as an
    // operator's approval would welcome it.
    void register_approved(const proto::KioskId& kiosk, const proto::DevicePublicKey& key, proto::Channel channel,
                           std::int64_t now);

    // ---- online state and reports ----

    // A kiosk that proved `key`, in one look-up. With the approved key it is marked online
    // and `serial` is set, with the target and endpoint its session learns first; with
    // another key nothing changes.
    struct Admission {
        std::optional<std::uint64_t> serial;
        bool other_key_approved = false;
        std::optional<ChannelTarget> target;
        std::optional<proto::IotApi> iot_api;
        std::uint64_t push_changes = 0;  // the count of push_changes() these were read at
    };
    Admission admit(const proto::KioskId& kiosk, const proto::DevicePublicKey& key, std::int64_t now);
    // Kept only from the device's current link.
    bool store_report(const proto::KioskId& kiosk, std::uint64_t serial, proto::SharedReport report,
                      std::int64_t received_at);
    bool mark_device_offline(const proto::KioskId& kiosk, std::uint64_t serial, std::int64_t now);
    // Every device still online goes offline as of `now`, as a stopping server leaves them;
    // their kiosk IDs.
    std::vector<proto::KioskId> mark_all_offline(std::int64_t now);
    // The decoded point of `key` when it is the key approved for the kiosk.
    std::optional<proto::KeyPoint> approved_point(const proto::KioskId& kiosk, const proto::DevicePublicKey& key) const;
    std::optional<std::uint64_t> online_serial(const proto::KioskId& kiosk) const;
    bool knows_device(const proto::KioskId& kiosk) const;

    // ---- channels and endpoints ----

    std::optional<ChannelTarget> channel_target_of(const proto::KioskId& kiosk) const;
    std::optional<proto::IotApi> iot_api_of(const proto::KioskId& kiosk) const;
    ChannelTarget target_of_channel(proto::Channel channel) const;
    // The kiosk IDs of every device of that channel, online or not, in kiosk-ID order.
    std::vector<proto::KioskId> set_channel_targets(proto::Channel channel, ChannelTarget target);
    bool set_device_channel(const proto::KioskId& kiosk, proto::Channel channel);
    bool set_device_iot_api(const proto::KioskId& kiosk, std::optional<proto::IotApiName> name);
    std::optional<proto::IotApi> find_iot_api(const proto::IotApiName& name) const;
    // Counts the changes of what a live kiosk is pushed: channel targets, a device's channel or
    // endpoint. Each is counted under the fleet view's lock before its caller pushes it, so a
    // session that registers its push channel after leaving the lock can tell, without the
    // lock, whether a push went by before its entry existed. The counter outlives the lock.
    std::shared_ptr<const std::atomic<std::uint64_t>> push_changes() const { return push_changes_; }
    std::vector<std::string> iot_api_names() const;
    std::optional<proto::Channel> device_channel(const proto::KioskId& kiosk) const;

    // A copy of everything operators see; they encode it after the lock is released.
    proto::FleetSnapshot build_fleet_snapshot(std::int64_t now) const;

    // The same as kept text: the blocks of device entries, and the rest of the snapshot (no
    // devices) as a copy, encoded by encode_fleet_answer after the lock.
    struct KeptFleet {
        std::vector<std::shared_ptr<const KeptBlock>> blocks;
        proto::FleetSnapshot rest;
    };
    KeptFleet keep_fleet_snapshot(std::int64_t now);

    // For tests and diagnostics.
    const FleetDevice* device(const proto::KioskId& kiosk) const;
    std::size_t waiting_count() const { return waiting_.size(); }

private:
    struct Key {
        proto::KioskId kiosk_id;
        proto::Fingerprint code;
        auto operator<=>(const Key&) const = default;
    };

    struct PendingEntry {
        PendingRequest request;
        std::uint64_t token = 0;
        std::int64_t since = 0;
        async::OneShotSender<PendingDecision> decision;
    };

    using Devices = std::map<proto::KioskId, FleetDevice>;
    using Blocks = std::map<proto::KioskId, std::shared_ptr<const KeptBlock>>;

    FleetDevice* current(const proto::KioskId& kiosk, std::uint64_t serial);
    // A device by kiosk ID through the hashed index, for the lookups every handshake and
    // report makes; none when the fleet view does not hold it.
    FleetDevice* find_device(const proto::KioskId& kiosk) const;
    proto::DeviceView view_of(const proto::KioskId& kiosk, const FleetDevice& device) const;
    // Renews the device's kept entry; called after every change of what it shows.
    void keep_view(const proto::KioskId& kiosk, FleetDevice& device);
    // A device came: its entry joins the kept block of its neighbours.
    void place_device(Devices::iterator device);
    void lay_out_blocks();
    // The block's devices' reports kept as text point into its text from now on: each report
    // is kept once, by the block that sends it.
    void share_reports(Blocks::iterator block);
    // The block that holds, or would hold, the kiosk's entry.
    Blocks::iterator block_of(const proto::KioskId& kiosk);
    // A new connection serial; the device is online under it from `now`.
    std::uint64_t go_online(const proto::KioskId& kiosk, FleetDevice& device, std::int64_t now);

    std::vector<proto::IotApi> endpoints_;
    Devices devices_;
    // The devices found so far, by kiosk ID: filled on a device's first lookup, and never
    // stale, since no device leaves devices_ and a map's elements stay where they are.
    // A copied registry starts its own: the entries point into the map they were found in.
    struct Index {
        std::unordered_map<std::string_view, FleetDevice*> found;
        Index() = default;
        Index(const Index&) {}
        Index& operator=(const Index&) {
            found.clear();
            return *this;
        }
        Index(Index&&) = default;
        Index& operator=(Index&&) = default;
    };
    mutable Index index_;
    std::map<Key, PendingEntry> waiting_;
    ChannelTargets targets_;
    std::uint64_t counter_ = 0;  // connection serials and waiting tokens alike
    // By the kiosk ID of each block's first device. Laid out at start-up, or at the first
    // snapshot when the server started without devices; from then on kept up to date.
    Blocks blocks_;
    std::shared_ptr<std::atomic<std::uint64_t>> push_changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The operator's response `re` carrying the snapshot: byte for byte what the OperatorDown
// writer makes of build_fleet_snapshot at the same moment, in pieces that hold the kept
// blocks until the answer has gone.
struct FleetAnswer {
    std::string head;  // up to the devices' entries
    std::vector<std::shared_ptr<const DeviceRegistry::KeptBlock>> blocks;
    std::string tail;  // after them

    // The answer's text in order, pointing into this answer.
    std::vector<std::string_view> pieces() const;
    std::string text() const;
};
FleetAnswer encode_fleet_answer(std::uint64_t re, DeviceRegistry::KeptFleet fleet);

}  // namespace hv::server
