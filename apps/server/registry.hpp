#pragma once
// The fleet view: the server's in-memory picture of the fleet. Approved devices with their
// online state and last report, at most 50 devices waiting for an operator's decision, the
// channel targets and the configured IoT endpoints. Built from the database at start-up and
// changed together with it; nothing here is written to disk.
//
// Every operation runs with the fleet view's lock held by the caller and returns without
// waiting, so results are copies. Lock order: this lock first, then the session table's or
// the store's inside it.
//
// The launcher's report and the hello's host record are template parameters: the view keeps
// them whole and never looks inside.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "hv/proto/identity.hpp"
#include "store.hpp"

namespace hv::server {

enum class PendingDecision { Approved, Rejected };

inline constexpr std::size_t max_waiting_devices = 50;

template <class Report, class Host>
class BasicDeviceRegistry {
public:
    struct Online {
        std::uint64_t serial = 0;
        std::int64_t since = 0;
    };

    template <class T>
    struct Stamped {
        T value;
        std::int64_t received_at = 0;
    };

    struct FleetDevice {
        std::optional<Online> online;
        std::optional<Stamped<Report>> report;
        std::optional<proto::IotApiName> iot_api;  // may name an endpoint that is not configured
        std::int64_t first_seen = 0;
        std::int64_t last_seen = 0;
        proto::Channel channel = proto::Channel::Prod;
    };

    // What a device session hands over when its kiosk has to wait.
    struct PendingRequest {
        proto::KioskId kiosk_id;
        proto::DevicePublicKey public_key;
        std::string remote_addr;
        std::string launcher_version;
        Host host;
        bool replaces_approved = false;
    };

    // The waiting session's side of its entry.
    struct Waiting {
        std::uint64_t token = 0;
        OneShotReceiver<PendingDecision> decision;
    };

    // ---- what the fleet snapshot shows, copied out under the lock ----
    struct DeviceView {
        proto::KioskId kiosk_id;
        std::int64_t first_seen = 0;
        std::optional<std::int64_t> online_since;
        std::int64_t last_seen = 0;
        std::optional<Stamped<Report>> report;
        proto::Channel channel = proto::Channel::Prod;
        std::optional<proto::IotApi> iot_api;
        std::optional<proto::IotApiName> iot_api_not_configured;
    };
    struct PendingDevice {
        proto::KioskId kiosk_id;
        proto::Fingerprint fingerprint;
        std::int64_t since = 0;
        std::string remote_addr;
        std::string launcher_version;
        Host host;
        bool replaces_approved = false;
    };
    struct ChannelView {
        proto::Channel channel = proto::Channel::Dev;
        ChannelTarget target;
    };
    struct FleetSnapshot {
        std::int64_t at = 0;
        std::vector<DeviceView> devices;
        std::vector<PendingDevice> pending;
        std::vector<ChannelView> channels;
        std::vector<proto::IotApi> iot_apis;
    };

    // From the database at start-up: every device offline without a report, no one waiting.
    BasicDeviceRegistry(std::vector<proto::IotApi> endpoints, const std::vector<DeviceRecord>& devices,
                        ChannelTargets targets)
        : endpoints_(std::move(endpoints)), targets_(std::move(targets)) {
        for (const auto& d : devices) {
            FleetDevice f;
            f.iot_api = d.iot_api;
            f.first_seen = d.first_seen;
            f.last_seen = d.last_seen;
            f.channel = d.channel;
            devices_.insert_or_assign(d.kiosk_id, std::move(f));
        }
    }

    // ---- waiting devices ----

    // None when 50 entries wait and none has this kiosk ID and key; nothing changes then.
    // An entry with the same kiosk ID and key is replaced, and its session's decision channel
    // closes undecided: a kiosk that connected again takes over its place.
    std::optional<Waiting> add_pending_device(PendingRequest request, std::int64_t now) {
        Key key{request.kiosk_id, proto::key_fingerprint(request.public_key)};
        if (waiting_.size() >= max_waiting_devices && !waiting_.contains(key)) return std::nullopt;
        std::uint64_t token = ++counter_;
        auto [sender, receiver] = one_shot<PendingDecision>();
        waiting_.insert_or_assign(std::move(key), PendingEntry{std::move(request), token, now, std::move(sender)});
        return Waiting{token, std::move(receiver)};
    }

