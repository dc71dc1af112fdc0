/*
 * Gives a kiosk its lasting identity: an id and a P-256 signing key, each in its own file under
 * the data directory's state folder. load_or_create reads the id, then the key. An absent file is
 * made from the settings' random source and written before its value is returned; one that is
 * present but unreadable or malformed is an error and is not replaced. The key goes through the
 * settings' storage on its way to and from disk, while the id is plain text. Both writes share
 * write_identity_file.
 */
#include "hv/launcher/identity.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "hv/atomic_file.hpp"
#include "hv/launcher/file_errors.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t scalar_size = 32;
// Shorter scalars are the same number written without its leading zero bytes.
constexpr std::size_t shortest_scalar = 24;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Flattens the cause into text, so it can borrow an error the caller still holds.
Error read_error(const fs::path& path, const Error& cause) {
    return Error(path.string() + " 를 읽지 못했다: " + cause.text());
}

Result<Bytes> random_bytes(const IdentitySettings& settings, std::size_t n) {
    auto bytes = settings.random(n);
    if (!bytes) return fail(Error("OS 에서 무작위 값을 얻지 못했다: " + bytes.error().text()));
    return bytes;
}

// The private scalar the plain bytes hold, or none; why they are none is not kept.
std::optional<crypto::P256SigningKey> key_from_plain(std::span<const std::uint8_t> plain) {
    // The upper bound also keeps the subtraction below from wrapping. A 30-byte input gets two
    // zero bytes in front, which leaves its big-endian value unchanged.
    if (plain.size() < shortest_scalar || plain.size() > scalar_size) return std::nullopt;
    Bytes padded(scalar_size - plain.size(), 0);
    padded.insert(padded.end(), plain.begin(), plain.end());
    auto key = crypto::P256SigningKey::from_bytes(padded);
    std::fill(padded.begin(), padded.end(), 0);
    if (!key) return std::nullopt;
    return std::move(*key);
}

Result<proto::KioskId> kiosk_id(const fs::path& path, const IdentitySettings& settings) {
    auto text = read_file_if_present(path, hv::small_file_limit);
    if (!text) return fail(read_error(path, text.error()));
    // Only an absent file leads to a new id. Replacing malformed content would quietly turn this
    // kiosk into a different one.
    if (*text) {
        if (!is_utf8(**text)) return fail(read_error(path, Error("UTF-8 이 아닌 바이트가 있다")));
        auto id = proto::kiosk_id_from_str(trim_unicode_space(**text));
        if (!id) return fail(kiosk_id_content_error(id.error().to_error(), path));
        return std::move(*id);
    }

    // 40 random bits, most significant first, as eight Crockford characters.
    Bytes bits = HV_TRY(random_bytes(settings, 5));
    // Each byte pushes the earlier ones up: 0x01 then 0x02 gives 0x0102. Five bytes make 40 bits,
    // which fit the 64-bit value and fill eight characters of five bits exactly.
    std::uint64_t value = 0;
    for (std::uint8_t b : bits) value = value << 8 | b;
    auto id = proto::kiosk_id_new("KSK-" + proto::crockford_encode(value, 8));
    if (!id) throw std::logic_error("새 키오스크 ID 는 언제나 형식에 맞는다");
    // A failed write returns here, so no caller ever holds an id that the next start could not
    // read back.
    HV_TRY_VOID(write_identity_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(id->str().data()), id->str().size())));
    return std::move(*id);
}

Result<crypto::P256SigningKey> device_key(const fs::path& path, const IdentitySettings& settings) {
    auto sealed = read_file_if_present(path, hv::small_file_limit);
    if (!sealed) return fail(read_error(path, sealed.error()));
    if (*sealed) {
        const auto* data = reinterpret_cast<const std::uint8_t*>((*sealed)->data());
        auto plain = settings.storage.unprotect_bytes({data, (*sealed)->size()});
        if (!plain)
            return fail(std::move(plain).error().context(
                path.string() +
                " 의 기기 키를 풀지 못했다. 이 파일은 만든 PC 의 만든 계정에서만 풀린다. 다른 PC 에서 복사했거나 실행 "
                "계정이 바뀌었다면 이 파일을 지우고 다시 승인받아야 한다"));
        auto key = key_from_plain(*plain);
        std::fill(plain->begin(), plain->end(), 0);
        if (!key) return fail(path.string() + " 의 내용이 기기 키가 아니다. 파일을 직접 확인해야 한다");
        return std::move(*key);
    }

    // Uniform over the valid scalars: a draw that is none is drawn again.
    std::optional<crypto::P256SigningKey> key;
    // Reducing an invalid draw into range instead would make some keys likelier than others.
    while (!key) {
        Bytes candidate = HV_TRY(random_bytes(settings, scalar_size));
        key = key_from_plain(candidate);
        std::fill(candidate.begin(), candidate.end(), 0);
    }
    Bytes secret = key->secret_bytes();
    auto protected_key = settings.storage.protect_bytes(secret);
    std::fill(secret.begin(), secret.end(), 0);
    if (!protected_key) return fail(std::move(protected_key).error());
    // As with the id, the key is handed out only after its protected form is on disk.
    HV_TRY_VOID(write_identity_file(path, *protected_key));
    return std::move(*key);
}

proto::DevicePublicKey public_key_of(const crypto::P256SigningKey& key) {
    auto public_key = proto::public_key_from_bytes(key.public_key_compressed());
    // The compressed form is one prefix byte and the 32-byte x coordinate, so a wrong length is a
    // programming error and throws instead of returning an Error.
    if (!public_key) throw std::logic_error("P-256 압축 공개키는 언제나 33바이트다");
    return *public_key;
}

}  // namespace

// public_key_ is computed from *key_, so the class must declare key_ first: members are
// initialised in declaration order. Copies of an Identity share the one immutable key.
Identity::Identity(proto::KioskId kiosk_id, crypto::P256SigningKey key)
    : kiosk_id_(std::move(kiosk_id)),
      key_(std::make_shared<const crypto::P256SigningKey>(std::move(key))),
      public_key_(public_key_of(*key_)) {}

Result<Identity> load_or_create(const fs::path& data_dir, const IdentitySettings& settings) {
    const fs::path state = data_dir / "state";
    // If the id fails, no key is made. If the key fails, an id just written stays and is read back
    // on the next call.
    auto id = HV_TRY(kiosk_id(state / "kiosk-id", settings));
    auto key = HV_TRY(device_key(state / "device-key", settings));
    return Identity(std::move(id), std::move(key));
}

Status write_identity_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const fs::path folder = path.parent_path();
    // A bare name such as "kiosk-id" has an empty parent path.
    if (folder.empty()) return fail("신원 파일 경로에 폴더가 없다");
    std::error_code ec;
    ec = create_folders(folder, private_folder_mode);
    if (ec) return fail(create_folder_error(os_error(ec), folder));

    // "kiosk-id" becomes "kiosk-id.tmp" in the same folder, which keeps the rename within one
    // directory. Two names differing only in extension would share a temporary.
    fs::path temporary = path;
    temporary.replace_extension("tmp");
    // Owner only: the key file is sealed, but neither file is anyone else's business.
    if (auto written = write_file_synced(temporary, as_text(bytes), 0600); !written)
        return fail(write_into_error(std::move(written).error(), temporary));
    if (auto moved = replace_file(temporary, path); !moved)
        return fail(move_file_error(std::move(moved).error(), path));
    return {};
}

}  // namespace hv::launcher
