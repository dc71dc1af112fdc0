#pragma once
// The pages' commands of the place's devices and weather: iot_devices, iot_control and
// iot_weather.
#include "hv/kiosk/command_table.hpp"

namespace hv::kiosk::iot {

void add_iot_device_commands(CommandTable& table);

}  // namespace hv::kiosk::iot