    // Only the entry with this token: a session whose entry was taken over leaves the new one.
    void remove_pending_device(const proto::KioskId& kiosk, const proto::Fingerprint& code, std::uint64_t token) {
        auto it = waiting_.find(Key{kiosk, code});
        if (it != waiting_.end() && it->second.token == token) waiting_.erase(it);
    }

    std::optional<proto::DevicePublicKey> pending_key(const proto::KioskId& kiosk, const proto::Fingerprint& code) const {
        auto it = waiting_.find(Key{kiosk, code});
        if (it == waiting_.end()) return std::nullopt;
        return it->second.request.public_key;
    }

    // False when no entry waits under exactly this kiosk ID and code.
    bool decide_pending(const proto::KioskId& kiosk, const proto::Fingerprint& code, PendingDecision decision,
                        std::int64_t now) {
        auto it = waiting_.find(Key{kiosk, code});
        if (it == waiting_.end()) return false;
        PendingEntry entry = std::move(it->second);
        waiting_.erase(it);
        if (decision == PendingDecision::Approved) {
            auto& device = devices_.try_emplace(kiosk, new_device(now, proto::Channel::Prod)).first->second;
            // A link still connected with the older key no longer owns the device: the approved
            // link marks it online when it is welcomed.
            device.online.reset();
        }
        // A session that has gone already drops the decision; the approval stays.
        std::move(entry.decision).send(decision);
        return true;
    }

    // A device imported from another server; a waiting entry with this key is welcomed as an
    // operator's approval would welcome it.
    void register_approved(const proto::KioskId& kiosk, const proto::DevicePublicKey& key, proto::Channel channel,
                           std::int64_t now) {
        auto code = proto::key_fingerprint(key);
        if (waiting_.contains(Key{kiosk, code})) decide_pending(kiosk, code, PendingDecision::Approved, now);
        auto [it, added] = devices_.try_emplace(kiosk, new_device(now, channel));
        if (!added) it->second.channel = channel;
    }

    // ---- online state and reports ----

    std::uint64_t mark_device_online(const proto::KioskId& kiosk, std::int64_t now) {
        std::uint64_t serial = ++counter_;
        auto& device = devices_.try_emplace(kiosk, new_device(now, proto::Channel::Prod)).first->second;
        device.online = Online{serial, now};
        device.last_seen = now;
        return serial;
    }

    // Kept only from the device's current link.
    bool store_report(const proto::KioskId& kiosk, std::uint64_t serial, Report report, std::int64_t received_at) {
        auto* device = current(kiosk, serial);
        if (!device) return false;
        device->report = Stamped<Report>{std::move(report), received_at};
        device->last_seen = received_at;
        return true;
    }

    bool mark_device_offline(const proto::KioskId& kiosk, std::uint64_t serial, std::int64_t now) {
        auto* device = current(kiosk, serial);
        if (!device) return false;
        device->online.reset();
        device->last_seen = now;
        return true;
    }

    std::optional<std::uint64_t> online_serial(const proto::KioskId& kiosk) const {
        auto it = devices_.find(kiosk);
        if (it == devices_.end() || !it->second.online) return std::nullopt;
        return it->second.online->serial;
    }

    bool knows_device(const proto::KioskId& kiosk) const { return devices_.contains(kiosk); }

    // ---- channels and endpoints ----

    std::optional<ChannelTarget> channel_target_of(const proto::KioskId& kiosk) const {
        auto it = devices_.find(kiosk);
        if (it == devices_.end()) return std::nullopt;
        return target_of_channel(it->second.channel);
    }

    std::optional<proto::IotApi> iot_api_of(const proto::KioskId& kiosk) const {
        auto it = devices_.find(kiosk);
        if (it == devices_.end() || !it->second.iot_api) return std::nullopt;
        return find_iot_api(*it->second.iot_api);
    }

