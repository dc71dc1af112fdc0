/*
 * Maps release and media manifests between JSON text and records. The record declarations give the
 * codec its fields, and the path types bring their own readers, so a path breaking its rule is
 * refused while decoding. Signatures are not checked here: parsing a signed manifest proves
 * nothing about who made it.
 */
#include "hv/release/manifest.hpp"

#include "hv/proto/identity_json.hpp"
#include "hv/release/paths.hpp"

namespace hv::release {

HV_RECORD(FileEntry, "FileEntry", HV_FIELD(path), HV_FIELD(size), HV_FIELD(sha256));
HV_RECORD(Manifest, "Manifest", HV_FIELD(component), HV_FIELD(version), HV_FIELD(created_at), HV_FIELD(files));
HV_RECORD(MediaEntry, "MediaEntry", HV_FIELD(path), HV_FIELD(size), HV_FIELD(sha256));
HV_RECORD(MediaManifest, "MediaManifest", HV_FIELD(component), HV_FIELD(version), HV_FIELD(created_at),
          HV_FIELD(files));

// The rule is checked before the assignment, so a refused path leaves out untouched and the error
// carries the rule's own text.
Status hv_json_read(const json::Value& v, ReleasePath& out) {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
    if (!check_file_path(v.as_string())) return fail(file_path_refusal(v.as_string()));
    out.assign(v.as_string());
    return {};
}

Status hv_json_read(const json::Value& v, MediaPath& out) {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
    if (!check_media_path(v.as_string())) return fail(media_path_refusal(v.as_string()));
    out.assign(v.as_string());
    return {};
}

// Writing does not repeat the path check, so a manifest filled in by hand can be encoded with a
// path that the reader above would refuse.
void hv_json_write(json::Writer& w, const ReleasePath& p) { w.string(p); }
void hv_json_write(json::Writer& w, const MediaPath& p) { w.string(p); }

Result<SignedManifest> parse_signed_manifest(std::string_view text) { return json::decode<SignedManifest>(text); }
Result<Manifest> parse_manifest(std::string_view text) { return json::decode<Manifest>(text); }
Result<MediaManifest> parse_media_manifest(std::string_view text) { return json::decode<MediaManifest>(text); }

std::string write_signed_manifest(const SignedManifest& m) { return json::encode(m); }
std::string write_manifest(const Manifest& m) { return json::encode(m); }
std::string write_media_manifest(const MediaManifest& m) { return json::encode(m); }

}  // namespace hv::release
