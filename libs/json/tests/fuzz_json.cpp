// libFuzzer target: the reader never crashes, and what it reads, written back, reads again
// to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = hv::json::parse(text);
    if (!doc) return 0;
    hv::json::Writer w;
    hv::json::write_value(w, doc->root);
    const std::string once = w.take();
    auto again = hv::json::parse(once);
    if (!again) std::abort();
    hv::json::Writer w2;
    hv::json::write_value(w2, again->root);
    if (w2.text() != once) std::abort();
    return 0;
}
