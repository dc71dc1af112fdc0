#include "hv/server/registry.hpp"

#include <utility>

namespace hv::server {
namespace {

DeviceRegistry::FleetDevice new_device(std::int64_t now, proto::Channel channel) {
    DeviceRegistry::FleetDevice d;
    d.first_seen = now;
    d.last_seen = now;
    d.channel = channel;
    return d;
}

// Decoded once here rather than in every handshake's verify.
void approve_key(DeviceRegistry::FleetDevice& device, const proto::DevicePublicKey& key) {
    device.key = key;
    device.point = proto::key_point(key);
}

}  // namespace

DeviceRegistry::DeviceRegistry(std::vector<proto::IotApi> endpoints, const std::vector<DeviceRecord>& devices,
                               ChannelTargets targets, const std::vector<ApprovedKey>& keys)
    : endpoints_(std::move(endpoints)), targets_(std::move(targets)) {
    for (const auto& d : devices) {
        FleetDevice f;
        f.iot_api = d.iot_api;
        f.first_seen = d.first_seen;
        f.last_seen = d.last_seen;
        f.channel = d.channel;
        devices_.insert_or_assign(d.kiosk_id, std::move(f));
    }
    for (const auto& k : keys)
        if (auto it = devices_.find(k.kiosk_id); it != devices_.end()) approve_key(it->second, k.public_key);
}

std::optional<DeviceRegistry::Waiting> DeviceRegistry::add_pending_device(PendingRequest request, std::int64_t now) {
    Key key{request.kiosk_id, proto::key_fingerprint(request.public_key)};
    if (waiting_.size() >= max_waiting_devices && !waiting_.contains(key)) return std::nullopt;
    std::uint64_t token = ++counter_;
    auto [sender, receiver] = async::one_shot<PendingDecision>();
    // Replacing an entry drops its sending end, which ends the older session's wait.
    waiting_.insert_or_assign(std::move(key), PendingEntry{std::move(request), token, now, std::move(sender)});
    return Waiting{token, std::move(receiver)};
}

void DeviceRegistry::remove_pending_device(const proto::KioskId& kiosk, const proto::Fingerprint& code,
                                           std::uint64_t token) {
    auto it = waiting_.find(Key{kiosk, code});
    if (it != waiting_.end() && it->second.token == token) waiting_.erase(it);
}

std::optional<proto::DevicePublicKey> DeviceRegistry::pending_key(const proto::KioskId& kiosk,
                                                                  const proto::Fingerprint& code) const {
    auto it = waiting_.find(Key{kiosk, code});
    if (it == waiting_.end()) return std::nullopt;
    return it->second.request.public_key;
}

bool DeviceRegistry::decide_pending(const proto::KioskId& kiosk, const proto::Fingerprint& code,
                                    PendingDecision decision, std::int64_t now) {
    auto it = waiting_.find(Key{kiosk, code});
    if (it == waiting_.end()) return false;
    PendingEntry entry = std::move(it->second);
    waiting_.erase(it);
    if (decision == PendingDecision::Approved) {
        auto& device = devices_.try_emplace(kiosk, new_device(now, proto::Channel::Prod)).first->second;
        // A link still connected with the older key no longer owns the device: the approved
        // link marks it online when it is welcomed.
        device.online.reset();
        approve_key(device, entry.request.public_key);
    }
    // A session that has gone already drops the decision; the approval stays.
    std::move(entry.decision).send(decision);
    return true;
}

void DeviceRegistry::register_approved(const proto::KioskId& kiosk, const proto::DevicePublicKey& key,
                                       proto::Channel channel, std::int64_t now) {
    auto code = proto::key_fingerprint(key);
    if (waiting_.contains(Key{kiosk, code})) decide_pending(kiosk, code, PendingDecision::Approved, now);
    auto [it, added] = devices_.try_emplace(kiosk, new_device(now, channel));
    if (!added) it->second.channel = channel;
    approve_key(it->second, key);
}

std::uint64_t DeviceRegistry::mark_device_online(const proto::KioskId& kiosk, std::int64_t now) {
    return go_online(devices_.try_emplace(kiosk, new_device(now, proto::Channel::Prod)).first->second, now);
}

std::uint64_t DeviceRegistry::go_online(FleetDevice& device, std::int64_t now) {
    std::uint64_t serial = ++counter_;
    device.online = Online{serial, now};
    device.last_seen = now;
    return serial;
}

DeviceRegistry::Admission DeviceRegistry::admit(const proto::KioskId& kiosk, const proto::DevicePublicKey& key,
                                                std::int64_t now) {
    Admission a;
    auto it = devices_.find(kiosk);
    if (it == devices_.end() || !it->second.key) return a;
    auto& device = it->second;
    if (*device.key != key) {
        a.other_key_approved = true;
        return a;
    }
    a.serial = go_online(device, now);
    a.push_changes = push_changes_->load();
    a.target = target_of_channel(device.channel);
    if (device.iot_api) a.iot_api = find_iot_api(*device.iot_api);
    return a;
}

bool DeviceRegistry::store_report(const proto::KioskId& kiosk, std::uint64_t serial, proto::SharedReport report,
                                  std::int64_t received_at) {
    auto* device = current(kiosk, serial);
    if (!device) return false;
    device->report = proto::Stamped{std::move(report), received_at};
    device->last_seen = received_at;
    return true;
}

bool DeviceRegistry::mark_device_offline(const proto::KioskId& kiosk, std::uint64_t serial, std::int64_t now) {
    auto* device = current(kiosk, serial);
    if (!device) return false;
    device->online.reset();
    device->last_seen = now;
    return true;
}

std::vector<proto::KioskId> DeviceRegistry::mark_all_offline(std::int64_t now) {
    std::vector<proto::KioskId> kiosks;
    for (auto& [kiosk, device] : devices_) {
        if (!device.online) continue;
        device.online.reset();
        device.last_seen = now;
        kiosks.push_back(kiosk);
    }
    return kiosks;
}

std::optional<proto::KeyPoint> DeviceRegistry::approved_point(const proto::KioskId& kiosk,
                                                              const proto::DevicePublicKey& key) const {
    auto it = devices_.find(kiosk);
    if (it == devices_.end() || it->second.key != key) return std::nullopt;
    return it->second.point;
}

std::optional<std::uint64_t> DeviceRegistry::online_serial(const proto::KioskId& kiosk) const {
    auto it = devices_.find(kiosk);
    if (it == devices_.end() || !it->second.online) return std::nullopt;
    return it->second.online->serial;
}

bool DeviceRegistry::knows_device(const proto::KioskId& kiosk) const { return devices_.contains(kiosk); }

std::optional<ChannelTarget> DeviceRegistry::channel_target_of(const proto::KioskId& kiosk) const {
    auto it = devices_.find(kiosk);
    if (it == devices_.end()) return std::nullopt;
    return target_of_channel(it->second.channel);
}

std::optional<proto::IotApi> DeviceRegistry::iot_api_of(const proto::KioskId& kiosk) const {
    auto it = devices_.find(kiosk);
    if (it == devices_.end() || !it->second.iot_api) return std::nullopt;
    return find_iot_api(*it->second.iot_api);
}

ChannelTarget DeviceRegistry::target_of_channel(proto::Channel channel) const {
    auto it = targets_.find(channel);
    return it == targets_.end() ? ChannelTarget{} : it->second;
}

std::vector<proto::KioskId> DeviceRegistry::set_channel_targets(proto::Channel channel, ChannelTarget target) {
    targets_.insert_or_assign(channel, std::move(target));
    push_changes_->fetch_add(1);
    std::vector<proto::KioskId> out;
    for (const auto& [id, device] : devices_)
        if (device.channel == channel) out.push_back(id);
    return out;
}

bool DeviceRegistry::set_device_channel(const proto::KioskId& kiosk, proto::Channel channel) {
    auto it = devices_.find(kiosk);
    if (it == devices_.end()) return false;
    it->second.channel = channel;
    push_changes_->fetch_add(1);
    return true;
}

bool DeviceRegistry::set_device_iot_api(const proto::KioskId& kiosk, std::optional<proto::IotApiName> name) {
    auto it = devices_.find(kiosk);
    if (it == devices_.end()) return false;
    it->second.iot_api = std::move(name);
    push_changes_->fetch_add(1);
    return true;
}

std::optional<proto::IotApi> DeviceRegistry::find_iot_api(const proto::IotApiName& name) const {
    for (const auto& api : endpoints_)
        if (api.name == name) return api;
    return std::nullopt;
}

std::vector<std::string> DeviceRegistry::iot_api_names() const {
    std::vector<std::string> out;
    out.reserve(endpoints_.size());
    for (const auto& api : endpoints_) out.push_back(api.name.str());
    return out;
}

std::optional<proto::Channel> DeviceRegistry::device_channel(const proto::KioskId& kiosk) const {
    auto it = devices_.find(kiosk);
    if (it == devices_.end()) return std::nullopt;
    return it->second.channel;
}

proto::FleetSnapshot DeviceRegistry::build_fleet_snapshot(std::int64_t now) const {
    proto::FleetSnapshot s;
    s.at = now;
    s.devices.reserve(devices_.size());
    for (const auto& [id, d] : devices_) {
        proto::DeviceView v{id,       d.first_seen, std::nullopt, d.last_seen,
                            d.report, d.channel,    std::nullopt, std::nullopt};
        if (d.online) v.online_since = d.online->since;
        if (d.iot_api) {
            v.iot_api = find_iot_api(*d.iot_api);
            if (!v.iot_api) v.iot_api_not_configured = d.iot_api;
        }
        s.devices.push_back(std::move(v));
    }
    s.pending.reserve(waiting_.size());
    for (const auto& [key, e] : waiting_) {
        s.pending.push_back(proto::PendingDevice{key.kiosk_id, key.code, e.since, e.request.remote_addr,
                                                 e.request.launcher_version, e.request.host,
                                                 e.request.replaces_approved});
    }
    for (auto channel : {proto::Channel::Dev, proto::Channel::Prod})
        s.channels.push_back(proto::ChannelView{channel, target_of_channel(channel)});
    s.iot_apis = endpoints_;
    return s;
}

const DeviceRegistry::FleetDevice* DeviceRegistry::device(const proto::KioskId& kiosk) const {
    auto it = devices_.find(kiosk);
    return it == devices_.end() ? nullptr : &it->second;
}

DeviceRegistry::FleetDevice* DeviceRegistry::current(const proto::KioskId& kiosk, std::uint64_t serial) {
    auto it = devices_.find(kiosk);
    if (it == devices_.end() || !it->second.online || it->second.online->serial != serial) return nullptr;
    return &it->second;
}

}  // namespace hv::server
