// libFuzzer target: the application's record readers never crash, and what they read,
// written back, reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hv/json/codec.hpp"
#include "hv/json/owned.hpp"
#include "hv/kiosk/records/auth.hpp"
#include "hv/kiosk/records/devices.hpp"
#include "hv/kiosk/records/routine_preview.hpp"
#include "hv/kiosk/records/routine_wire.hpp"
#include "hv/kiosk/records/stored.hpp"
#include "hv/kiosk/records/weather.hpp"
#include "hv/testing/round_trip.hpp"

namespace {

namespace json = hv::json;
namespace kiosk = hv::kiosk;

using hv::testing::stable;

// Results are discarded because refusing a value is a valid outcome; only a crash or an abort
// counts as a finding.
void from_value(const json::Value& v) {
    (void)kiosk::read_wire(v);
    (void)kiosk::read_device_list(v);
    (void)kiosk::read_weather(v);
    (void)kiosk::read_change(v);
    (void)kiosk::read_granted(v);
    if (v.is_array()) (void)kiosk::read_routine_wires(v);
    if (auto routine = kiosk::read_routine(v)) {
        const json::OwnedValue written = kiosk::write_routine(*routine);
        auto back = kiosk::read_routine(written);
        // `!back` comes first so that an empty result aborts before it is dereferenced.
        if (!back || json::encode(*back) != json::encode(written)) std::abort();
    }
    const json::OwnedValue owned(v);
    const json::OwnedValue copy = owned;
    // Copying must give an equal value, independent of the encoder checked below.
    if (!(copy == owned)) std::abort();
    const std::string once = json::encode(owned);
    // The same depth limit as the outer parse: with a smaller one, a deeply nested value that was
    // accepted there would be refused here and reported as a false finding.
    auto again = json::OwnedValue::parse(once, {.max_depth = 128});
    if (!again || json::encode(*again) != once || !(*again == owned)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view borrows the fuzzer's buffer, which has no terminating zero, so readers must keep to
    // its length.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    stable(text, kiosk::read_keys, kiosk::write_keys);
    stable(text, kiosk::read_on_disk, kiosk::write_on_disk);
    stable(text, kiosk::read_stored_cookies, kiosk::write_stored_cookies);
    if (auto answer = kiosk::read_verify_result(text)) (void)kiosk::classify(std::move(*answer));
    // Text that is not JSON stops here, having already gone through the text readers above.
    if (auto doc = json::parse(text, {.max_depth = 128})) from_value(doc->root);
    return 0;
}
