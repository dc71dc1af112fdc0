/*
 * Turns files on disk into signed releases inside a store, and checks stored media again. A pack
 * lists its sources, tests their paths, copies and hashes the files, signs the manifest text and
 * lets place_new make the version folder appear by one rename. pack_release keeps the files inside
 * that folder, while pack_media stores each distinct content once under its digest and puts only
 * the manifest in the version folder. Blobs therefore have to be in place before the manifest that
 * names them.
 */
#include "hv/release/pack.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/paths.hpp"
#include "hv/release/verify.hpp"
#include "hv/text.hpp"
#include "text.hpp"

namespace hv::release {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A manifest written whole or not at all, the failed step in this tool's words.
Status write_manifest_file(const fs::path& file, std::string_view text) {
    auto written = write_file_atomic(file, text);
    if (written) return {};
    WriteFailure& f = written.error();
    // A step other than write or keep reads as the failed replacement. The text is chosen at run
    // time, which is why fmt::runtime is needed, and each one has a single placeholder for the
    // file.
    const char* what = f.step == WriteStep::write  ? "{} 를 쓰지 못했다"
                       : f.step == WriteStep::keep ? "{} 를 남겨 두지 못했다"
                                                   : "{} 로 바꾸지 못했다";
    return fail(std::move(f.cause).context(fmt::format(fmt::runtime(what), f.file.string())));
}

struct Found {
    std::string path;  // "/"-separated, relative to the packed folder
    fs::path file;
};

// Regular files below `folder`, in byte order of their relative paths; a link or any other
// kind of entry stops the pack, so what is signed is exactly what was on disk.
Result<std::vector<Found>> list_files(const fs::path& folder) {
    std::vector<Found> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", folder.string())));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", folder.string())));
        // symlink_status does not follow links, so a link to a regular file is seen as a link and
        // refused below.
        const auto status = it->symlink_status(ec);
        if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", it->path().string())));
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status))
            return fail(fmt::format("보통 파일이 아니라서 넣지 않는다: {}", it->path().string()));
        out.push_back({fs::relative(it->path(), folder).generic_string(), it->path()});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done. Without this test a half-read folder would pass as a complete list.
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", folder.string())));
    // Directory order is unspecified; sorting gives the same tree the same list each time. Bytes
    // decide, so `a-b` (0x2D) comes before `a/b` (0x2F).
    std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
    return out;
}

// A folder gives its whole listing and file_name is ignored; a single file gives one entry, named
// file_name or, when that is empty, by its own name.
Result<std::vector<Found>> sources_of(const fs::path& source, std::string_view file_name) {
    std::error_code ec;
    auto status = fs::symlink_status(source, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", source.string())));
    if (fs::is_directory(status)) return list_files(source);
    if (fs::is_regular_file(status))
        return std::vector<Found>{{file_name.empty() ? source.filename().string() : std::string(file_name), source}};
    return fail(fmt::format("보통 파일이 아니라서 넣지 않는다: {}", source.string()));
}

Status copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", to.parent_path().string())));
    // Overwriting lets pack_media replace a `.partial` file left by an interrupted run.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 {} 로 옮겨 담지 못했다", from.string(), to.string())));
    return {};
}

// Fills `temporary` through `fill`, then renames it to `target`; a failure removes it.
template <class Fill>
Status place_new(const fs::path& target, Fill&& fill) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        return fail(fmt::format("이미 있는 버전이라 바꾸지 않는다: {}", target.string()));
    // A sibling of the target, so the rename stays within one parent folder: `app/1.2` is built in
    // `app/.partial-1.2`.
    const fs::path temporary = target.parent_path() / (".partial-" + target.filename().string());
    // Leftovers of an interrupted run would otherwise be renamed into the new version along with
    // its files.
    fs::remove_all(temporary, ec);
    fs::create_directories(temporary, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", temporary.string())));
    if (auto filled = fill(temporary); !filled) {
        fs::remove_all(temporary, ec);
        return filled;
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove_all(temporary, ec);
        return fail(os_error(ec).context(fmt::format("{} 로 옮기지 못했다", target.string())));
    }
    return {};
}

}  // namespace

// Space around the digits is dropped, so a key file may end in a newline. 64 digits make the 32
// seed bytes, and the refusal does not repeat the text, which is secret.
Result<crypto::Ed25519KeyPair> signing_key_from_text(std::string_view text) {
    std::string_view digits = hv::trim_unicode_space(text);
    std::array<std::uint8_t, 32> seed{};
    if (digits.size() != 64 || !hex_decode_into(digits, seed))
        return fail("서명 열쇠는 64자리 16진수(Ed25519 시드)여야 한다");
    return crypto::ed25519_from_seed(seed);
}

Result<crypto::Ed25519KeyPair> load_signing_key(const fs::path& file) {
    auto text = read_file(file, hv::small_file_limit);
    if (!text) return fail(std::move(text.error()).context(fmt::format("{} 를 읽지 못했다", file.string())));
    auto key = signing_key_from_text(*text);
    if (!key) return fail(std::move(key.error()).context(fmt::format("{} 를 해석하지 못했다", file.string())));
    return key;
}

// Compares public halves, and answers false when the built-in key cannot be parsed. The pack
// functions here sign without asking it.
bool is_trusted_signer(const crypto::Ed25519KeyPair& key) {
    auto trusted = trusted_key();
    return trusted && *trusted == key.public_key;
}

