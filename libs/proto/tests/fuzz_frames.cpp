// libFuzzer target: the two link readers never crash, and what they read, written back,
// reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hv/json/codec.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"

namespace {

template <class Message, class Decode>
void round_trip(std::string_view text, Decode decode) {
    auto first = decode(text);
    if (!first) return;
    const std::string once = hv::json::encode(*first);
    auto second = decode(once);
    if (!second) std::abort();
    if (hv::json::encode(*second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<hv::proto::DeviceUp>(text, hv::proto::decode_device_up);
    round_trip<hv::proto::OperatorUp>(text, hv::proto::decode_operator_up);
    return 0;
}
