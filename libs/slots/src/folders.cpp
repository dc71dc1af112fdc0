#include "hv/slots/folders.hpp"

#include <fmt/format.h>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace hv::slots {
namespace {

namespace fs = std::filesystem;

// The rights that change a file or folder, its access list or its owner: write data, append,
// write extended attributes, delete children, write attributes, delete, write DAC, write
// owner, generic all, generic write.
constexpr std::uint32_t write_rights = 0x500D0156;

// The folder a path lies in; none for a top folder ("/") or a bare name.
std::optional<fs::path> parent_of(fs::path p) {
    if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();  // "a/b/" is "a/b"
    if (!p.has_relative_path()) return std::nullopt;
    fs::path parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// Equal SIDs; one the system cannot write equals nothing.
bool same(const Sid& a, const Sid& b) { return a.text() && a == b; }

bool trusted_owner(const Sid& sid, const Sid& own) {
    return same(sid, platform::local_system) || same(sid, platform::administrators) || same(sid, own);
}

bool may_hold_write(const Sid& sid, const Sid& own) {
    return trusted_owner(sid, own) || same(sid, platform::creator_owner);
}

std::string link_problem(const fs::path& p) { return fmt::format("{} 가 다른 곳으로 이어지는 연결이다", p.string()); }

// A device mounted inside the kiosk root brings its own files and rights: as untrusted as a
// link. None when `child` lies on `folder`'s device.
std::optional<std::string> mount_problem(const fs::path& folder, const fs::path& child, const SecurityView& view) {
    auto outer = view.device(folder);
    if (!outer) return fmt::format("{}: {}", folder.string(), outer.error().text());
    auto inner = view.device(child);
    if (!inner) return fmt::format("{}: {}", child.string(), inner.error().text());
    if (*outer != *inner) return fmt::format("{} 는 다른 장치를 붙여 둔 자리다(마운트 지점)", child.string());
    return std::nullopt;
}

fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

}  // namespace

fs::path kiosk_root() {
    const char* root = std::getenv("HV_KIOSK_ROOT");
    if (root && *root) return root;
    return "/var/lib/halvora/kiosk";
}

fs::path agent_folder(const fs::path& root) { return root / "agent"; }

fs::path agent_releases_folder(const fs::path& folder) { return folder / "releases"; }

Status create_hardened_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(fs::status(folder, ec))) return {};
    if (auto parent = parent_of(folder)) HV_TRY_VOID(create_hardened_folder(*parent));
    auto made = platform::make_hardened_folder(folder);
    // Another process may have made it meanwhile.
    if (!made && fs::is_directory(fs::status(folder, ec))) return {};
    return made;
}

std::optional<std::string> check_folder_trust(const fs::path& folder, const fs::path& root, const SecurityView& view) {
    const fs::path agent = absolute_or_same(folder);
    const fs::path top = absolute_or_same(root);
    if (auto problem = check_ancestor_links(agent, view)) return problem;
    if (auto parent = parent_of(top))
        if (auto problem = check_path_trust(*parent, view)) return problem;
    if (auto problem = check_path_trust(top, view)) return problem;
    // Each step from the root down to the agent folder stays on one device.
    for (fs::path at = agent; at != top && at.native().starts_with(top.native());) {
        auto parent = parent_of(at);
        if (!parent) break;
        if (view.kind(at) && view.kind(*parent))
            if (auto problem = mount_problem(*parent, at, view)) return problem;
        at = *parent;
    }
    return check_tree_trust(agent, view);
}

std::optional<std::string> check_ancestor_links(const fs::path& path, const SecurityView& view) {
    for (auto at = parent_of(path); at && parent_of(*at); at = parent_of(*at)) {
        auto kind = view.kind(*at);
        if (kind && *kind == platform::PathKind::link) return link_problem(*at);
    }
    return std::nullopt;
}

std::optional<std::string> check_tree_trust(const fs::path& folder, const SecurityView& view) {
    if (auto problem = check_path_trust(folder, view)) return problem;
    auto entries = view.list(folder);
    if (!entries) return fmt::format("{} 를 읽지 못했다: {}", folder.string(), entries.error().text());
    for (const fs::path& entry : *entries) {
        auto kind = view.kind(entry);
        if (!kind) return fmt::format("{}: {}", entry.string(), kind.error().text());
        if (*kind != platform::PathKind::link)
            if (auto problem = mount_problem(folder, entry, view)) return problem;
        auto problem =
            *kind == platform::PathKind::folder ? check_tree_trust(entry, view) : check_path_trust(entry, view);
        if (problem) return problem;
    }
    return std::nullopt;
}

std::optional<std::string> check_path_trust(const fs::path& path, const SecurityView& view) {
    const std::string shown = path.string();
    auto kind = view.kind(path);
    if (!kind) return fmt::format("{}: {}", shown, kind.error().text());
    if (*kind == platform::PathKind::link) return link_problem(path);
    auto own = view.current_account();
    if (!own) return fmt::format("이 프로그램의 계정을 알지 못했다: {}", own.error().text());
    auto security = view.security(path);
    if (!security) return fmt::format("{} 의 권한을 읽지 못했다: {}", shown, security.error().text());
    if (!security->owner || !trusted_owner(*security->owner, *own))
        return fmt::format("{} 의 주인이 {} 다", shown, sid_text(security->owner));
    if (!security->access) return fmt::format("{} 는 누구나 고칠 수 있다(권한 목록이 없다)", shown);
    // Inheritance flags are not looked at: an inherit-only entry is judged like any other.
    for (const auto& entry : *security->access) {
        if (!entry.readable) return fmt::format("{} 의 권한을 읽지 못했다", shown);
        switch (entry.type) {
            case platform::access_allowed:
                if ((entry.mask & write_rights) && !may_hold_write(entry.sid, *own))
                    return fmt::format("{} 를 {} 가 고칠 수 있다", shown, sid_text(entry.sid));
                break;
            case platform::access_denied: break;
            default: return fmt::format("{} 에 이 프로그램이 모르는 권한 항목(종류 {})이 있다", shown, entry.type);
        }
    }
    return std::nullopt;
}

Result<Sid> current_account_sid() { return platform::system_security().current_account(); }

std::string sid_text(const std::optional<Sid>& sid) {
    if (!sid) return "(없음)";
    if (!sid->text()) return "(알 수 없음)";
    return *sid->text();
}

}  // namespace hv::slots