SignedManifest sign_manifest_text(const crypto::Ed25519KeyPair& key, std::string manifest_text) {
    // Signed before the move takes the string away. The text kept is the very bytes signed, so
    // verify_manifest can check it without writing the manifest anew.
    auto sig = crypto::ed25519_sign(key, bytes_of(manifest_text));
    return SignedManifest{std::move(manifest_text), hex_encode(sig)};
}

SignedMove sign_move_order(const crypto::Ed25519KeyPair& key, std::string order_text) {
    // The signature covers what server_move_message builds from the order, so a verifier has to
    // build that message from the stored text first.
    auto sig = crypto::ed25519_sign(key, server_move_message(order_text));
    return SignedMove{std::move(order_text), hex_encode(sig)};
}

Result<Manifest> pack_release(const fs::path& store, std::string_view component, const fs::path& source,
                              const proto::ReleaseVersion& version, std::int64_t created_at,
                              const crypto::Ed25519KeyPair& key, std::string_view file_name) {
    auto found = HV_TRY(sources_of(source, file_name));
    Manifest manifest{std::string(component), version, created_at, {}};
    // Every path is tested before place_new runs, so a refused name leaves the store untouched.
    for (const auto& f : found)
        if (!check_file_path(f.path)) return fail(file_path_refusal(f.path));
    auto placed = place_new(join_path(store, component, version.str()), [&](const fs::path& temporary) -> Status {
        for (const auto& f : found) {
            const fs::path copy = join_relative(temporary / "files", f.path);
            HV_TRY_VOID(copy_into(f.file, copy));
            // The copy is hashed, not the source: the digest is of what the store holds.
            auto hash = hash_file(copy);
            if (!hash) return fail(std::move(hash.error()).context(fmt::format("{} 를 읽지 못했다", copy.string())));
            // Filled through the reference capture, so the manifest returned at the end lists what
            // was signed.
            manifest.files.push_back(FileEntry{f.path, hash->size, hash->digest});
        }
        auto signed_manifest = sign_manifest_text(key, write_manifest(manifest));
        return write_manifest_file(temporary / "manifest.json", write_signed_manifest(signed_manifest));
    });
    if (!placed) return fail(std::move(placed.error()));
    return manifest;
}

Result<MediaManifest> pack_media(const fs::path& store, const fs::path& folder, const proto::ReleaseVersion& version,
                                 std::int64_t created_at, const crypto::Ed25519KeyPair& key) {
    auto found = HV_TRY(list_files(folder));
    MediaManifest manifest{"media", version, created_at, {}};
    // The first pass hashes the sources where they lie, so that check_entries can refuse the list
    // before any blob is written.
    for (const auto& f : found) {
        if (!check_media_path(f.path)) return fail(media_path_refusal(f.path));
        auto hash = hash_file(f.file);
        if (!hash) return fail(std::move(hash.error()).context(fmt::format("{} 를 읽지 못했다", f.file.string())));
        manifest.files.push_back(MediaEntry{f.path, hash->size, hash->digest});
    }
    HV_TRY_VOID(check_entries(manifest.files));
    // found[i] and manifest.files[i] describe the same file because both were filled in one order;
    // sorting either in between would make the comparison below fail.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const fs::path blob = media_blob_path(store, manifest.files[i].sha256);
        std::error_code ec;
        // Equal contents share one blob, so the second of two identical files stops here. The test
        // is by name; verify_stored_media is what reads the bytes again.
        if (fs::exists(fs::symlink_status(blob, ec))) continue;
        fs::path partial = blob;
        partial += ".partial";
        HV_TRY_VOID(copy_into(found[i].file, partial));
        auto hash = hash_file(partial);
        // The source may have changed since the first pass, so the copy must match the digest it
        // is about to be named after.
        if (!hash || hash->digest != manifest.files[i].sha256 || hash->size != manifest.files[i].size) {
            fs::remove(partial, ec);
            return fail(fmt::format("파일이 담는 동안 바뀌었다: {}", found[i].file.string()));
        }
        fs::rename(partial, blob, ec);
        if (ec) return fail(os_error(ec).context(fmt::format("{} 로 옮기지 못했다", blob.string())));
    }
    auto placed = place_new(join_path(store, "media", version.str()), [&](const fs::path& temporary) -> Status {
        auto signed_manifest = sign_manifest_text(key, write_media_manifest(manifest));
        return write_manifest_file(temporary / "manifest.json", write_signed_manifest(signed_manifest));
    });
    if (!placed) return fail(std::move(placed.error()));
    return manifest;
}

Result<MediaManifest> verify_stored_media(const fs::path& store, std::span<const std::uint8_t, 32> key,
                                          const proto::ReleaseVersion& version) {
    auto text = HV_TRY(read_manifest_text(store, "media", version));
    auto signed_manifest = parse_signed_manifest(text);
    if (!signed_manifest) return fail(std::move(signed_manifest.error()).context("목록을 해석하지 못했다"));
    auto manifest = verify_media_manifest(*signed_manifest, key, version);
    if (!manifest) return fail(manifest.error().to_error());
    for (const auto& entry : manifest->files) {
        // verify_media_manifest has already run check_entries, so the digest is known to be 64
        // lower-case hexadecimal digits before it becomes part of a path.
        auto hash = hash_file(media_blob_path(store, entry.sha256));
        if (!hash) return fail(ReleaseError{ReleaseError::Missing{entry.path}}.to_error());
        if (hash->size != entry.size || hash->digest != entry.sha256)
            return fail(ReleaseError{ReleaseError::Corrupt{entry.path}}.to_error());
    }
    return std::move(*manifest);
}

}  // namespace hv::release
