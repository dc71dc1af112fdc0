// Linux stand-in for the data-protection API: AES-256-GCM under a 32-byte per-user key kept
// in a file only its owner can read.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hv/crypto.hpp"
#include "hv/fd.hpp"
#include "hv/log.hpp"
#include "hv/protect/platform.hpp"

namespace hv::protect::platform {
namespace {

constexpr hv::log::Target log("hv_protect");
constexpr std::size_t kKeySize = 32;

namespace fs = std::filesystem;
using Key = std::array<std::uint8_t, kKeySize>;

struct WipedKey {
    Key bytes{};
    ~WipedKey() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Creates the missing folders of `dir` with mode 0700; folders that exist are left as they are.
int make_dirs(const fs::path& dir) {
    fs::path at;
    for (const fs::path& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

bool read_all(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;  // the file ended early
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* in, std::size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, in, n);
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) errno = EIO;
        if (put <= 0) return false;
        in += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

int read_key(const fs::path& path, Key& key) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.get() < 0) return errno;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) {
        log.warn("보호 키 파일이 보통 파일이 아니다", {{"path", path.string()}});
        return EINVAL;
    }
    // A key others can read or replace protects nothing.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        log.warn("보호 키 파일을 소유자 아닌 사용자도 읽거나 쓸 수 있어 쓰지 않는다",
                 {{"path", path.string()},
                  {"mode", fmt::format("{:04o}", st.st_mode & 07777)},
                  {"owner", static_cast<long>(st.st_uid)}});
        return EACCES;
    }
    if (st.st_size != static_cast<off_t>(kKeySize)) {
        log.warn("보호 키 파일의 크기가 32바이트가 아니다",
                 {{"path", path.string()}, {"size", static_cast<long>(st.st_size)}});
        return EINVAL;
    }
    if (!read_all(f.get(), key.data(), key.size())) return errno;
    return 0;
}

// Writes a new key beside its final name and links it into place, so that two programs
// sealing at once agree on one key and no reader ever sees a partial file.
int create_key(const fs::path& path, Key& key) {
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        if (int e = make_dirs(dir)) return e;
    }
    auto fresh = hv::crypto::try_random_bytes(kKeySize);
    if (!fresh) return EIO;
    std::copy(fresh->begin(), fresh->end(), key.begin());
    explicit_bzero(fresh->data(), fresh->size());

    std::string tmp = path.string() + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    Fd f(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
    if (f.get() < 0) return errno;
    int err = 0;
    if (::fchmod(f.get(), 0600) != 0 || !write_all(f.get(), key.data(), key.size()) || ::fsync(f.get()) != 0)
        err = errno;
    if (!err && ::link(name.data(), path.c_str()) != 0) err = errno;
    ::unlink(name.data());
    if (err == EEXIST) return read_key(path, key);  // another program made it first
    if (err) return err;
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) ::fsync(d.get());
    return 0;
}

}  // namespace

fs::path default_key_file() {
    const fs::path tail = fs::path("halvora") / "kiosk" / "protect.key";
    // The base directory rules: a relative XDG_DATA_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / tail;
    fs::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        std::vector<char> buf(16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) home = found->pw_dir;
    }
    return home / ".local" / "share" / tail;
}

std::expected<Bytes, int> crypt_data(Direction direction, std::span<const std::uint8_t> data,
                                     std::span<const std::uint8_t> entropy, const UserScope& scope) {
    WipedKey key;
    int err = read_key(scope.key_file, key.bytes);
    // The key is made by the first seal; unsealing without one cannot succeed anyway.
    if (err == ENOENT && direction == Direction::protect) err = create_key(scope.key_file, key.bytes);
    if (err) return std::unexpected(err);

    if (direction == Direction::protect) {
        try {
            return hv::crypto::aes256gcm_seal(key.bytes, entropy, data);
        } catch (const std::exception&) {
            return std::unexpected(EIO);  // the random source failed
        }
    }
    auto plain = hv::crypto::aes256gcm_open(key.bytes, entropy, data);
    // Another user's key, another entropy or damaged bytes: the data cannot be trusted.
    if (!plain) return std::unexpected(EBADMSG);
    return std::move(*plain);
}

}  // namespace hv::protect::platform
