#pragma once
// Release folders on disk: <base>/<component>/<version>/manifest.json beside files/, and
// .partial-<version> while a release is being placed, so a half-written copy is never taken
// for a finished one. All of it is blocking file work for worker threads; nothing here
// takes a lock, so one component's placements and prunes must not overlap.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/error.hpp"
#include "hv/fd.hpp"
#include "hv/proto/identity.hpp"
#include "hv/release/manifest.hpp"
#include "hv/release/verify.hpp"

namespace hv::release {

namespace fs = std::filesystem;

// <base>/<first>/<second>
fs::path join_path(const fs::path& base, std::string_view first, std::string_view second);
// The base with each "/"-separated part appended as one component; nothing normalised (the
// path rules already keep a listed path inside its folder).
fs::path join_relative(const fs::path& base, std::string_view manifest_path);
// <base>/media/blobs/<name>
fs::path media_blob_path(const fs::path& base, std::string_view name);

struct FileHash {
    std::uint64_t size = 0;  // bytes read, not the size the metadata claims
    std::string digest;      // 64 lower-case hex digits
};
// Streams the file through one 1 MiB buffer. A link, or anything but a regular file, is
// refused like a missing file, so what was hashed is what a later open finds.
Result<FileHash> hash_file(const fs::path& path);

// What was hashed of each listed file, in list order, as its bytes were written; none for a
// file that must be read back. Empty: every file is read back.
using KnownHashes = std::vector<std::optional<FileHash>>;

// Each listed file in list order, hashed whole before it is compared; the first failure is
// Missing (cannot be opened or read, or a link on its way below `files_dir`) or Corrupt
// (size or digest differ). Unlisted files are not looked at. A file with a known hash is
// opened the same way but not read again: its size on disk and its known hash are compared.
ReleaseResult<void> verify_files(const fs::path& files_dir, const Manifest& manifest, const KnownHashes& known = {});

// manifest.json read and verified, then every file under files/.
Result<Manifest> verify_release_dir(const fs::path& folder, std::span<const std::uint8_t, 32> key,
                                    std::string_view component, const proto::ReleaseVersion& version,
                                    const KnownHashes& known = {});

// verify_release_dir, then a walk of the folder: neither it nor anything below it may be a
// link, and below it only manifest.json, files/, the listed files and the folders on their
// way may be. Before a stored build is started, so nothing planted beside it runs with it.
Result<Manifest> verify_release_tree_strict(const fs::path& folder, std::span<const std::uint8_t, 32> key,
                                            std::string_view component, const proto::ReleaseVersion& version,
                                            const KnownHashes& known = {});

// The bytes of <store>/<component>/<version>/manifest.json.
Result<std::string> read_manifest_text(const fs::path& store, std::string_view component,
                                       const proto::ReleaseVersion& version);

// Where install_release fetches from. Shared and only read.
class ReleaseSource {
public:
    virtual ~ReleaseSource() = default;
    virtual Result<std::string> fetch_manifest(std::string_view component,
                                               const proto::ReleaseVersion& version) const = 0;
    // Writes the entry's file to `destination`, whose folder exists. Size and digest need
    // not be checked: install_release checks every file afterwards.
    virtual Status fetch_file(std::string_view component, const proto::ReleaseVersion& version, const FileEntry& entry,
                              const fs::path& destination) const = 0;
    // fetch_file for a source that hashes the bytes as it writes them, so the installer need
    // not read the file back; none from a source that does not.
    virtual Result<std::optional<FileHash>> fetch_file_hashed(std::string_view component,
                                                              const proto::ReleaseVersion& version,
                                                              const FileEntry& entry,
                                                              const fs::path& destination) const {
        HV_TRY_VOID(fetch_file(component, version, entry, destination));
        return std::optional<FileHash>{};
    }
    // Called once every listed file was fetched and before any is checked or placed: a source
    // that put off flushing what it wrote flushes it here.
    virtual Status flush_fetched() const { return {}; }
    // A file the installer wrote itself (a reused file copied across devices), open for
    // writing, to reach the disk with the fetched ones: by flush_fetched's end. This one flushes
    // it at once; a source that puts off its own flushing takes it into that.
    virtual Status flush_placed(Fd file, const fs::path& path) const;
};

// A release store that is a plain folder of the same layout.
class FolderSource final : public ReleaseSource {
public:
    explicit FolderSource(fs::path store) : store_(std::move(store)) {}
    const fs::path& store() const { return store_; }
    Result<std::string> fetch_manifest(std::string_view component, const proto::ReleaseVersion& version) const override;
    Status fetch_file(std::string_view component, const proto::ReleaseVersion& version, const FileEntry& entry,
                      const fs::path& destination) const override;

private:
    fs::path store_;
};

struct Installed {
    Manifest manifest;
    bool installed = false;  // false: the folder already held a valid copy
    KnownHashes hashes;      // of the files just placed, as their source hashed them
};
// Verifies the fetched manifest before any file is fetched, fills .partial-<version>,
// checks every file, and only then renames it to <base>/<component>/<version>.
// `reuse` names releases of the component already verified under `base`: a listed file of the
// same digest and size in one of them (by its signed manifest) is hard-linked, or copied across
// devices, instead of fetched, then checked as a fetched one; one that fails the check is
// fetched after all. What is placed and what is refused stay those of fetching every file.
Result<Installed> install_release(const std::shared_ptr<const ReleaseSource>& source,
                                  std::span<const std::uint8_t, 32> key, std::string_view component,
                                  const proto::ReleaseVersion& version, const fs::path& base,
                                  std::span<const proto::ReleaseVersion> reuse = {});

struct Pruned {
    std::vector<std::string> removed;                   // sorted byte-wise
    std::vector<std::pair<std::string, Error>> failed;  // in listing order
};
// Removes every release folder (and .partial- folder) of the component whose version is not
// kept. Files, links and names that are no release version are never touched.
Result<Pruned> prune_releases(const fs::path& base, std::string_view component, const std::set<std::string>& keep);

}  // namespace hv::release
