#include "hv/server/registry.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "hv/json/codec.hpp"
#include "hv/server/fleet_memory.hpp"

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
        auto [it, added] = devices_.try_emplace(kiosk, new_device(now, proto::Channel::Prod));
        if (added) devices_added();
        auto& device = it->second;
        // A link still connected with the older key no longer owns the device: the approved
        // link marks it online when it is welcomed.
        device.online.reset();
        approve_key(device, entry.request.public_key);
        keep_view(kiosk, device);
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
    if (added) devices_added();
    if (!added) it->second.channel = channel;
    approve_key(it->second, key);
    keep_view(kiosk, it->second);
}

std::uint64_t DeviceRegistry::mark_device_online(const proto::KioskId& kiosk, std::int64_t now) {
    auto [it, added] = devices_.try_emplace(kiosk, new_device(now, proto::Channel::Prod));
    if (added) devices_added();
    return go_online(kiosk, it->second, now);
}

std::uint64_t DeviceRegistry::go_online(const proto::KioskId& kiosk, FleetDevice& device, std::int64_t now) {
    std::uint64_t serial = ++counter_;
    device.online = Online{serial, now};
    device.last_seen = now;
    keep_view(kiosk, device);
    return serial;
}

DeviceRegistry::Admission DeviceRegistry::admit(const proto::KioskId& kiosk, const proto::DevicePublicKey& key,
                                                std::int64_t now) {
    Admission a;
    FleetDevice* found = find_device(kiosk);
    if (!found || !found->key) return a;
    auto& device = *found;
    if (*device.key != key) {
        a.other_key_approved = true;
        return a;
    }
    a.serial = go_online(kiosk, device, now);
    a.push_changes = push_changes_->load();
    a.target = target_of_channel(device.channel);
    if (device.iot_api) a.iot_api = find_iot_api(*device.iot_api);
    return a;
}

bool DeviceRegistry::store_report(const proto::KioskId& kiosk, std::uint64_t serial, proto::SharedReport report,
                                  std::int64_t received_at) {
    auto* device = current(kiosk, serial);
    if (!device) return false;
    // A report that stays until the next one: it lives beside the records it belongs to.
    if (const auto text = report.text()) {
        auto kept = std::allocate_shared<char[]>(FleetAllocator<char>{}, text->size());
        std::memcpy(kept.get(), text->data(), text->size());
        const std::string_view copy(kept.get(), text->size());
        report = proto::SharedReport::canonical_text(std::move(kept), copy);
    }
    device->report = proto::Stamped{std::move(report), received_at};
    device->last_seen = received_at;
    keep_view(kiosk, *device);
    return true;
}

bool DeviceRegistry::mark_device_offline(const proto::KioskId& kiosk, std::uint64_t serial, std::int64_t now) {
    auto* device = current(kiosk, serial);
    if (!device) return false;
    device->online.reset();
    device->last_seen = now;
    keep_view(kiosk, *device);
    return true;
}

std::vector<proto::KioskId> DeviceRegistry::mark_all_offline(std::int64_t now) {
    std::vector<proto::KioskId> kiosks;
    for (auto& [kiosk, device] : devices_) {
        if (!device.online) continue;
        device.online.reset();
        device.last_seen = now;
        keep_view(kiosk, device);
        kiosks.push_back(kiosk);
    }
    return kiosks;
}

std::optional<proto::KeyPoint> DeviceRegistry::approved_point(const proto::KioskId& kiosk,
                                                              const proto::DevicePublicKey& key) const {
    const FleetDevice* device = find_device(kiosk);
    if (!device || device->key != key) return std::nullopt;
    return device->point;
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
    keep_view(kiosk, it->second);
    push_changes_->fetch_add(1);
    return true;
}

