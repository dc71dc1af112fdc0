#pragma once
// The power scheme stand-in: <sim root>/power.json holds the active scheme's GUID, the value
// indexes of each (sub-group, setting) pair on mains (ac) and battery (dc), and the schemes
// applied again, in order. A setting that is not there reads with code 2.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/platform/sim.hpp"

namespace hv::platform {

struct PowerIndex {
    std::string sub;  // GUIDs in their usual lower-case text form
    std::string setting;
    std::uint32_t ac = 0;
    std::uint32_t dc = 0;
    friend bool operator==(const PowerIndex&, const PowerIndex&) = default;
};
HV_RECORD(PowerIndex, "PowerIndex", HV_FIELD(sub), HV_FIELD(setting), HV_FIELD(ac), HV_FIELD(dc));

struct PowerFile {
    std::string active;
    std::vector<PowerIndex> settings;
    std::vector<std::string> applied;
    friend bool operator==(const PowerFile&, const PowerFile&) = default;
};
HV_RECORD(PowerFile, "PowerFile", HV_FIELD(active), HV_FIELD(settings, hv::json::defaulted),
          HV_FIELD(applied, hv::json::defaulted));

// By their Windows calls. Faults by op ("active", "read_ac", "read_dc", "write_ac",
// "write_dc", "apply") and the setting GUID as key.
class PowerSchemes {
public:
    explicit PowerSchemes(SimRoot sim) : sim_(std::move(sim)) {}

    Result<std::string> active_scheme() const;  // PowerGetActiveScheme; no file is code 2
    Result<std::uint32_t> read_ac(std::string_view scheme, std::string_view sub, std::string_view setting) const;
    Result<std::uint32_t> read_dc(std::string_view scheme, std::string_view sub, std::string_view setting) const;
    Status write_ac(std::string_view scheme, std::string_view sub, std::string_view setting, std::uint32_t v) const;
    Status write_dc(std::string_view scheme, std::string_view sub, std::string_view setting, std::uint32_t v) const;
    Status set_active(std::string_view scheme) const;  // PowerSetActiveScheme: recorded in "applied"

private:
    Result<std::uint32_t> read(bool ac, std::string_view sub, std::string_view setting) const;
    Status write(bool ac, std::string_view sub, std::string_view setting, std::uint32_t v) const;
    SimRoot sim_;
};

}  // namespace hv::platform
