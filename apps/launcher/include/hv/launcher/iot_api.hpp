#pragma once
// The IoT endpoint the kiosk application is given in HV_IOT_API: the installed one from the
// launcher's own environment, or the one an operator chose, kept in <data>/state/iot-api.json
// so it also holds after a restart without the fleet server. Owned by the device link task.
#include <filesystem>
#include <optional>
#include <string>

#include "hv/atomic_file.hpp"
#include "hv/proto/identity.hpp"

namespace hv::launcher {

struct IotApiState {
    std::filesystem::path path;  // <data>/state/iot-api.json
    std::optional<std::string> installed;
    std::optional<proto::IotApi> chosen;
    const WriteSeam* write_seam = nullptr;
};

// Never fails: a file that cannot be read is logged, and the installed address holds.
IotApiState load_iot_api(const std::filesystem::path& data_dir);

// The chosen address, else the installed one, else none.
std::optional<std::string> iot_api_address(const IotApiState& state);

// The new address when the address in force changed; none otherwise (the same choice again
// changes nothing at all).
std::optional<std::string> choose_iot_api(IotApiState& state, const proto::IotApi& chosen);

}  // namespace hv::launcher
