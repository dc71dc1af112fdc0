/*
 * Finds an agent role by its exact JSON name.
 */
#include "hv/proto/agent_status.hpp"

namespace hv::proto {

std::optional<AgentRole> agent_role_from_str(std::string_view text) {
    constexpr auto info = hv_json_names(static_cast<const AgentRole*>(nullptr));
    // The index becomes the role, so names must follow the enumerators from zero.
    for (std::size_t i = 0; i < info.names.size(); ++i)
        if (info.names[i] == text && static_cast<AgentRole>(i) != AgentRole::Unknown) return static_cast<AgentRole>(i);
    return std::nullopt;
}

}  // namespace hv::proto
