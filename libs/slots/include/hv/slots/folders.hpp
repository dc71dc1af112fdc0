#pragma once
// The kiosk root and the agent folder, and whether anyone but the local system, the
// administrators and this program's own account could change what the boot supervisor
// starts from there. A problem is one text, the first found; none means trusted.
#include <filesystem>
#include <optional>
#include <string>

#include "hv/error.hpp"
#include "hv/platform/security.hpp"

namespace hv::slots {

using platform::SecurityView;
using platform::Sid;

// HV_KIOSK_ROOT when set and not empty, taken unchanged; else /var/lib/halvora/kiosk.
std::filesystem::path kiosk_root();
// <root>/agent
std::filesystem::path agent_folder(const std::filesystem::path& root);
// <folder>/releases; agent releases lie in <agent folder>/releases/agent/<version>.
std::filesystem::path agent_releases_folder(const std::filesystem::path& folder);

// Creates the folder and its missing ancestors, each with the hardened access list; a path
// that exists (links followed) is left as it is. The bare system error on failure; folders
// made before it stay.
Status create_hardened_folder(const std::filesystem::path& folder);

// The ancestors' links, the root's parent and the root by their own owner and list, then
// everything from the agent folder down. Relative paths are judged as the working folder
// makes them absolute, so no ancestor goes unseen.
std::optional<std::string> check_folder_trust(const std::filesystem::path& folder, const std::filesystem::path& root,
                                              const SecurityView& view = platform::system_security());
// One path: not a link, a trusted owner, no write right for anyone else.
std::optional<std::string> check_path_trust(const std::filesystem::path& path,
                                            const SecurityView& view = platform::system_security());
// The folder and everything below it; links below are judged, never followed.
std::optional<std::string> check_tree_trust(const std::filesystem::path& folder,
                                            const SecurityView& view = platform::system_security());
// Every ancestor but the top one must not be a link; one that cannot be read is passed over.
std::optional<std::string> check_ancestor_links(const std::filesystem::path& path,
                                                const SecurityView& view = platform::system_security());

Result<Sid> current_account_sid();
// "(없음)" for none, "(알 수 없음)" for a SID the system cannot write.
std::string sid_text(const std::optional<Sid>& sid);

}  // namespace hv::slots
