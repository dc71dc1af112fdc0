/*
 * Keeps login tickets, one per server address, in a single sealed JSON file, and works out where
 * that file lies. Lookups read the file without a lock, and a store that can't be read, unsealed
 * or decoded counts as holding no tickets. Changes go through change_store, which takes the lock,
 * reads the map afresh, lets a callback alter it and hands it to write_store. That one seals the
 * text, writes it to a temporary file and moves it over the store.
 */
#include "hv/client/session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/fd.hpp"
#include "hv/json/codec.hpp"
#include "hv/protect.hpp"

namespace hv::client {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, so HV_OPERATOR_DIR="" falls through to the next choice in
// sessions_path.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

Status create_folder(const fs::path& folder) {
    std::error_code ec;
    ec = hv::create_folders(folder, hv::private_folder_mode);
    if (ec) return fail(os_error(ec).context(folder.string() + " 폴더를 만들지 못했습니다"));
    return {};
}

// Held for one read-modify-write. The lock is advisory: both tools take it, nothing else
// writes the file. Released when the descriptor closes, also when the process dies.
Result<Fd> lock_store(const fs::path& store) {
    fs::path lock = store;
    // For "sessions" this is "sessions.lock". The store itself can't carry the lock: each write
    // puts another file under its name, and a lock on the old one would not hold back a process
    // that opens the new one.
    lock.replace_extension("lock");
    Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error(errno).context(lock.string() + " 을 열지 못했습니다"));
    // A signal can interrupt the wait for another holder; only other errors end it.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(os_error(errno).context(lock.string() + " 을 잠그지 못했습니다"));
    return fd;
}

// Created 0600, and set so when an earlier one was left with other bits.
int write_private(const fs::path& file, std::span<const std::uint8_t> data) {
    // Made anew: a link planted under the name is removed, never written through.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno;
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno;
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return errno;
    if (int err = write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
        return err;
    // The data must be on disk before the file is moved over the store, or a crash could leave the
    // name on an incomplete file.
    if (::fsync(fd.get()) != 0) return errno;
    // release() gives up ownership so that the destructor doesn't close the number again. The
    // result is checked because a write error may show only at close.
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

// The callback returns whether it altered the map; on false nothing is written. The lock is held
// until return and so covers both the read and the write. A callback must not call change_store
// for the same store: the second flock would wait for the first forever.
template <class Change>
Status change_store(const fs::path& store, Change&& change) {
    if (store.parent_path().empty()) return fail("로그인 표 파일 경로에 폴더가 없습니다");
    HV_TRY_VOID(create_folder(store.parent_path()));
    auto lock = lock_store(store);
    if (!lock) return fail(std::move(lock.error()));
    TicketMap tickets = read_store(store);
    if (!change(tickets)) return {};
    return write_store(store, tickets);
}

}  // namespace

Result<fs::path> sessions_path() {
    if (auto dir = env("HV_OPERATOR_DIR")) return fs::path(*dir) / "sessions";
    // As the base directory rules say, a relative XDG_DATA_HOME is ignored.
    if (auto data = env("XDG_DATA_HOME"); data && fs::path(*data).is_absolute())
        return fs::path(*data) / "halvora" / "kiosk" / "operator" / "sessions";
    if (auto home = env("HOME"))
        return fs::path(*home) / ".local" / "share" / "halvora" / "kiosk" / "operator" / "sessions";
    return fail("로그인 표를 둘 자리를 찾지 못했습니다. `HV_OPERATOR_DIR` 로 폴더를 정해 주세요.");
}

std::string ticket_key(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

// A ticket file others can read is a login anyone on this PC could take: narrowed to its
// owner, said once.
void tighten_store(const fs::path& store) {
    struct stat st;
    // lstat looks at a link itself, so links are left alone. The mask keeps the group and other
    // bits: 0640 gives 040 and is narrowed, 0600 gives 0 and is not.
    if (::lstat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
    if (::chmod(store.c_str(), 0600) != 0) return;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fputs(
            fmt::format("경고: {} 를 다른 사용자도 읽을 수 있어 주인만 읽도록(0600) 좁혔습니다\n", store.string())
                .c_str(),
            stderr);
}

TicketMap read_store(const fs::path& store) {
    tighten_store(store);
    auto bytes = read_file(store, 64 * 1024);
    if (!bytes) return {};
    auto plain =
        protect::unprotect_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!plain) return {};
    auto tickets =
        json::decode<TicketMap>(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!tickets) return {};
    return std::move(*tickets);
}

// Takes no lock itself. The temporary name is fixed, so two writers at once would share it;
// change_store prevents that by calling this under the lock.
Status write_store(const fs::path& store, const TicketMap& tickets) {
    fs::path folder = store.parent_path();
    if (folder.empty()) return fail("로그인 표 파일 경로에 폴더가 없습니다");
    HV_TRY_VOID(create_folder(folder));
    std::string text = json::encode(tickets);
    auto sealed =
        HV_TRY(protect::protect_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    fs::path tmp = store;
    tmp.replace_extension("tmp");
    if (int err = write_private(tmp, sealed)) return fail(os_error(err).context(tmp.string() + " 에 쓰지 못했습니다"));
    if (auto moved = replace_file(tmp, store); !moved)
        return fail(std::move(moved.error()).context(store.string() + " 로 옮기지 못했습니다"));
    return {};
}

std::optional<proto::SessionToken> load_ticket(const fs::path& store, std::string_view server, const Clock& clock) {
    TicketMap tickets = read_store(store);
    auto it = tickets.find(ticket_key(server));
    // The end is exclusive: a ticket whose expires_at equals the current time is already out. It
    // stays in the file.
    if (it == tickets.end() || clock.now_ms() >= it->second.expires_at) return std::nullopt;
    return it->second.token;
}

Status save_ticket(const fs::path& store, std::string_view server, const proto::IssuedSession& ticket) {
    return change_store(store, [&](TicketMap& tickets) {
        tickets.insert_or_assign(ticket_key(server), ticket);
        return true;
    });
}

Status remove_ticket(const fs::path& store, std::string_view server) {
    // Most removals find nothing; those leave the file, and a missing folder, as they are.
    if (!read_store(store).contains(ticket_key(server))) return {};
    return change_store(store, [&](TicketMap& tickets) { return tickets.erase(ticket_key(server)) > 0; });
}

// Removes the ticket only while it is still the refused one. The check is repeated under the lock
// because a new login may have saved another token after the first read.
Status remove_refused_ticket(const fs::path& store, std::string_view server, const proto::SessionToken& refused) {
    auto held = [&](const TicketMap& tickets) {
        auto it = tickets.find(ticket_key(server));
        return it != tickets.end() && it->second.token == refused;
    };
    if (!held(read_store(store))) return {};
    return change_store(store, [&](TicketMap& tickets) {
        if (!held(tickets)) return false;
        tickets.erase(ticket_key(server));
        return true;
    });
}

}  // namespace hv::client
