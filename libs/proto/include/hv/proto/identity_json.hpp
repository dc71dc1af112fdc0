#pragma once
// The JSON form of the checked identity values: a JSON string put through the value's own
// check, so a record member of such a type is refused with the check's text while reading.
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"

namespace hv::proto {

inline hv::Status hv_json_read(const hv::json::Value& v, ReleaseVersion& out) {
    return hv::json::read_checked_string(v, out, &release_version_new);
}
inline void hv_json_write(hv::json::Writer& w, const ReleaseVersion& v) { w.string(v.str()); }

}  // namespace hv::proto
