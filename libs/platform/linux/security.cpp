// The security view on Linux. Accounts: uid 0 is the local system, any other uid u is
// S-1-22-1-u (the own euid among them); gid 0 is the administrators, any other gid g is
// S-1-22-2-g; "other" is the built-in users. Each entry of the POSIX access list becomes an
// allow entry with the rights its bits give; a folder's default list becomes inherit-only
// entries, its owner and group entries standing for creator owner and creator group.
#include "hv/platform/security.hpp"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <utility>

#include "hv/fd.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using namespace rights;

class Acl {
public:
    explicit Acl(acl_t acl) : acl_(acl) {}
    ~Acl() {
        if (acl_) acl_free(acl_);
    }
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    acl_t get() const { return acl_; }

private:
    acl_t acl_;
};

Sid user_sid(uid_t uid) { return uid == 0 ? local_system : Sid::of(fmt::format("S-1-22-1-{}", uid)); }
Sid group_sid(gid_t gid) { return gid == 0 ? administrators : Sid::of(fmt::format("S-1-22-2-{}", gid)); }

// The Windows rights that read, write and execute bits stand for. Writing a folder creates,
// renames and deletes its entries.
std::uint32_t mask_of(unsigned bits, bool folder) {
    std::uint32_t mask = 0;
    if (bits & 4) mask |= read_data | read_ea | read_attributes | read_control | synchronize;
    if (bits & 2) mask |= write_data | append_data | write_ea | write_attributes | (folder ? delete_child : 0);
    if (bits & 1) mask |= execute | read_attributes | read_control | synchronize;
    return mask;
}

unsigned bits_of(acl_entry_t entry) {
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) return 07;  // unreadable bits count as all bits
    return (acl_get_perm(set, ACL_READ) == 1 ? 4u : 0u) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2u : 0u) |
           (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1u : 0u);
}

template <class Id>
std::optional<Id> qualifier_of(acl_entry_t entry) {
    void* q = acl_get_qualifier(entry);
    if (!q) return std::nullopt;
    Id id = *static_cast<Id*>(q);
    acl_free(q);
    return id;
}

// The entries of one POSIX access list; `inherited` for a folder's default list.
Status add_entries(acl_t acl, const struct stat& st, bool inherited, std::vector<AccessEntry>& out) {
    const bool folder = S_ISDIR(st.st_mode);
    acl_entry_t entry;
    unsigned limit = 07;  // the mask entry's bits cap named entries and the owning group
    for (int at = ACL_FIRST_ENTRY; acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) limit = bits_of(entry);
    }
    const std::uint8_t flags = inherited ? object_inherit | container_inherit | inherit_only : 0;
    int got;
    for (int at = ACL_FIRST_ENTRY; (got = acl_get_entry(acl, at, &entry)) == 1; at = ACL_NEXT_ENTRY) {
        AccessEntry e{.flags = flags};
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) {
            e.readable = false;
            out.push_back(std::move(e));
            continue;
        }
        const unsigned bits = bits_of(entry);
        switch (tag) {
            case ACL_USER_OBJ:
                e.sid = inherited ? creator_owner : user_sid(st.st_uid);
                // An owner may always change the mode.
                e.mask = mask_of(bits, folder) | (inherited ? 0 : write_dac);
                break;
            case ACL_USER: {
                auto uid = qualifier_of<uid_t>(entry);
                e.readable = uid.has_value();
                if (uid) e.sid = user_sid(*uid);
                e.mask = mask_of(bits & limit, folder);
                break;
            }
            case ACL_GROUP_OBJ:
                e.sid = inherited ? creator_group : group_sid(st.st_gid);
                e.mask = mask_of(bits & limit, folder);
                break;
            case ACL_GROUP: {
                auto gid = qualifier_of<gid_t>(entry);
                e.readable = gid.has_value();
                if (gid) e.sid = group_sid(*gid);
                e.mask = mask_of(bits & limit, folder);
                break;
            }
            case ACL_OTHER:
                e.sid = builtin_users;
                e.mask = mask_of(bits, folder);
                break;
            default: continue;  // the mask entry itself grants nothing
        }
        out.push_back(std::move(e));
    }
    if (got < 0) return fail(os_error(errno));
    return {};
}

// A file system without access lists: the mode bits alone.
std::vector<AccessEntry> entries_of_mode(const struct stat& st) {
    const bool folder = S_ISDIR(st.st_mode);
    const unsigned m = st.st_mode;
    return {
        AccessEntry{.mask = mask_of((m >> 6) & 7, folder) | write_dac, .sid = user_sid(st.st_uid)},
        AccessEntry{.mask = mask_of((m >> 3) & 7, folder), .sid = group_sid(st.st_gid)},
        AccessEntry{.mask = mask_of(m & 7, folder), .sid = builtin_users},
    };
}

class LinuxSecurityView final : public SecurityView {
public:
    Result<PathKind> kind(const fs::path& path) const override {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
        if (S_ISLNK(st.st_mode)) return PathKind::link;
        return S_ISDIR(st.st_mode) ? PathKind::folder : PathKind::file;
    }

    Result<std::uint64_t> device(const fs::path& path) const override {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
        return static_cast<std::uint64_t>(st.st_dev);
    }

    Result<std::vector<fs::path>> list(const fs::path& folder) const override {
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return fail(os_error(errno));
        DIR* dir = ::fdopendir(fd.get());
        if (!dir) return fail(os_error(errno));
        fd.release();
        std::vector<fs::path> out;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) break;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            out.push_back(folder / name);
        }
        const int err = errno;
        ::closedir(dir);
        if (err) return fail(os_error(err));
        return out;
    }

    Result<Security> security(const fs::path& path) const override {
        // Opened once without following links: the owner and the lists read are of one object.
        Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return fail(os_error(errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
        Security out{.owner = user_sid(st.st_uid), .access = std::vector<AccessEntry>{}};
        if (S_ISLNK(st.st_mode)) return out;  // a link's own mode means nothing
        const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
        Acl access(acl_get_file(self.c_str(), ACL_TYPE_ACCESS));
        if (!access.get()) {
            if (errno != ENOTSUP) return fail(os_error(errno));
            out.access = entries_of_mode(st);
            return out;
        }
        HV_TRY_VOID(add_entries(access.get(), st, false, *out.access));
        if (S_ISDIR(st.st_mode)) {
            Acl inherited(acl_get_file(self.c_str(), ACL_TYPE_DEFAULT));
            if (!inherited.get()) return fail(os_error(errno));
            HV_TRY_VOID(add_entries(inherited.get(), st, true, *out.access));
        }
        return out;
    }

    Result<Sid> current_account() const override { return user_sid(::geteuid()); }
};

}  // namespace

const SecurityView& system_security() {
    static const LinuxSecurityView view;
    return view;
}

Status make_hardened_folder(const fs::path& folder) {
    // The mode the hardened list gives: the owner changes it, everyone else reads it.
    if (::mkdir(folder.c_str(), 0755) != 0) return fail(os_error(errno));
    return {};
}

}  // namespace hv::platform
