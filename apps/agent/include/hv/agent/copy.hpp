#pragma once
// Copying a release the launcher staged into the agent's own store. The launcher runs as the
// kiosk user and the agent as the administrator, so nothing in the staging folder is trusted:
// every file is opened without following a link, must have one name only and lie where its
// path says, and is read only through that one open descriptor, never by name again.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/fd.hpp"
#include "hv/flush_pool.hpp"
#include "hv/proto/identity.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/verify.hpp"

namespace hv::agent {

namespace fs = std::filesystem;

struct Component {
    std::string_view name;          // "launcher" or "agent"
    std::string_view program_file;  // at the top of files/
};
inline constexpr Component launcher_component{"launcher", "hv-launcher.exe"};
inline constexpr Component agent_component{"agent", "hv-agent.exe"};

inline constexpr std::uint64_t staged_manifest_limit = 1048576;
inline constexpr std::uint64_t staged_release_limit = 536870912;

// install_release's source over <launcher data folder>/releases.
class StagingSource final : public release::ReleaseSource {
public:
    // The staging folder must be a plain folder, not a link.
    static Result<StagingSource> open(const fs::path& data_dir);

    const fs::path& staging_root() const { return root_; }
    const std::string& final_root() const { return final_root_; }
    // The manifest text as read and verified; the installer then never reads it again.
    void hold_manifest(std::string text) { manifest_ = std::move(text); }

    // <staging>/<component>/<version>/manifest.json, at most staged_manifest_limit bytes.
    Result<std::string> read_staged_manifest(std::string_view component, const proto::ReleaseVersion& version) const;

    Result<std::string> fetch_manifest(std::string_view component, const proto::ReleaseVersion& version) const override;
    Status fetch_file(std::string_view component, const proto::ReleaseVersion& version, const release::FileEntry& entry,
                      const fs::path& destination) const override;
    Result<std::optional<release::FileHash>> fetch_file_hashed(std::string_view component,
                                                               const proto::ReleaseVersion& version,
                                                               const release::FileEntry& entry,
                                                               const fs::path& destination) const override;
    // Waits until every copy is flushed to disk; the first flush that failed fails it. The
    // copies are flushed on a few threads of their own while the next ones are written.
    Status flush_fetched() const override;
    // Into the same flush as the copies.
    Status flush_placed(Fd file, const fs::path& path) const override;

    StagingSource(StagingSource&&) noexcept;
    StagingSource& operator=(StagingSource&&) noexcept;
    ~StagingSource() override;

private:
    StagingSource(fs::path root, std::string final_root);
    fs::path root_;
    std::string final_root_;
    std::optional<std::string> manifest_;
    // Behind a pointer so the source stays movable; the installer's const source pushes to it.
    std::unique_ptr<FlushPool> flusher_;
};

// Checks the staged manifest (signature before size and program file), places the release
// as <agent folder>/releases/<component>/<version> from the copied bytes, then checks the
// placed folder strictly. A kept folder failing the strict check is placed once more.
Status copy_release_from_staging(const Component& component, const fs::path& data_dir, const fs::path& agent_dir,
                                 const std::optional<release::ReleaseKey>& trusted_key,
                                 const proto::ReleaseVersion& version);

}  // namespace hv::agent
