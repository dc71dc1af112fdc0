/*
 * Simulates the power scheme settings with one JSON file, power.json, under the simulation root.
 * An operation first asks whether a fault is injected for it, then loads the whole file; the
 * changing ones edit that copy and write it back whole. Nothing is cached between calls, so a read
 * sees what the last successful write saved.
 */
#include "hv/platform/power.hpp"

#include <filesystem>

#include "hv/atomic_file.hpp"

namespace hv::platform {
namespace {

// An absent power.json is an error here, with the same code that read gives for an unknown
// setting.
Result<PowerFile> load(const SimRoot& sim) {
    auto text = read_file_if_present(sim.root / "power.json", hv::state_file_limit);
    if (!text) return fail(std::move(text).error());
    if (!*text) return fail(windows_error(error_file_not_found));
    auto file = json::decode<PowerFile>(**text);
    if (!file) return fail(std::move(file).error().context("power.json 을 해석하지 못했다"));
    return file;
}

Status save(const SimRoot& sim, const PowerFile& file) {
    auto r = write_file_atomic(sim.root / "power.json", json::encode_pretty(file));
    if (!r) return fail(r.error().cause);
    return {};
}

// An injected code becomes the operation's result before the file is touched; without one the
// operation goes on.
Status fault(const SimRoot& sim, std::string_view op, std::string_view setting = {}) {
    if (auto code = sim_fault(sim, op, setting)) return fail(windows_error(*code));
    return {};
}

}  // namespace

Result<std::string> PowerSchemes::active_scheme() const {
    HV_TRY_VOID(fault(sim_, "active"));
    auto file = HV_TRY(load(sim_));
    return file.active;
}

Result<std::uint32_t> PowerSchemes::read(bool ac, std::string_view sub, std::string_view setting) const {
    HV_TRY_VOID(fault(sim_, ac ? "read_ac" : "read_dc", setting));
    auto file = HV_TRY(load(sim_));
    for (const auto& s : file.settings)
        if (same_name(s.sub, sub) && same_name(s.setting, setting)) return ac ? s.ac : s.dc;
    return fail(windows_error(error_file_not_found));
}

Status PowerSchemes::write(bool ac, std::string_view sub, std::string_view setting, std::uint32_t v) const {
    HV_TRY_VOID(fault(sim_, ac ? "write_ac" : "write_dc", setting));
    auto file = HV_TRY(load(sim_));
    PowerIndex* found = nullptr;
    for (auto& s : file.settings)
        if (same_name(s.sub, sub) && same_name(s.setting, setting)) found = &s;
    // A pair not yet listed starts with both values at 0, so a first AC write of 5 stores ac 5 and
    // dc 0.
    if (!found) found = &file.settings.emplace_back(PowerIndex{std::string(sub), std::string(setting), 0, 0});
    (ac ? found->ac : found->dc) = v;
    return save(sim_, file);
}

Result<std::uint32_t> PowerSchemes::read_ac(std::string_view, std::string_view sub, std::string_view setting) const {
    return read(true, sub, setting);
}
Result<std::uint32_t> PowerSchemes::read_dc(std::string_view, std::string_view sub, std::string_view setting) const {
    return read(false, sub, setting);
}
Status PowerSchemes::write_ac(std::string_view, std::string_view sub, std::string_view setting, std::uint32_t v) const {
    return write(true, sub, setting, v);
}
Status PowerSchemes::write_dc(std::string_view, std::string_view sub, std::string_view setting, std::uint32_t v) const {
    return write(false, sub, setting, v);
}

// The scheme name is stored without checking it against anything. Besides becoming active it is
// appended to applied, so setting the same scheme twice leaves two entries there.
Status PowerSchemes::set_active(std::string_view scheme) const {
    HV_TRY_VOID(fault(sim_, "apply"));
    auto file = HV_TRY(load(sim_));
    file.active = std::string(scheme);
    file.applied.emplace_back(scheme);
    return save(sim_, file);
}

}  // namespace hv::platform
