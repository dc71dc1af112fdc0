#pragma once
// The place's manual routines: each turned into a preview that says exactly which devices it
// changes and to what, or held back with the reason when the kiosk cannot say so for certain;
// and the run of an offered routine, which goes ahead only when a fresh read still shows the
// preview the person saw, one run at a time.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/json/value.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/routine_list.hpp"
#include "hv/kiosk/iot/session.hpp"
#include "hv/kiosk/records/routine_preview.hpp"

namespace hv::kiosk {
class CommandTable;
}

namespace hv::kiosk::iot {

// The Korean display text of one change for a device of `kind`: "끄기", "냉방", "24.5°C",
// "바람 강", "35% 닫힘" (a blind), "색상 H120 S50 V100" ...
std::string change_text(const Change& change, std::string_view kind);

// The routine list's items turned into previews, checked against the place's devices. Pure: no
// input, output or log. Fails only when `items` is no array; a routine it cannot show is one
// problem text in the result.
Result<RoutineList> build_routine_list(const hv::json::Value& items, std::string_view place_id,
                                       const std::unordered_map<std::string, PlaceDevice>& devices);

// The device list, then the place's manual routines, checked. Keeps the result in
// login.last_routines and logs the counts and every problem when it differs from the one kept.
boost::asio::awaitable<Result<std::vector<Routine>>> iot_routine_list(IotLogin& login, std::string_view place_id);

// Runs the offered routine `shown` once a fresh read gives the same name and devices; refused
// at once while another run is under way. Logs the outcome with `requester` ("화면", "AI").
boost::asio::awaitable<Status> run_offered_routine(IotLogin& login, std::string_view place_id, const Routine& shown,
                                                   std::string_view requester);

// `id` for a log line: itself when the last routine list offered it, otherwise only its length,
// "(내놓지 않은 ID, 5자)", so a page cannot write what it likes into the log.
std::string routine_id_for_log(IotLogin& login, std::string_view id);

// The screen's `iot_routines` and `iot_run_routine`.
void add_routine_commands(CommandTable& table);

}  // namespace hv::kiosk::iot
