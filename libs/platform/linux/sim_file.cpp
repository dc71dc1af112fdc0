/*
 * Reads the sim's files through a process-wide cache keyed by path, so that repeated reads of an
 * unchanged file cost one stat. A text is kept only if the file stayed the same during the read
 * and had last changed well before it. Kept texts get a fresh serial, by which Decoded knows that
 * its value still fits.
 */
#include "sim_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include "hv/atomic_file.hpp"

namespace hv::platform::detail {
namespace {

// Longer than any tick of the file system's clock, by which two writes close together can
// carry the same times.
constexpr std::int64_t settled_ns = 1'000'000'000;

std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The inode and device catch a file replaced by rename, even when the new one has the same size.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && ns(a.st_mtim) == ns(b.st_mtim) &&
           ns(a.st_ctim) == ns(b.st_ctim);
}

struct Kept {
    struct stat st;
    SimText text;
};

// The mutex guards both the map and the counter. The first serial handed out is 1, which leaves 0
// to mean not kept.
struct Cache {
    std::mutex mu;
    std::map<std::string, Kept> files;
    std::uint64_t last_serial = 0;
};

Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

Result<SimText> read_sim_text(const std::filesystem::path& path, std::size_t limit) {
    struct stat before;
    if (::stat(path.c_str(), &before) != 0) {
        if (errno == ENOENT) {
            std::lock_guard lock(cache().mu);
            cache().files.erase(path.string());
            return SimText{};
        }
        // Any other stat failure is left to the ordinary read, which decides on the result.
        auto text = HV_TRY(read_file_if_present(path, limit));
        return SimText{text ? std::make_shared<const std::string>(std::move(*text)) : nullptr, 0};
    }
    // A kept text may have been read under a larger limit, so a file over this call's limit goes
    // to the real read instead.
    if (S_ISREG(before.st_mode) && static_cast<std::uintmax_t>(before.st_size) <= limit) {
        std::lock_guard lock(cache().mu);
        if (auto it = cache().files.find(path.string()); it != cache().files.end() && same_file(it->second.st, before))
            return it->second.text;
    }
    // Taken before the read, so the age test below measures from its start. The lock is not held
    // while reading, and a slow file does not hold up others.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto text = read_file_if_present(path, limit);
    std::lock_guard lock(cache().mu);
    if (!text) {
        cache().files.erase(path.string());
        return fail(std::move(text.error()));
    }
    SimText out{*text ? std::make_shared<const std::string>(std::move(**text)) : nullptr, 0};
    struct stat after;
    // With a change time of 10.0 s, a read at 10.5 s is not kept, since 10.0 is not below 9.5; a
    // read at 11.2 s is, since 10.0 is below 10.2.
    if (out.text && ::stat(path.c_str(), &after) == 0 && same_file(before, after) &&
        ns(after.st_ctim) < ns(now) - settled_ns) {
        out.serial = ++cache().last_serial;
        cache().files[path.string()] = Kept{after, out};
    } else {
        cache().files.erase(path.string());
    }
    return out;
}

Result<std::optional<std::string>> read_sim_file(const std::filesystem::path& path, std::size_t limit) {
    auto t = HV_TRY(read_sim_text(path, limit));
    if (!t.text) return std::nullopt;
    return *t.text;
}

}  // namespace hv::platform::detail
