#pragma once
// The release store folder on the operator's PC, read for manifests only: whether a kiosk's
// layer already runs the wanted version, or runs another whose signed file list is the same
// (so sending would change nothing). Signatures are not checked here; the kiosk checks what
// it fetches. Only checked release versions become folder names, so no text from a report can
// lead the reading outside <store>/<component>/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hv/hvk/rollout.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

struct StoredFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;  // ASCII letters in lower case
    friend auto operator<=>(const StoredFile&, const StoredFile&) = default;
};

// The files of <store>/<component>/<version>/manifest.json, sorted; none when the file is
// missing or any part of it is not as a signed manifest has it.
std::optional<std::vector<StoredFile>> release_files(const std::filesystem::path& store, Component component,
                                                     const proto::ReleaseVersion& version);
// True only when both lists can be read and are equal.
bool same_release_files(const std::filesystem::path& store, Component component, const proto::ReleaseVersion& a,
                        const proto::ReleaseVersion& b);

// `already`, `unchanged`, or none when the kiosk needs the release.
std::optional<RolloutOutcome> app_release_check(const proto::DeviceView& device, const std::filesystem::path& store,
                                                const proto::ReleaseVersion& wanted);
std::optional<RolloutOutcome> layer_release_check(Layer layer, const proto::DeviceView& device,
                                                  const std::filesystem::path& store,
                                                  const proto::ReleaseVersion& wanted);

// True when <store>/<component>/<version> is a folder (a file of that name is not).
bool layer_folder_present(const std::filesystem::path& store, const proto::ReleaseVersion& version,
                          Component component);
// Of agent, launcher, app and media in this order, those with a folder <store>/<component>/<version>.
std::vector<Component> stored_components(const std::filesystem::path& store, const proto::ReleaseVersion& version);

}  // namespace hv::hvk