    ChannelTarget target_of_channel(proto::Channel channel) const {
        auto it = targets_.find(channel);
        return it == targets_.end() ? ChannelTarget{} : it->second;
    }

    // The kiosk IDs of every device of that channel, online or not, in kiosk-ID order.
    std::vector<proto::KioskId> set_channel_targets(proto::Channel channel, ChannelTarget target) {
        targets_.insert_or_assign(channel, std::move(target));
        std::vector<proto::KioskId> out;
        for (const auto& [id, device] : devices_)
            if (device.channel == channel) out.push_back(id);
        return out;
    }

    bool set_device_channel(const proto::KioskId& kiosk, proto::Channel channel) {
        auto it = devices_.find(kiosk);
        if (it == devices_.end()) return false;
        it->second.channel = channel;
        return true;
    }

    bool set_device_iot_api(const proto::KioskId& kiosk, std::optional<proto::IotApiName> name) {
        auto it = devices_.find(kiosk);
        if (it == devices_.end()) return false;
        it->second.iot_api = std::move(name);
        return true;
    }

    std::optional<proto::IotApi> find_iot_api(const proto::IotApiName& name) const {
        for (const auto& api : endpoints_)
            if (api.name == name) return api;
        return std::nullopt;
    }

    std::vector<std::string> iot_api_names() const {
        std::vector<std::string> out;
        out.reserve(endpoints_.size());
        for (const auto& api : endpoints_) out.push_back(api.name.str());
        return out;
    }

    std::optional<proto::Channel> device_channel(const proto::KioskId& kiosk) const {
        auto it = devices_.find(kiosk);
        if (it == devices_.end()) return std::nullopt;
        return it->second.channel;
    }

    // A copy of everything operators see; they encode it after the lock is released.
    FleetSnapshot build_fleet_snapshot(std::int64_t now) const {
        FleetSnapshot s;
        s.at = now;
        s.devices.reserve(devices_.size());
        for (const auto& [id, d] : devices_) {
            DeviceView v{id, d.first_seen, std::nullopt, d.last_seen, d.report, d.channel, std::nullopt, std::nullopt};
            if (d.online) v.online_since = d.online->since;
            if (d.iot_api) {
                v.iot_api = find_iot_api(*d.iot_api);
                if (!v.iot_api) v.iot_api_not_configured = d.iot_api;
            }
            s.devices.push_back(std::move(v));
        }
        s.pending.reserve(waiting_.size());
        for (const auto& [key, e] : waiting_) {
            s.pending.push_back(PendingDevice{key.kiosk_id, key.code, e.since, e.request.remote_addr,
                                              e.request.launcher_version, e.request.host,
                                              e.request.replaces_approved});
        }
        for (auto channel : {proto::Channel::Dev, proto::Channel::Prod})
            s.channels.push_back(ChannelView{channel, target_of_channel(channel)});
        s.iot_apis = endpoints_;
        return s;
    }

    // For tests and diagnostics.
    const FleetDevice* device(const proto::KioskId& kiosk) const {
        auto it = devices_.find(kiosk);
        return it == devices_.end() ? nullptr : &it->second;
    }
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
        OneShotSender<PendingDecision> decision;
    };

    static FleetDevice new_device(std::int64_t now, proto::Channel channel) {
        FleetDevice d;
        d.first_seen = now;
        d.last_seen = now;
        d.channel = channel;
        return d;
    }

    FleetDevice* current(const proto::KioskId& kiosk, std::uint64_t serial) {
        auto it = devices_.find(kiosk);
        if (it == devices_.end() || !it->second.online || it->second.online->serial != serial) return nullptr;
        return &it->second;
    }

    std::vector<proto::IotApi> endpoints_;
    std::map<proto::KioskId, FleetDevice> devices_;
    std::map<Key, PendingEntry> waiting_;
    ChannelTargets targets_;
    std::uint64_t counter_ = 0;  // connection serials and waiting tokens alike
};

}  // namespace hv::server
