// libFuzzer target: the launcher's state files (app-slot.json, server.json, iot-api.json,
// media.json) never crash their readers, and what they read, written back, reads again to the
// same text; server.json also through its own file reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hv/json/codec.hpp"
#include "hv/launcher/applier.hpp"
#include "hv/launcher/media_sync.hpp"
#include "hv/launcher/server_move.hpp"
#include "hv/proto/identity_json.hpp"
#include "hv/testing/round_trip.hpp"

namespace launcher = hv::launcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto write = [](const auto& r) { return hv::json::encode(r); };
    hv::testing::stable(text, launcher::read_app_slots, launcher::write_app_slots);
    hv::testing::stable(text, launcher::read_media_state, launcher::write_media_state);
    hv::testing::stable_record<launcher::Saved>(text, write);
    hv::testing::stable_record<hv::proto::IotApi>(text, write);
    auto saved = launcher::read_saved(hv::testing::fuzz_file("server.json", text));
    if (saved && !*saved) std::abort();  // the file is there
    return 0;
}
