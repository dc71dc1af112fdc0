#pragma once
// A security view held in memory, for tests of what POSIX cannot show: no access list,
// deny and object entries, inherit-only entries, creator owner, unreadable parts.
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

#include "hv/platform/security.hpp"

namespace hv::platform {

class FakeSecurityView final : public SecurityView {
public:
    struct Node {
        PathKind kind = PathKind::folder;
        Security security;
        int kind_error = 0;      // errno of reading the path's attributes
        int list_error = 0;      // errno of listing the folder
        int security_error = 0;  // errno of reading owner and access list
        std::uint64_t device = 0;
    };

    // Adds or replaces a path; a folder's entries are the paths added under it, in the order added.
    Node& add(const std::filesystem::path& path, Node node) {
        auto key = path.generic_string();
        if (!nodes_.contains(key)) order_.push_back(key);
        return nodes_[key] = std::move(node);
    }
    Node& at(const std::filesystem::path& path) { return nodes_.at(path.generic_string()); }
    void set_current_account(Result<Sid> account) { account_ = std::move(account); }

    Result<PathKind> kind(const std::filesystem::path& path) const override {
        const Node* n = find(path);
        if (!n) return fail(os_error(ENOENT));
        if (n->kind_error) return fail(os_error(n->kind_error));
        return n->kind;
    }

    Result<std::vector<std::filesystem::path>> list(const std::filesystem::path& folder) const override {
        const Node* n = find(folder);
        if (!n) return fail(os_error(ENOENT));
        if (n->list_error) return fail(os_error(n->list_error));
        if (n->kind != PathKind::folder) return fail(os_error(ENOTDIR));
        std::vector<std::filesystem::path> out;
        for (const auto& key : order_) {
            std::filesystem::path p(key);
            if (p.parent_path() == folder && p != folder) out.push_back(p);
        }
        return out;
    }

    Result<Security> security(const std::filesystem::path& path) const override {
        const Node* n = find(path);
        if (!n) return fail(os_error(ENOENT));
        if (n->security_error) return fail(os_error(n->security_error));
        return n->security;
    }

    Result<Sid> current_account() const override { return account_; }

    Result<std::uint64_t> device(const std::filesystem::path& path) const override {
        const Node* n = find(path);
        if (!n) return fail(os_error(ENOENT));
        if (n->kind_error) return fail(os_error(n->kind_error));
        return n->device;
    }

private:
    const Node* find(const std::filesystem::path& path) const {
        auto it = nodes_.find(path.generic_string());
        return it == nodes_.end() ? nullptr : &it->second;
    }

    std::map<std::string, Node> nodes_;
    std::vector<std::string> order_;
    Result<Sid> account_ = local_system;
};

}  // namespace hv::platform
