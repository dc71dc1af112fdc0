#pragma once
// The signed file lists that travel with every release and media set. The packing tool
// writes them; kiosk-side programs read them, and read the inner list only after its
// signature held (verify.hpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"

namespace hv::release {

// A listed path that passed its rule (paths.hpp) as it was read. Plain text otherwise.
struct ReleasePath : std::string {
    using std::string::string;
    ReleasePath(std::string s) : std::string(std::move(s)) {}
};
struct MediaPath : std::string {
    using std::string::string;
    MediaPath(std::string s) : std::string(std::move(s)) {}
};
Status hv_json_read(const json::Value& v, ReleasePath& out);
Status hv_json_read(const json::Value& v, MediaPath& out);
void hv_json_write(json::Writer& w, const ReleasePath& p);
void hv_json_write(json::Writer& w, const MediaPath& p);

// One file of a release, below the release's `files` folder.
struct FileEntry {
    ReleasePath path;
    std::uint64_t size = 0;
    std::string sha256;  // compared without regard to case by verify_files
    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::string component;
    proto::ReleaseVersion version;
    std::int64_t created_at = 0;  // the packing tool's; carried, never checked
    std::vector<FileEntry> files;
    bool operator==(const Manifest&) const = default;
};

// One music or video file, below the media folder.
struct MediaEntry {
    MediaPath path;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits, held by check_entries
    bool operator==(const MediaEntry&) const = default;
};

struct MediaManifest {
    std::string component;  // "media", checked by verify_media_manifest
    proto::ReleaseVersion version;
    std::int64_t created_at = 0;
    std::vector<MediaEntry> files;
    bool operator==(const MediaManifest&) const = default;
};

// The whole of a manifest.json: the inner list as the exact text that was signed.
struct SignedManifest {
    std::string manifest;
    std::string signature;  // 128 hex digits over the UTF-8 bytes of `manifest`
    bool operator==(const SignedManifest&) const = default;
};
HV_RECORD(SignedManifest, "SignedManifest", HV_FIELD(manifest), HV_FIELD(signature));

// Readers: one JSON value with only white space after it; unknown members skipped, a
// repeated or missing member refused; versions and paths checked as they are read. The
// error's text is the refusal text or the JSON reader's message.
Result<SignedManifest> parse_signed_manifest(std::string_view text);
Result<Manifest> parse_manifest(std::string_view text);
Result<MediaManifest> parse_media_manifest(std::string_view text);

// Writers, compact, members in declaration order: the form the packing tool produces.
std::string write_signed_manifest(const SignedManifest& m);
std::string write_manifest(const Manifest& m);
std::string write_media_manifest(const MediaManifest& m);

}  // namespace hv::release
