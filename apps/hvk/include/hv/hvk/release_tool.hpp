#pragma once
// The release packing tool `hv-release`, run as a child: empty standard input, the operator's
// own standard error, standard output captured and read as one JSON answer. hvk neither packs
// nor signs itself; these calls fix only the command lines and how the answers are taken.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/error.hpp"
#include "hv/proto/identity.hpp"
#include "hv/release/answers.hpp"

namespace hv::hvk {

// The executable suffix of this platform: ".exe" on Windows, none here.
inline constexpr std::string_view program_suffix = "";
inline constexpr std::string_view release_tool_file = "hv-release";

// Where the tool is looked for: beside hvk's own file, then in the absolute entries of PATH.
struct ToolPlaces {
    Result<std::filesystem::path> own_program = fail("");
    std::optional<std::string> search_path;
    // Handed to the tool as HV_RELEASE_KEY_FILE; none leaves the operator's own setting.
    std::optional<std::filesystem::path> key_file;
};
// This process's own file and PATH.
ToolPlaces tool_places();

// The tool's standard output once it has ended with exit code 0. The file beside hvk wins
// (a folder of that name does not count); otherwise the first absolute PATH entry that holds
// an executable file of that name. "." and empty entries never count: a tool planted in the
// working folder would sign with the operator's key.
Result<std::string> run_release_tool(const std::vector<std::string>& args, const ToolPlaces& places = tool_places());

// `pack --json --store STORE`, each (component, path) as "--<component> PATH" in the order
// given, then "--version V" when one is asked for. Components: agent, launcher, app, media.
// An untrusted answer fails after the release was built.
Result<release::Packed> pack_release(const std::vector<std::pair<std::string, std::filesystem::path>>& parts,
                                     const std::optional<proto::ReleaseVersion>& version,
                                     const std::filesystem::path& store, const ToolPlaces& places = tool_places());

// `check --version V --store STORE`; only the exit code counts.
Status check_release(const proto::ReleaseVersion& version, const std::filesystem::path& store,
                     const ToolPlaces& places = tool_places());

// `sign-move --kiosk K --device <lower-case hex> --server S [--releases R]`. An untrusted
// answer is Stop 1; nothing of it is used.
Result<release::Signed> sign_move(const proto::KioskId& kiosk, const proto::DevicePublicKey& device,
                                  const std::string& server, const std::optional<std::string>& releases,
                                  const ToolPlaces& places = tool_places());

}  // namespace hv::hvk
