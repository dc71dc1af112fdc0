#pragma once
// Links on the way to a file. A folder that another program fills (the media folder) is
// trusted only for what lies inside it: a file reached through a link may lie anywhere.
#include <filesystem>

#include "hv/error.hpp"

namespace hv {

// A symbolic link itself, not followed; false for anything else, a missing path too.
bool is_link(const std::filesystem::path& path);

// "<folder> 가 다른 곳으로 이어지는 연결이다" for the first link from `folder` (itself included)
// down to the folder of `path`, which lies below it; folders that do not exist are passed over.
Status refuse_links_on_path(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace hv
