// libFuzzer target: the reader never crashes, and what it reads, written back, reads again
// to the same text; keeping every value's end changes nothing of what is read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = hv::json::parse(text);
    auto kept = hv::json::parse(text, {.keep_ends = true});
    if (doc.has_value() != kept.has_value()) std::abort();
    if (!doc) {
        if (doc.error() != kept.error()) std::abort();
        return 0;
    }
    // The root ends where the value does, before any trailing white space.
    if (kept->root.end() == 0 || kept->root.end() > text.size()) std::abort();
    hv::json::Writer w;
    hv::json::write_value(w, doc->root);
    const std::string once = w.take();
    hv::json::Writer wk;
    hv::json::write_value(wk, kept->root);
    if (wk.text() != once) std::abort();
    auto again = hv::json::parse(once);
    if (!again) std::abort();
    hv::json::Writer w2;
    hv::json::write_value(w2, again->root);
    if (w2.text() != once) std::abort();
    return 0;
}
