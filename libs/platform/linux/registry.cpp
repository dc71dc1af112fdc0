/*
 * Simulates the Windows registry with one JSON file, registry.json, that holds the HKLM and HKU
 * trees and the list of loaded hives. A registry operation asks for an injected fault, loads the
 * tree and walks it by path; a change is made in the loaded copy and reaches other calls through
 * save. Loading a hive copies a separate file into HKU, and unloading writes that subtree back to
 * the file it came from.
 */
#include "hv/platform/registry.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hv/atomic_file.hpp"
#include "sim_file.hpp"

namespace hv::platform {
namespace {

// A loaded hive appears twice: its keys under hku and its source path in mounts, both under the
// same name. load_hive adds the two together and unload_hive removes them together.
struct RegFile {
    RegKey hklm;
    RegKey hku;
    std::map<std::string, std::string> mounts;  // loaded hive name -> its Windows file path
};
HV_RECORD(RegFile, "RegFile", HV_FIELD_AS("HKLM", hklm, hv::json::defaulted),
          HV_FIELD_AS("HKU", hku, hv::json::defaulted), HV_FIELD(mounts, hv::json::defaulted));

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto cut = path.find('\\');
        auto part = path.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

// Compares with same_name, one entry after another, since the map's own lookup would apply its
// ordering instead. The stored spelling stays as it was first written.
template <class Map>
auto find_named(Map& map, std::string_view name) -> decltype(map.begin()) {
    for (auto it = map.begin(); it != map.end(); ++it)
        if (same_name(it->first, name)) return it;
    return map.end();
}

// An empty path gives the top key itself. The pointer leads into the caller's RegFile and is valid
// only as long as that lives and the key is not erased.
RegKey* find_key(RegKey& top, std::string_view path) {
    RegKey* key = &top;
    for (auto part : split_path(path)) {
        auto it = find_named(key->keys, part);
        if (it == key->keys.end()) return nullptr;
        key = &it->second;
    }
    return key;
}

// Faults are matched on the full key name: path Software\X under local_machine becomes
// HKLM\Software\X. The path is joined as given, without the clean-up split_path does.
std::string fault_key(RegRoot root, std::string_view path) {
    return std::string(root == RegRoot::local_machine ? "HKLM\\" : "HKU\\") + std::string(path);
}

Result<RegFile> load(const SimRoot& sim) {
    auto text = detail::read_sim_text(sim.root / "registry.json", hv::state_file_limit);
    if (!text) return fail(std::move(text).error());
    // No file yet means an empty registry, so the first create_key can start from nothing.
    if (!text->text) return RegFile{};
    // Shared by every call in the process. load still returns a RegFile by value, so a caller that
    // fails before save leaves no half-made change behind.
    static detail::Decoded<RegFile> decoded;
    return decoded.get(*text, [](const std::string& t) -> Result<RegFile> {
        auto file = json::decode<RegFile>(t);
        if (!file) return fail(std::move(file).error().context("registry.json 을 해석하지 못했다"));
        return file;
    });
}

Status save(const SimRoot& sim, const RegFile& file) {
    std::error_code ec;
    // The error code is not looked at, because a folder that could not be made shows up as a
    // failure of the write below.
    std::filesystem::create_directories(sim.root, ec);
    auto r = write_file_atomic(sim.root / "registry.json", json::encode_pretty(file));
    if (!r) return fail(r.error().cause);
    return {};
}

RegKey& top(RegFile& f, RegRoot root) { return root == RegRoot::local_machine ? f.hklm : f.hku; }

Status fault(const SimRoot& sim, std::string_view op, RegRoot root, std::string_view path, std::string_view name = {}) {
    if (auto code = sim_fault(sim, op, fault_key(root, path), name)) return fail(windows_error(*code));
    return {};
}

}  // namespace

Status Registry::open_key(RegRoot root, std::string_view path) const {
    HV_TRY_VOID(fault(sim_, "open", root, path));
    auto file = HV_TRY(load(sim_));
    if (!find_key(top(file, root), path)) return fail(windows_error(error_file_not_found));
    return {};
}

Result<RegData> Registry::query_value(RegRoot root, std::string_view path, std::string_view name) const {
    HV_TRY_VOID(fault(sim_, "query", root, path, name));
    auto file = HV_TRY(load(sim_));
    RegKey* key = find_key(top(file, root), path);
    if (!key) return fail(windows_error(error_file_not_found));
    auto it = find_named(key->values, name);
    if (it == key->values.end()) return fail(windows_error(error_file_not_found));
    return it->second;
}

// Makes the missing keys along the path and succeeds if they exist already. With A present, A\B\C
// adds B and C and saves once; a second call writes nothing.
Status Registry::create_key(RegRoot root, std::string_view path) const {
    HV_TRY_VOID(fault(sim_, "create", root, path));
    auto file = HV_TRY(load(sim_));
    RegKey* key = &top(file, root);
    bool made = false;
    for (auto part : split_path(path)) {
        auto it = find_named(key->keys, part);
        if (it == key->keys.end()) {
            it = key->keys.emplace(std::string(part), RegKey{}).first;
            made = true;
        }
        key = &it->second;
    }
    if (made) HV_TRY_VOID(save(sim_, file));
    return {};
}

// The key must exist, as it is not created here. An existing value is overwritten under its stored
// spelling.
Status Registry::set_value(RegRoot root, std::string_view path, std::string_view name, const RegData& data) const {
    HV_TRY_VOID(fault(sim_, "set", root, path, name));
    auto file = HV_TRY(load(sim_));
    RegKey* key = find_key(top(file, root), path);
    if (!key) return fail(windows_error(error_file_not_found));
    auto it = find_named(key->values, name);
    if (it == key->values.end())
        key->values.emplace(std::string(name), data);
    else
        it->second = data;
    return save(sim_, file);
}

// A missing key and a missing value fail with the same code, and the file is then left unwritten.
Status Registry::delete_value(RegRoot root, std::string_view path, std::string_view name) const {
    HV_TRY_VOID(fault(sim_, "delete", root, path, name));
    auto file = HV_TRY(load(sim_));
    RegKey* key = find_key(top(file, root), path);
    if (!key) return fail(windows_error(error_file_not_found));
    auto it = find_named(key->values, name);
    if (it == key->values.end()) return fail(windows_error(error_file_not_found));
    key->values.erase(it);
    return save(sim_, file);
}

Status Registry::load_hive(std::string_view name, std::string_view windows_file) const {
    HV_TRY_VOID(fault(sim_, "load", RegRoot::users, name));
    auto file = HV_TRY(load(sim_));
    // A name already in HKU is refused before the hive file is read, whether a hive or a plain key
    // holds it.
    if (find_named(file.hku.keys, name) != file.hku.keys.end()) return fail(windows_error(32));
    auto text = read_file_if_present(local_path(windows_file), hv::state_file_limit);
    if (!text) return fail(std::move(text).error());
    if (!*text) return fail(windows_error(error_file_not_found));
    auto hive = json::decode<RegKey>(**text);
    if (!hive) return fail(windows_error(1009));  // ERROR_BADDB: not a hive
    file.hku.keys.emplace(std::string(name), std::move(*hive));
    // The Windows path is kept as given, and unload_hive translates it again with local_path.
    file.mounts.emplace(std::string(name), std::string(windows_file));
    return save(sim_, file);
}

Status Registry::unload_hive(std::string_view name) const {
    HV_TRY_VOID(fault(sim_, "unload", RegRoot::users, name));
    auto file = HV_TRY(load(sim_));
    auto mount = find_named(file.mounts, name);
    auto key = find_named(file.hku.keys, name);
    // Both records are needed: a plain key made under HKU has no mount and so cannot be unloaded.
    if (mount == file.mounts.end() || key == file.hku.keys.end()) return fail(windows_error(87));
    // The hive file is written before the key is erased. If this write fails, the hive stays
    // loaded with its changes still in registry.json.
    auto r = write_file_atomic(local_path(mount->second), json::encode_pretty(key->second));
    if (!r) return fail(r.error().cause);
    file.hku.keys.erase(key);
    file.mounts.erase(mount);
    return save(sim_, file);
}

// Maps a Windows path to a place below the simulation root, the drive becoming a lower-case
// folder: C:\Users\a gives root/c/Users/a. A path without a drive goes directly under the root.
std::filesystem::path Registry::local_path(std::string_view windows_path) const {
    std::filesystem::path out = sim_.root;
    std::string_view rest = windows_path;
    if (rest.size() >= 2 && rest[1] == ':') {
        char drive = rest[0];
        if (drive >= 'A' && drive <= 'Z') drive = static_cast<char>(drive - 'A' + 'a');
        out /= std::string(1, drive);
        rest.remove_prefix(2);
    }
    for (auto part : split_path(rest)) out /= std::string(part);
    return out;
}

// The name serves only to match an injected fault; otherwise the result depends on whether the
// process runs as administrator.
Status enable_privilege(const SimRoot& sim, std::string_view name) {
    if (auto code = sim_fault(sim, "privilege", name)) return fail(windows_error(*code));
    if (!running_as_administrator()) return fail(windows_error(error_not_all_assigned));
    return {};
}

}  // namespace hv::platform
