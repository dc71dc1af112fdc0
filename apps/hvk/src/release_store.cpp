/*
 * Reads a folder tree of releases and uses it to tell whether a kiosk would gain anything from a
 * wanted version. release_files turns a stored manifest into a sorted file list, and
 * same_release_files compares two such lists. The app and layer checks first ask whether the
 * wanted version already runs, then whether the running release has the same files. Missing or
 * malformed data gives an empty result instead of an error, meaning that no reason to skip was
 * found.
 */
#include "hv/hvk/release_store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "hv/hvk/layer_verdict.hpp"
#include "hv/json/reader.hpp"

namespace hv::hvk {
namespace {

namespace fs = std::filesystem;

// These names form the directory level between the store and the version, so the app's manifest is
// looked for under store/app, in the folder named after the version. Changing one cuts off
// releases already stored.
const char* component_folder(Component c) {
    switch (c) {
        case Component::Agent: return "agent";
        case Component::Launcher: return "launcher";
        case Component::App: return "app";
        case Component::Media: return "media";
    }
    return "";
}

fs::path release_folder(const fs::path& store, Component component, const proto::ReleaseVersion& version) {
    return store / component_folder(component) / version.str();
}

// Null stands for both a missing key and a value that is not an object, so callers need one test.
// With duplicate keys the first wins. The pointer leads into the parsed tree, which must outlive
// it.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& m : object.items())
        if (m.key() == key) return &m;
    return nullptr;
}

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return text;
}

// Null when a level of the report is absent, and also when the agent field holds an alternative
// other than a status.
const proto::AgentStatus* answered(const proto::DeviceView& device) {
    if (!device.report || !device.report->value || !device.report->value->agent) return nullptr;
    return std::get_if<proto::AgentStatus>(&*device.report->value->agent);
}

// A slot can hold something other than a release; null then tells the checks that there is no
// version to compare.
const proto::ReleaseVersion* release_of(const proto::AppSlot& slot) {
    const auto* r = std::get_if<proto::AppSlotRelease>(&slot);
    return r ? &r->version : nullptr;
}

}  // namespace

std::optional<std::vector<StoredFile>> release_files(const fs::path& store, Component component,
                                                     const proto::ReleaseVersion& version) {
    const auto text = read_text(release_folder(store, component, version) / "manifest.json");
    if (!text) return std::nullopt;
    auto outer = json::parse(*text);
    if (!outer) return std::nullopt;
    // The file is JSON whose "manifest" member is a string that itself contains JSON, hence the
    // second parse. Both parse results stay in named variables because the member pointers lead
    // into them.
    const json::Value* manifest = member(outer->root, "manifest");
    if (!manifest || !manifest->is_string()) return std::nullopt;
    auto inner = json::parse(manifest->as_string());
    if (!inner) return std::nullopt;
    const json::Value* files = member(inner->root, "files");
    if (!files || !files->is_array()) return std::nullopt;
    std::vector<StoredFile> out;
    for (const auto& entry : files->items()) {
        const json::Value* path = member(entry, "path");
        const json::Value* size = member(entry, "size");
        const json::Value* sha = member(entry, "sha256");
        // One malformed entry voids the whole list. Skipping it could make two different releases
        // look equal. The size must be of the unsigned kind, so a negative or fractional number is
        // refused.
        if (!path || !path->is_string() || !size || size->kind() != json::Kind::uint || !sha || !sha->is_string())
            return std::nullopt;
        std::string digest(sha->as_string());
        // Digests are compared as text, so upper case is folded first: "AB12" and "ab12" have to
        // count as the same content.
        for (char& c : digest)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back({std::string(path->as_string()), size->as_uint(), std::move(digest)});
    }
    // Sorting makes the comparison in same_release_files independent of the order in which a
    // manifest names its files.
    std::sort(out.begin(), out.end());
    return out;
}

bool same_release_files(const fs::path& store, Component component, const proto::ReleaseVersion& a,
                        const proto::ReleaseVersion& b) {
    const auto left = release_files(store, component, a);
    // A list that cannot be read never counts as equal, so two unreadable releases are not taken
    // for the same one.
    if (!left) return false;
    const auto right = release_files(store, component, b);
    return right && *left == *right;
}

std::optional<RolloutOutcome> app_release_check(const proto::DeviceView& device, const fs::path& store,
                                                const proto::ReleaseVersion& wanted) {
    if (!device.report || !device.report->value) return std::nullopt;
    const auto& patch = device.report->value->patch;
    if (!patch || !patch->current) return std::nullopt;
    const proto::ReleaseVersion* running = release_of(*patch->current);
    if (!running) return std::nullopt;
    // The version test comes first because it needs no store. Unchanged is for a different version
    // number with identical paths, sizes and digests.
    if (*running == wanted) return RolloutOutcome::Already;
    if (same_release_files(store, Component::App, *running, wanted)) return RolloutOutcome::Unchanged;
    return std::nullopt;
}

// Takes the running version from the agent's status: the agent's own release, or the release in
// the launcher's running slot. A Layer value other than Agent is handled as the launcher. No
// status or no known release gives an empty result.
std::optional<RolloutOutcome> layer_release_check(Layer layer, const proto::DeviceView& device, const fs::path& store,
                                                  const proto::ReleaseVersion& wanted) {
    if (layer_runs_version(layer, device, wanted)) return RolloutOutcome::Already;
    const proto::AgentStatus* status = answered(device);
    if (!status) return std::nullopt;
    const proto::ReleaseVersion* now = nullptr;
    if (layer == Layer::Agent) {
        if (status->release) now = &*status->release;
    } else if (status->launcher && status->launcher->running) {
        now = release_of(status->launcher->running->slot);
    }
    if (!now) return std::nullopt;
    const Component component = layer == Layer::Agent ? Component::Agent : Component::Launcher;
    if (same_release_files(store, component, *now, wanted)) return RolloutOutcome::Unchanged;
    return std::nullopt;
}

bool layer_folder_present(const fs::path& store, const proto::ReleaseVersion& version, Component component) {
    // The error code overload turns a missing or unreachable path into false instead of an
    // exception. Only the folder is tested, not the manifest in it.
    std::error_code ec;
    return fs::is_directory(release_folder(store, component, version), ec);
}

std::vector<Component> stored_components(const fs::path& store, const proto::ReleaseVersion& version) {
    std::vector<Component> out;
    // The result follows this fixed order, whatever order the directories have on disk.
    for (Component c : {Component::Agent, Component::Launcher, Component::App, Component::Media})
        if (layer_folder_present(store, version, c)) out.push_back(c);
    return out;
}

}  // namespace hv::hvk
