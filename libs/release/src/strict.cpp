/*
 * Verifies a release folder and then refuses anything in it that its manifest does not account
 * for. The manifest has to pass verify_release_dir first, because its entries decide which paths
 * are allowed. check_release_tree then walks the folder against that set and refuses unlisted
 * entries and links.
 */
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "hv/release/folders.hpp"

namespace hv::release {
namespace {

std::string link_text(const fs::path& p) { return fmt::format("{} 가 다른 곳으로 이어지는 연결이다", p.string()); }

Status check_release_tree(const fs::path& folder, const std::set<fs::path>& allowed) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", folder.string())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        // The set was built from the same `folder` value, so paths compare equal without being
        // made canonical.
        if (!allowed.contains(path)) return fail(fmt::format("목록에 없는 것이 있다: {}", path.string()));
        const auto status = it->symlink_status(ec);
        if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", path.string())));
        // Tested before the folder case and without following, so the walk does not leave the tree
        // through a link with an allowed name.
        if (fs::is_symlink(status)) return fail(link_text(path));
        if (fs::is_directory(status)) HV_TRY_VOID(check_release_tree(path, allowed));
    }
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", folder.string())));
    return {};
}

}  // namespace

Result<Manifest> verify_release_tree_strict(const fs::path& folder, std::span<const std::uint8_t, 32> key,
                                            std::string_view component, const proto::ReleaseVersion& version,
                                            const KnownHashes& known) {
    auto manifest = HV_TRY(verify_release_dir(folder, key, component, version, known));
    const fs::path files = folder / "files";
    std::set<fs::path> allowed{folder / "manifest.json", files};
    for (const auto& entry : manifest.files)
        for (fs::path p = join_relative(files, entry.path); p != files && p.has_relative_path(); p = p.parent_path())
            allowed.insert(p);
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", folder.string())));
    // The walk sees only what is inside the folder, so the folder itself needs its own test.
    if (fs::is_symlink(status)) return fail(link_text(folder));
    HV_TRY_VOID(check_release_tree(folder, allowed));
    return manifest;
}

}  // namespace hv::release
