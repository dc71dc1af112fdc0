#pragma once
// The GraphQL documents the kiosk sends to the IoT service, in one place. The service matches
// them as written: each is sent byte for byte, lines joined by a line feed and none after the
// last.
#include <string_view>

namespace hv::kiosk::iot {

// DeviceListQuery: the devices of one place, every field the screen shows.
inline constexpr std::string_view device_list_query =
    "query DeviceListQuery($search: DeviceSearchArgs!) {\n"
    "  deviceList(search: $search) {\n"
    "    items {\n"
    "      id name serial type protocol kind features attributes\n"
    "      accountId placeId addonHostId\n"
    "      state latestMetric issueStatus\n"
    "    }\n"
    "  }\n"
    "}";

// cmdDeviceControl: one command to one device.
inline constexpr std::string_view device_control_mutation =
    "mutation cmdDeviceControl($deviceId: String!, $args: ControlCommandArgs!) {\n"
    "  cmdDeviceControl(deviceId: $deviceId, args: $args) { status code data }\n"
    "}";

// RoutineListQuery: the routines of one place with their steps.
inline constexpr std::string_view routine_list_query =
    "query RoutineListQuery($search: RoutineSearchArgs) {\n"
    "  routineList(search: $search) {\n"
    "    items {\n"
    "      id name placeId isManual isActive isFavorite favoriteOrder\n"
    "      actions { id type deviceId order config { state delay routineId } }\n"
    "    }\n"
    "  }\n"
    "}";

// runManualRoutine: one run of a manual routine.
inline constexpr std::string_view run_manual_routine_mutation =
    "mutation runManualRoutine($routineId: String!) {\n"
    "  runManualRoutine(routineId: $routineId)\n"
    "}";

// WeatherAllInOneQuery: the weather of one point.
inline constexpr std::string_view weather_all_in_one_query =
    "query WeatherAllInOneQuery($latitude: Float, $longitude: Float) {\n"
    "  weatherAllInOne(latitude: $latitude, longitude: $longitude) {\n"
    "    location { label country province city district neighborhood latitude longitude }\n"
    "    current { observedAt status temp feelsLike humidity rain snow windSpeed uvIndex pm10 pm2_5 }\n"
    "    hourly { dateTime status temp pop rain snow humidity }\n"
    "    daily { date tempMin tempMax amStatus amPop pmStatus pmPop sunrise sunset }\n"
    "    pollutionCurrent { measuredAt stationName pm10 pm10Grade pm25 pm25Grade overallGrade }\n"
    "  }\n"
    "}";

}  // namespace hv::kiosk::iot