bool DeviceRegistry::set_device_iot_api(const proto::KioskId& kiosk, std::optional<proto::IotApiName> name) {
    auto it = devices_.find(kiosk);
    if (it == devices_.end()) return false;
    it->second.iot_api = std::move(name);
    keep_view(kiosk, it->second);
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

proto::DeviceView DeviceRegistry::view_of(const proto::KioskId& kiosk, const FleetDevice& d) const {
    proto::DeviceView v{kiosk,    d.first_seen, std::nullopt, d.last_seen,
                        d.report, d.channel,    std::nullopt, std::nullopt};
    if (d.online) v.online_since = d.online->since;
    if (d.iot_api) {
        v.iot_api = find_iot_api(*d.iot_api);
        if (!v.iot_api) v.iot_api_not_configured = d.iot_api;
    }
    return v;
}

namespace {

constexpr std::size_t block_size = 32;

// A device's entry as the writer makes it, with its report's text cut out when it is kept as
// text: the device keeps that text already.
struct Entry {
    std::string text;
    std::uint32_t report_at = DeviceRegistry::KeptBlock::no_report;
    proto::SharedReport report;
};

Entry entry_of(const proto::DeviceView& view) {
    Entry e{hv::json::encode(view), DeviceRegistry::KeptBlock::no_report, {}};
    const auto report = view.report && view.report->value ? view.report->value.text() : std::nullopt;
    if (!report) return e;
    constexpr std::string_view opening = R"("report":{"value":)";
    const auto at = e.text.find(opening);
    const auto from = at + opening.size();
    if (at == std::string::npos || e.text.compare(from, report->size(), *report) != 0) return e;
    e.text.erase(from, report->size());
    e.report_at = static_cast<std::uint32_t>(from);
    e.report = view.report->value;
    return e;
}

// Appends `entry` to `block` as its next device.
void append_entry(DeviceRegistry::KeptBlock& block, Entry&& entry) {
    if (!block.pieces.empty()) block.text += ',';
    const auto start = static_cast<std::uint32_t>(block.text.size());
    block.text.append(entry.text);
    DeviceRegistry::KeptBlock::Piece piece{
        static_cast<std::uint32_t>(block.text.size()), DeviceRegistry::KeptBlock::no_report, {}};
    if (entry.report_at != DeviceRegistry::KeptBlock::no_report) {
        piece.report_at = start + entry.report_at;
        piece.report = std::move(entry.report);
    }
    block.pieces.push_back(std::move(piece));
}

}  // namespace

void DeviceRegistry::keep_view(const proto::KioskId& kiosk, FleetDevice& device) {
    if (blocks_.empty() || device.block >= blocks_.size()) return;  // laid out anew at the next snapshot
    const KeptBlock& old = *blocks_[device.block];
    const std::size_t slot = device.slot;
    if (slot >= old.pieces.size()) return;
    Entry entry = entry_of(view_of(kiosk, device));
    // A new block in place of the old, which a snapshot on its way out may still hold.
    auto fresh = std::allocate_shared<KeptBlock>(FleetAllocator<KeptBlock>{});
    const std::uint32_t start = slot == 0 ? 0 : old.pieces[slot - 1].end + 1;
    const std::uint32_t end = old.pieces[slot].end;
    fresh->text.reserve(old.text.size() - (end - start) + entry.text.size());
    fresh->text.append(old.text, 0, start);
    fresh->text.append(entry.text);
    fresh->text.append(old.text, end, std::string::npos);
    const auto delta = static_cast<std::int64_t>(entry.text.size()) - static_cast<std::int64_t>(end - start);
    auto moved = [delta](std::uint32_t at) {
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(at) + delta);
    };
    fresh->pieces.reserve(old.pieces.size());
    for (std::size_t i = 0; i < old.pieces.size(); ++i) {
        if (i < slot) {
            fresh->pieces.push_back(old.pieces[i]);
        } else if (i == slot) {
            KeptBlock::Piece piece{moved(end), KeptBlock::no_report, {}};
            if (entry.report_at != KeptBlock::no_report) {
                piece.report_at = start + entry.report_at;
                piece.report = std::move(entry.report);
            }
            fresh->pieces.push_back(std::move(piece));
        } else {
            const auto& p = old.pieces[i];
            fresh->pieces.push_back(KeptBlock::Piece{
                moved(p.end), p.report_at == KeptBlock::no_report ? p.report_at : moved(p.report_at), p.report});
        }
    }
    blocks_[device.block] = std::move(fresh);
}

