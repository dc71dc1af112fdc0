#include "hv/agent/machine.hpp"

#include <utility>

namespace hv::agent {

KioskUser::KioskUser(KioskUser&& other) noexcept
    : sid_(std::move(other.sid_)), unload_(std::exchange(other.unload_, nullptr)) {}

KioskUser& KioskUser::operator=(KioskUser&& other) noexcept {
    if (this != &other) {
        release_hive();
        sid_ = std::move(other.sid_);
        unload_ = std::exchange(other.unload_, nullptr);
    }
    return *this;
}

void KioskUser::release_hive() {
    if (auto unload = std::exchange(unload_, nullptr)) unload(sid_);
}

}  // namespace hv::agent
