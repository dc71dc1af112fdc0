#pragma once
// The kiosk account as the settings passes reach it.
#include <functional>
#include <string>
#include <string_view>

namespace hv::agent {

// The kiosk account's SID ("S-1-..."; empty when none is known) and the guard of its registry
// hive: a hive this value loaded is unloaded when the value goes, on every path, so a command
// that loaded it leaves it as it found it. Move-only: one owner unloads once.
class KioskUser {
public:
    using Unload = std::function<void(std::string_view sid)>;

    explicit KioskUser(std::string sid) : sid_(std::move(sid)) {}
    ~KioskUser() { release_hive(); }
    KioskUser(KioskUser&& other) noexcept;
    KioskUser& operator=(KioskUser&& other) noexcept;
    KioskUser(const KioskUser&) = delete;
    KioskUser& operator=(const KioskUser&) = delete;

    const std::string& sid() const { return sid_; }
    // True only when this value itself loaded the hive (not when the account was logged on).
    bool hive_loaded() const { return static_cast<bool>(unload_); }
    // Called by the one that loaded the hive, with how to unload it again.
    void hive_loaded_here(Unload unload) { unload_ = std::move(unload); }
    // Unloads now when this value loaded the hive; afterwards nothing is loaded.
    void release_hive();

private:
    std::string sid_;
    Unload unload_;
};

}  // namespace hv::agent
