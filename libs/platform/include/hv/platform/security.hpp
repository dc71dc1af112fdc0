#pragma once
// Who may change a file or folder: its owner and access entries as Windows describes them,
// and whether it is a reparse point (a link, a junction or a mount point). The trust rules
// read only this view; the Linux view maps POSIX owners, modes and access lists onto it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.hpp"

namespace hv::platform {

// A security identifier as the system writes it ("S-1-5-18"). A SID the system cannot write
// as text has none.
class Sid {
public:
    static Sid of(std::string text) { return Sid(std::move(text)); }
    static Sid unwritable() { return Sid(); }
    const std::optional<std::string>& text() const { return text_; }
    friend bool operator==(const Sid&, const Sid&) = default;

private:
    Sid() = default;
    explicit Sid(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> text_;
};

inline const Sid local_system = Sid::of("S-1-5-18");
inline const Sid administrators = Sid::of("S-1-5-32-544");
inline const Sid builtin_users = Sid::of("S-1-5-32-545");
inline const Sid creator_owner = Sid::of("S-1-3-0");
inline const Sid creator_group = Sid::of("S-1-3-1");

// Access entry types and flags by their Windows numbers.
constexpr std::uint8_t access_allowed = 0;
constexpr std::uint8_t access_denied = 1;
constexpr std::uint8_t object_inherit = 0x01;
constexpr std::uint8_t container_inherit = 0x02;
constexpr std::uint8_t inherit_only = 0x08;

// Access mask bits by their Windows numbers.
namespace rights {
constexpr std::uint32_t read_data = 0x1, write_data = 0x2, append_data = 0x4, read_ea = 0x8, write_ea = 0x10,
                        execute = 0x20, delete_child = 0x40, read_attributes = 0x80, write_attributes = 0x100,
                        delete_ = 0x10000, read_control = 0x20000, write_dac = 0x40000, write_owner = 0x80000,
                        synchronize = 0x100000, generic_all = 0x10000000, generic_write = 0x40000000;
}

struct AccessEntry {
    std::uint8_t type = access_allowed;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    Sid sid = Sid::unwritable();
    bool readable = true;  // false: the system could not hand this entry out
    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct Security {
    std::optional<Sid> owner;                        // none: no owner recorded
    std::optional<std::vector<AccessEntry>> access;  // none: no access list at all (anyone may do anything)
    friend bool operator==(const Security&, const Security&) = default;
};

enum class PathKind { folder, file, link };

class SecurityView {
public:
    virtual ~SecurityView() = default;
    // The path's own kind, links not followed; the system error when it cannot be read.
    virtual Result<PathKind> kind(const std::filesystem::path& path) const = 0;
    // The folder's entries in listing order, each as the folder joined with its name.
    virtual Result<std::vector<std::filesystem::path>> list(const std::filesystem::path& folder) const = 0;
    // Owner and access list of the path itself, links not followed.
    virtual Result<Security> security(const std::filesystem::path& path) const = 0;
    // The account this process runs as.
    virtual Result<Sid> current_account() const = 0;
    // The device the path itself lies on, links not followed: a folder mounted over differs
    // from the folder it lies in.
    virtual Result<std::uint64_t> device(const std::filesystem::path& path) const = 0;
};

// This system's view.
const SecurityView& system_security();

// Creates one folder that only the local system, the administrators and the own account may
// change, and the built-in users may read; its parent must exist. The system error on failure.
Status make_hardened_folder(const std::filesystem::path& folder);

}  // namespace hv::platform
