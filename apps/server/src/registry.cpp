/*
 * Keeps the fleet's state in memory: devices with their approved keys, channels and latest
 * reports, and the sessions waiting for approval. A waiting request turns into a device once
 * approved; admitting its key gives the link a serial, which later reports and offline marks must
 * present. Each device's encoded view also sits in a block of JSON text covering consecutive
 * devices in map order. A change to a view must therefore end in keep_view, and a new device must
 * pass through place_device first. Fleet snapshots then share the finished blocks, and
 * encode_fleet_answer wraps them in the response envelope.
 */
#include "hv/server/registry.hpp"

#include <cstring>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "hv/json/codec.hpp"
#include "hv/server/fleet_memory.hpp"

namespace hv::server {
namespace {

// The record starts offline and without a key, so admit turns the kiosk away until approve_key has
// run on it.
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

// Restores the stored fleet with every device offline. A later record for the same kiosk ID
// replaces an earlier one, and a key whose kiosk has no record is ignored. Keys go in after the
// records because approve_key needs an existing device.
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
    // Before any link can wait for the lock.
    lay_out_blocks();
}

// Entries are keyed by kiosk and key fingerprint, so one kiosk asking with two different keys
// waits twice. The returned token names this particular request, and the receiver gets the
// decision.
std::optional<DeviceRegistry::Waiting> DeviceRegistry::add_pending_device(PendingRequest request, std::int64_t now) {
    // Built before the request is moved into the entry, since it reads the kiosk ID and public key
    // from it.
    Key key{request.kiosk_id, proto::key_fingerprint(request.public_key)};
    // The limit only stops new entries. A session repeating a request that already waits replaces
    // it without growing the map, so it is let in even when the map is full.
    if (waiting_.size() >= max_waiting_devices && !waiting_.contains(key)) return std::nullopt;
    // The counter also numbers online serials in go_online, so a token and a serial never share a
    // value.
    std::uint64_t token = ++counter_;
    auto [sender, receiver] = async::one_shot<PendingDecision>();
    // Replacing an entry drops its sending end, which ends the older session's wait.
    waiting_.insert_or_assign(std::move(key), PendingEntry{std::move(request), token, now, std::move(sender)});
    return Waiting{token, std::move(receiver)};
}

// The token must match because a newer session may have replaced the entry under the same key. If
// session 5 was replaced by session 6, the late cleanup of 5 finds token 6 and leaves the entry
// alone.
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

// Returns false when nothing waits under this kiosk and fingerprint. A rejection only removes the
// entry and leaves devices_ untouched. The decision is sent last, after the device record holds
// the key, so a session that resumes on an approval finds it in place.
bool DeviceRegistry::decide_pending(const proto::KioskId& kiosk, const proto::Fingerprint& code,
                                    PendingDecision decision, std::int64_t now) {
    auto it = waiting_.find(Key{kiosk, code});
    if (it == waiting_.end()) return false;
    // Taken out of the map before the erase, because both the public key and the sending end are
    // still needed afterwards.
    PendingEntry entry = std::move(it->second);
    waiting_.erase(it);
    if (decision == PendingDecision::Approved) {
        // An already known device keeps its channel, first_seen and last report here; only a new
        // one starts on Prod.
        auto [it, added] = devices_.try_emplace(kiosk, new_device(now, proto::Channel::Prod));
        // Must come before keep_view, which writes into the slot that place_device assigns.
        if (added) place_device(it);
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

// Approves a key without requiring a waiting session. If one does wait with the same key, it is
// settled through decide_pending first so that it hears the decision.
void DeviceRegistry::register_approved(const proto::KioskId& kiosk, const proto::DevicePublicKey& key,
                                       proto::Channel channel, std::int64_t now) {
    auto code = proto::key_fingerprint(key);
    if (waiting_.contains(Key{kiosk, code})) decide_pending(kiosk, code, PendingDecision::Approved, now);
    auto [it, added] = devices_.try_emplace(kiosk, new_device(now, channel));
    if (added) place_device(it);
    // Also corrects the channel after decide_pending, which creates devices on Prod: registering a
    // waiting kiosk for Dev first adds it as Prod, then this line moves it to Dev.
    if (!added) it->second.channel = channel;
    approve_key(it->second, key);
    keep_view(kiosk, it->second);
}

// Each call takes a fresh serial, so a second link of the same device supersedes the first:
// current() no longer accepts the older serial.
std::uint64_t DeviceRegistry::go_online(const proto::KioskId& kiosk, FleetDevice& device, std::int64_t now) {
    std::uint64_t serial = ++counter_;
    device.online = Online{serial, now};
    device.last_seen = now;
    keep_view(kiosk, device);
    return serial;
}

// Has three outcomes: an unknown device or one without a key gets the default Admission, a
// different key only sets other_key_approved, and the approved key brings the device online.
// Neither refusal changes the device, so a failed attempt does not disturb a link that is already
// up.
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

// Returns false and drops the report when the serial is no longer the device's current one, for
// example when a link with serial 7 reports after the device came back as 8.
bool DeviceRegistry::store_report(const proto::KioskId& kiosk, std::uint64_t serial, proto::SharedReport report,
                                  std::int64_t received_at) {
    auto* device = current(kiosk, serial);
    if (!device) return false;
    // A report that stays until the next one lives beside the records it belongs to: in its
    // kept block once the blocks are laid out (keep_view moves it there), in a copy until then.
    if (const auto text = report.text(); text && blocks_.empty()) {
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

// A superseded link that closes late gets false here, so it cannot mark the newer link's device
// offline.
bool DeviceRegistry::mark_device_offline(const proto::KioskId& kiosk, std::uint64_t serial, std::int64_t now) {
    auto* device = current(kiosk, serial);
    if (!device) return false;
    device->online.reset();
    device->last_seen = now;
    keep_view(kiosk, *device);
    return true;
}

// Returns just the kiosks that were online; devices already offline keep their last_seen.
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

// Gives the point decoded by approve_key, but only for exactly the approved key. A device without
// a key compares unequal to any key and also yields nullopt.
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

// A channel without a configured target yields a default ChannelTarget, not an error.
ChannelTarget DeviceRegistry::target_of_channel(proto::Channel channel) const {
    auto it = targets_.find(channel);
    return it == targets_.end() ? ChannelTarget{} : it->second;
}

// Returns the kiosks on this channel. No block is rewritten, because a device's view carries its
// channel but not the target; snapshots read the targets separately.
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

// The name is stored without checking it against the endpoints, and nullopt clears the choice.
// view_of shows an unmatched name as not configured.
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

// The source for both the plain snapshot and the block text, so the two agree on a device. A
// chosen API that matches no endpoint is reported by name in iot_api_not_configured, with iot_api
// left empty.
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

using KeptBlock = DeviceRegistry::KeptBlock;

constexpr std::size_t block_size = 32;                 // devices to a block when laid out
constexpr std::size_t most_in_block = 2 * block_size;  // a block that grows past it is split

// Cuts a block back into its entries without copying; the views are valid only while the block
// lives. Each end is the offset just past an entry, and the next starts after the comma: for
// "aa,bbb" with ends 2 and 6, the entries are at 0 to 2 and 3 to 6.
std::vector<std::string_view> entries_of(const KeptBlock& block) {
    std::vector<std::string_view> entries;
    entries.reserve(block.ends.size() + 1);
    const std::string_view text(block.text);
    std::size_t start = 0;
    for (const std::size_t end : block.ends) {
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// A block of `entries` in their order, joined by commas.
std::shared_ptr<const KeptBlock> make_block(std::span<const std::string_view> entries) {
    auto block = std::allocate_shared<KeptBlock>(FleetAllocator<KeptBlock>{});
    std::size_t size = entries.empty() ? 0 : entries.size() - 1;
    for (const auto e : entries) size += e.size();
    block->text.reserve(size);
    block->ends.reserve(entries.size());
    for (const auto e : entries) {
        if (!block->ends.empty()) block->text += ',';
        block->text.append(e);
        block->ends.push_back(block->text.size());
    }
    return block;
}

}  // namespace

// Finds the block whose range covers the kiosk: the last one whose first ID is not greater. A
// kiosk before every block gets the first block, which place_device relies on. blocks_ must not be
// empty.
DeviceRegistry::Blocks::iterator DeviceRegistry::block_of(const proto::KioskId& kiosk) {
    auto it = blocks_.upper_bound(kiosk);
    if (it != blocks_.begin()) --it;
    return it;
}

// Re-encodes one device and rebuilds its block around it; the neighbours' text is copied, not
// encoded again. The device must already have its slot.
void DeviceRegistry::keep_view(const proto::KioskId& kiosk, FleetDevice& device) {
    if (blocks_.empty()) return;  // not laid out yet
    auto block = block_of(kiosk);
    // Only reports kept in the old block, and the device's own, have a place in the new one:
    // with none of them, as for every handshake after a start, no device is visited.
    const bool reports = block->second->reports > 0 || (device.report && device.report->value.text());
    auto entries = entries_of(*block->second);
    const std::string entry = hv::json::encode(view_of(kiosk, device));
    // The slot is the device's position within its block. at() throws if slots and blocks have
    // fallen out of step, instead of overwriting a neighbour.
    entries.at(device.slot) = entry;
    // A new block in place of the old, which a snapshot on its way out may still hold.
    block->second = make_block(entries);
    if (reports) share_reports(block);
}

// Points the reports of a block's devices at their text inside the block, so that the text is not
// held twice. It must run after a block with reports is rebuilt: otherwise they would keep
// pointing into the old block and hold it in memory.
void DeviceRegistry::share_reports(Blocks::iterator block) {
    constexpr std::string_view opening = R"("report":{"value":)";
    const std::shared_ptr<const KeptBlock>& kept = block->second;
    const std::string_view text(kept->text);
    // Devices and ends are walked in step, which works because a block covers consecutive devices
    // of the map, starting at its key.
    auto device = devices_.find(block->first);
    std::size_t start = 0;
    std::uint32_t shared = 0;
    for (const std::size_t end : kept->ends) {
        auto& report = device->second.report;
        const auto own = report ? report->value.text() : std::nullopt;
        if (own) {
            const std::string_view entry = text.substr(start, end - start);
            const auto at = entry.find(opening);
            const auto from = at + opening.size();
            // The report is switched over only if the encoded bytes equal its own text. The
            // opening is 18 characters, so found at 40 the text is compared from 58. On a mismatch
            // the report keeps its present storage and is not counted.
            if (at != std::string_view::npos && entry.compare(from, own->size(), *own) == 0) {
                report->value = proto::SharedReport::canonical_text(kept, entry.substr(from, own->size()));
                ++shared;
            }
        }
        start = end + 1;
        ++device;
    }
    kept->reports = shared;
}

// Gives a newly added device its entry in the blocks. Call it once per device, right after the
// insertion into devices_, since it shifts the slots of those behind it.
void DeviceRegistry::place_device(Devices::iterator device) {
    if (blocks_.empty()) return;  // laid out with the others at the next snapshot
    const proto::KioskId& kiosk = device->first;
    auto block = block_of(kiosk);
    const auto next_block = std::next(block);
    // After its predecessor, which is in this block unless the kiosk comes before every
    // other; then it opens the first block, which takes its kiosk ID.
    std::size_t slot = 0;
    if (kiosk < block->first) {
        // The key is changed through the extracted node, so the block itself is not copied and
        // next_block stays valid.
        auto node = blocks_.extract(block);
        node.key() = kiosk;
        block = blocks_.insert(next_block, std::move(node));
    } else {
        slot = std::prev(device)->second.slot + 1;
    }
    auto entries = entries_of(*block->second);
    const std::string entry = hv::json::encode(view_of(kiosk, device->second));
    // The views point into the old block and into the local entry string, so both must outlive the
    // make_block calls below.
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(slot), entry);
    device->second.slot = static_cast<std::uint32_t>(slot);
    // Moves the later devices of this block up by one, stopping at the first device of the next
    // block or at the end of the map.
    for (auto after = std::next(device);
         after != devices_.end() && (next_block == blocks_.end() || after->first < next_block->first); ++after)
        ++after->second.slot;
    if (entries.size() <= most_in_block) {
        block->second = make_block(entries);
        share_reports(block);
        return;
    }
    // The second half moves to a block of its own.
    const std::size_t half = entries.size() / 2;
    auto first_moved = devices_.find(block->first);
    std::advance(first_moved, static_cast<std::ptrdiff_t>(half));
    auto moved = first_moved;
    for (std::size_t i = half; i < entries.size(); ++i, ++moved) moved->second.slot -= static_cast<std::uint32_t>(half);
    const std::span<const std::string_view> all(entries);
    // Built before block->second is replaced, because that replacement may free the text the views
    // still point into.
    auto second = make_block(all.subspan(half));
    block->second = make_block(all.first(half));  // the entries' old block goes here
    share_reports(block);
    share_reports(blocks_.emplace_hint(next_block, first_moved->first, std::move(second)));
}

// Encodes the whole fleet into fresh blocks and numbers the slots. With 70 devices the blocks hold
// 32, 32 and 6. An empty fleet leaves blocks_ empty, which the other methods read as not laid out
// yet.
void DeviceRegistry::lay_out_blocks() {
    blocks_.clear();
    std::vector<std::string> texts;
    std::vector<std::string_view> entries;
    texts.reserve(block_size);
    entries.reserve(block_size);
    const proto::KioskId* first = nullptr;
    auto close_block = [&] {
        if (texts.empty()) return;
        // The views are taken only once the block's texts are complete, and make_block copies them
        // before texts is cleared for the next block.
        entries.assign(texts.begin(), texts.end());
        share_reports(blocks_.emplace_hint(blocks_.end(), *first, make_block(entries)));
        texts.clear();
    };
    for (auto& [id, device] : devices_) {
        if (texts.empty()) first = &id;
        device.slot = static_cast<std::uint32_t>(texts.size());
        texts.push_back(hv::json::encode(view_of(id, device)));
        if (texts.size() == block_size) close_block();
    }
    // Closes the last, partly filled block; it does nothing if the device count is a multiple of
    // block_size.
    close_block();
}

// Builds a view of every device on each call, unlike keep_fleet_snapshot, which hands out the
// encoded blocks.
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

// Copies pointers to the blocks instead of encoding devices. Later changes put new blocks in place
// and leave the text of these as it is, so the result stays consistent while it is being sent.
// rest.devices stays empty on purpose: encode_fleet_answer needs the empty array as the place for
// the blocks.
DeviceRegistry::KeptFleet DeviceRegistry::keep_fleet_snapshot(std::int64_t now) {
    if (blocks_.empty() && !devices_.empty()) lay_out_blocks();
    KeptFleet f;
    f.blocks.reserve(blocks_.size());
    for (const auto& [first, block] : blocks_) f.blocks.push_back(block);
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

// Guards changes coming from a link: they count only while the device is online under that link's
// own serial.
DeviceRegistry::FleetDevice* DeviceRegistry::current(const proto::KioskId& kiosk, std::uint64_t serial) {
    FleetDevice* device = find_device(kiosk);
    if (!device || !device->online || device->online->serial != serial) return nullptr;
    return device;
}

// Remembers each hit by kiosk string, so repeated lookups skip the ordered map. Misses are not
// remembered, so a device added later is still found. The index holds raw pointers into devices_,
// so code that erases a device must also drop its index entry.
DeviceRegistry::FleetDevice* DeviceRegistry::find_device(const proto::KioskId& kiosk) const {
    if (auto hit = index_.found.find(kiosk.str()); hit != index_.found.end()) return hit->second;
    auto it = devices_.find(kiosk);
    if (it == devices_.end()) return nullptr;
    // The map's own key: it lives as long as the device.
    auto* device = const_cast<FleetDevice*>(&it->second);
    index_.found.emplace(it->first.str(), device);
    return device;
}

// Encodes the response with an empty device list and cuts it inside the brackets, so the device
// text is not encoded or copied again. The head ends with "[" and the tail begins with "]".
FleetAnswer encode_fleet_answer(std::uint64_t re, DeviceRegistry::KeptFleet fleet) {
    std::string shell = proto::encode_operator_down(
        proto::OperatorDown(proto::OperatorDownResponse{re, proto::OperatorResponse(std::move(fleet.rest))}));
    // The first such text is the snapshot's own: only the envelope's members and `at` come
    // before it.
    constexpr std::string_view no_devices = R"("devices":[])";
    const auto at = shell.find(no_devices);
    if (at == std::string::npos) throw std::logic_error("함대 응답에 devices 자리가 없다");
    // The searched text is 12 characters long, so the cut falls 11 past its start, just before the
    // closing bracket.
    const auto split = at + no_devices.size() - 1;
    FleetAnswer answer;
    answer.tail = shell.substr(split);
    shell.resize(split);
    answer.head = std::move(shell);
    answer.blocks = std::move(fleet.blocks);
    return answer;
}

// Lists the parts of the answer in sending order without joining them. The views point into this
// FleetAnswer and its blocks, so it must outlive them.
std::vector<std::string_view> FleetAnswer::pieces() const {
    std::vector<std::string_view> out;
    out.reserve(2 * blocks.size() + 2);
    out.emplace_back(head);
    for (const auto& b : blocks) {
        if (b->text.empty()) continue;
        // Blocks hold no outer commas, so one goes between them. A size above 1 means a block
        // already follows the head; two blocks give head, block, comma, block, tail.
        if (out.size() > 1) out.emplace_back(",");
        out.emplace_back(b->text);
    }
    out.emplace_back(tail);
    return out;
}

std::string FleetAnswer::text() const {
    std::string out;
    for (const auto piece : pieces()) out += piece;
    return out;
}

}  // namespace hv::server
