/*
 * Detects symbolic links, and refuses a path when folder, or a directory between it and the path's
 * last name, is one.
 */
#include "hv/links.hpp"

#include <system_error>

namespace hv {

namespace fs = std::filesystem;

bool is_link(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, not its destination. A path that cannot be examined
    // counts as no link.
    return fs::is_symlink(fs::symlink_status(path, ec));
}

Status refuse_links_on_path(const fs::path& folder, const fs::path& path) {
    // For folder "/a" and path "/a/b/c/f" this is "b/c", so "/a", "/a/b" and "/a/b/c" are checked.
    const fs::path rel = path.parent_path().lexically_relative(folder);
    fs::path at = folder;
    auto check = [](const fs::path& f) -> Status {
        if (is_link(f)) return fail(f.string() + " 가 다른 곳으로 이어지는 연결이다");
        return {};
    };
    HV_TRY_VOID(check(at));
    if (rel.empty() || rel == ".") return {};
    for (const auto& part : rel) {
        at /= part;
        HV_TRY_VOID(check(at));
    }
    return {};
}

}  // namespace hv