void DeviceRegistry::lay_out_blocks() {
    blocks_.clear();
    blocks_.reserve((devices_.size() + block_size - 1) / block_size);
    std::shared_ptr<KeptBlock> filling;
    for (auto& [id, device] : devices_) {
        if (!filling || filling->pieces.size() == block_size) {
            filling = std::allocate_shared<KeptBlock>(FleetAllocator<KeptBlock>{});
            filling->pieces.reserve(block_size);
            blocks_.push_back(filling);
        }
        device.block = static_cast<std::uint32_t>(blocks_.size() - 1);
        device.slot = static_cast<std::uint32_t>(filling->pieces.size());
        append_entry(*filling, entry_of(view_of(id, device)));
    }
}

proto::FleetSnapshot DeviceRegistry::build_fleet_snapshot(std::int64_t now) const {
    proto::FleetSnapshot s;
    s.at = now;
    s.devices.reserve(devices_.size());
    for (const auto& [id, d] : devices_) s.devices.push_back(view_of(id, d));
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

DeviceRegistry::KeptFleet DeviceRegistry::keep_fleet_snapshot(std::int64_t now) {
    if (blocks_.empty() && !devices_.empty()) lay_out_blocks();
    KeptFleet f;
    f.blocks.reserve(blocks_.size());
    f.blocks = blocks_;
    f.rest.at = now;
    f.rest.pending.reserve(waiting_.size());
    for (const auto& [key, e] : waiting_) {
        f.rest.pending.push_back(proto::PendingDevice{key.kiosk_id, key.code, e.since, e.request.remote_addr,
                                                      e.request.launcher_version, e.request.host,
                                                      e.request.replaces_approved});
    }
    for (auto channel : {proto::Channel::Dev, proto::Channel::Prod})
        f.rest.channels.push_back(proto::ChannelView{channel, target_of_channel(channel)});
    f.rest.iot_apis = endpoints_;
    return f;
}

const DeviceRegistry::FleetDevice* DeviceRegistry::device(const proto::KioskId& kiosk) const {
    auto it = devices_.find(kiosk);
    return it == devices_.end() ? nullptr : &it->second;
}

DeviceRegistry::FleetDevice* DeviceRegistry::current(const proto::KioskId& kiosk, std::uint64_t serial) {
    FleetDevice* device = find_device(kiosk);
    if (!device || !device->online || device->online->serial != serial) return nullptr;
    return device;
}

DeviceRegistry::FleetDevice* DeviceRegistry::find_device(const proto::KioskId& kiosk) const {
    if (auto hit = index_.found.find(kiosk.str()); hit != index_.found.end()) return hit->second;
    auto it = devices_.find(kiosk);
    if (it == devices_.end()) return nullptr;
    // The map's own key: it lives as long as the device.
    auto* device = const_cast<FleetDevice*>(&it->second);
    index_.found.emplace(it->first.str(), device);
    return device;
}

std::string encode_fleet_answer(std::uint64_t re, DeviceRegistry::KeptFleet fleet) {
    using KeptBlock = DeviceRegistry::KeptBlock;
    const std::string shell = proto::encode_operator_down(
        proto::OperatorDown(proto::OperatorDownResponse{re, proto::OperatorResponse(std::move(fleet.rest))}));
    // The first such text is the snapshot's own: only the envelope's members and `at` come
    // before it.
    constexpr std::string_view no_devices = R"("devices":[])";
    const auto at = shell.find(no_devices);
    if (at == std::string::npos) throw std::logic_error("함대 응답에 devices 자리가 없다");
    const auto split = at + no_devices.size() - 1;
    std::size_t size = shell.size() + fleet.blocks.size();
    for (const auto& b : fleet.blocks) {
        size += b->text.size();
        for (const auto& p : b->pieces)
            if (p.report_at != KeptBlock::no_report) size += p.report.text()->size();
    }
    std::string out;
    out.reserve(size);
    out.append(shell, 0, split);
    bool first = true;
    for (const auto& b : fleet.blocks) {
        if (b->pieces.empty()) continue;
        if (!first) out += ',';
        first = false;
        const std::string_view text(b->text);
        std::size_t from = 0;
        for (const auto& p : b->pieces) {
            if (p.report_at == KeptBlock::no_report) continue;
            out += text.substr(from, p.report_at - from);
            out += *p.report.text();
            from = p.report_at;
        }
        out += text.substr(from);
    }
    out.append(shell, split);
    return out;
}

}  // namespace hv::server
