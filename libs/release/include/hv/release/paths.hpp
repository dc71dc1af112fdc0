#pragma once
// Which relative paths a manifest may list, so that no listed file can leave the folder it
// is joined onto, name a Windows device or take a form Windows would silently alter.
// The rules are pure: they see only the path text.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "hv/error.hpp"

namespace hv::release {

struct MediaEntry;

// A refused path, kept as written for the refusal text.
struct RefusedPath {
    std::string_view path;
    bool operator==(const RefusedPath&) const = default;
};
// Either outcome carries the path text itself.
using PathCheck = std::expected<std::string_view, RefusedPath>;

// Release files: 1 to 200 bytes of "/"-separated parts, none empty, "." or "..", each of
// ASCII letters, digits, ".", "-" and "_".
PathCheck check_file_path(std::string_view path);
// Media files: at most 200 characters below "music/" or "video/"; no part empty or hidden,
// ending in a space or ".", holding a control character or one of "*:<>?\|, or naming a
// reserved Windows device.
PathCheck check_media_path(std::string_view path);

// The readers' refusal texts for a path that broke its rule.
std::string file_path_refusal(std::string_view path);
std::string media_path_refusal(std::string_view path);

// The whole-list check of a media manifest: digests of 64 lower-case hex digits, no two
// entries at one place and no path that is both a file and a folder, where "place" is the
// path under full Unicode lower-casing (Windows folders do not tell case apart).
Status check_entries(std::span<const MediaEntry> entries);

}  // namespace hv::release
