#pragma once
// Reading helpers of the record tests: a text parsed as the page or the service hands values
// over, and a result shown as "<ok>" or its failure text.
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/json/reader.hpp"

namespace hv::kiosk::testing {

template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "<ok>" : r.error().text();
}

// The reader applied to `text` parsed as one value; a text that is no JSON names that.
template <class F>
auto read_parsed(std::string_view text, F&& reader) {
    auto doc = hv::json::parse(text, {.max_depth = 128});
    if (!doc) return decltype(reader(doc->root))(std::unexpected(Error("not JSON: " + doc.error().text())));
    return reader(doc->root);
}

}  // namespace hv::kiosk::testing
