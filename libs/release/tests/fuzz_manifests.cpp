// libFuzzer target: the release and media manifests never crash their readers, and what they
// read, written back in the packing tool's form, reads again to the same text.
#include <cstdint>
#include <string_view>

#include "hv/release/manifest.hpp"
#include "hv/testing/round_trip.hpp"

namespace release = hv::release;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    hv::testing::stable(text, release::parse_signed_manifest, release::write_signed_manifest);
    hv::testing::stable(text, release::parse_manifest, release::write_manifest);
    hv::testing::stable(text, release::parse_media_manifest, release::write_media_manifest);
    return 0;
}
