// launcher-media-bench: a media sync of many files from the tests' HTTP store on loopback,
// beside curl fetching the same contents and openssl hashing them, then the unchanged re-sync
// beside that hashing alone. Goals: the sync within 1.3 times curl plus openssl, the re-sync
// within a twentieth of openssl (the digest cache spares the hashing). Exit 3 marks a missed
// goal.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/bench/goals.hpp"
#include "hv/launcher/media_sync.hpp"
#include "hv/log.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/store_server.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The development release-signing seed, whose public half a development build trusts.
constexpr std::string_view dev_seed_hex = "ed29e12143eefc0cf92b33babcdb6be4eb759be5528f9aa8aebb584ecd8c46e5";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Files of varied sizes summing to `total`, under music and video.
void make_media(const fs::path& folder, std::uint64_t total, std::size_t files) {
    // The fixed seed gives the same sizes and bytes on every run with the same arguments, so runs
    // can be compared.
    std::mt19937_64 rng(42);
    std::vector<char> buffer(1 << 20);
    const std::uint64_t mean = total / files;
    std::uint64_t left = total;
    for (std::size_t i = 0; i < files && left > 0; ++i) {
        // Each size is drawn from half the mean to one and a half times it, and the last file
        // takes whatever is left so the sum is exact. With the defaults the mean is 1073741824 /
        // 300 = 3579139 bytes, so a draw lies between 1789569 and 5368708. Capping at what is left
        // keeps the unsigned subtraction from wrapping; if the total runs out early, the loop ends
        // with fewer files than asked.
        std::uint64_t size = i + 1 == files ? left : std::min(left, mean / 2 + rng() % (mean + 1));
        left -= size;
        const fs::path file = folder / (i % 2 ? "video" : "music") / fmt::format("{:04}.bin", i);
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        while (size > 0) {
            // The whole buffer is refilled even when only its first part is written, so no chunk
            // repeats an earlier one.
            for (auto& c : buffer) c = static_cast<char>(rng());
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
            out.write(buffer.data(), static_cast<std::streamsize>(n));
            size -= n;
        }
    }
}

// On POSIX the result is a wait status, not the exit code: a command that exits with 1 is reported
// as 256. Callers may only compare it with zero. The message is cut to 200 characters because the
// commands here name a path for every file.
int run_command(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) std::cerr << "failed (" << rc << "): " << command.substr(0, 200) << "\n";
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("launcher-media-bench");
    std::uint64_t mib = 1024;
    std::size_t files = 300;
    app.add_option("--mib", mib, "media size in MiB");
    app.add_option("--files", files, "number of files");
    CLI11_PARSE(app, argc, argv);

    hv::log::set_filter("warn");
    hv::testing::TempDir dir;
    const auto version = *hv::proto::release_version_from_str("bench");
    // The same key signs the pack and, through its public half, is the one the sync is told to
    // trust below.
    const auto key = *hv::release::signing_key_from_text(dev_seed_hex);
    make_media(dir / "src", mib * 1024 * 1024, files);
    auto packed = hv::release::pack_media(dir / "store", dir / "src", version, 0, key);
    if (!packed) {
        std::cerr << packed.error().text() << "\n";
        return 1;
    }
    fs::remove_all(dir / "src");
    hv::testing::StoreServer store(dir / "store");

    // curl of every distinct content over one connection, then openssl over what it fetched.
    fs::create_directories(dir / "curl");
    std::string curl = "curl -sS --fail";
    std::string dgst = "openssl dgst -sha256";
    std::vector<std::string> seen;
    for (const auto& e : packed->files) {
        // Files with equal contents share a digest, and the digest names the download, so a second
        // entry would only fetch the same file again.
        if (std::find(seen.begin(), seen.end(), e.sha256) != seen.end()) continue;
        seen.push_back(e.sha256);
        curl += fmt::format(" -o {} {}", (dir / "curl" / e.sha256).string(), store.url("/media/blobs/" + e.sha256));
        dgst += " " + (dir / "curl" / e.sha256).string();
    }
    auto t = Clock::now();
    if (run_command(curl) != 0) return 1;
    const double curl_s = seconds_since(t);
    t = Clock::now();
    if (run_command(dgst + " > /dev/null") != 0) return 1;
    const double dgst_s = seconds_since(t);
    fs::remove_all(dir / "curl");

    boost::asio::io_context io;
    std::thread loop([&io] {
        // Without the guard, run() would return at once, as nothing is queued yet, and the syncs
        // would find no thread serving the loop.
        auto work = boost::asio::make_work_guard(io);
        io.run();
    });
    auto shared = std::make_shared<hv::launcher::MediaShared>();
    auto& ctx = shared->context;
    ctx.media_folder = dir / "media";
    ctx.state_file = dir / "state" / "media.json";
    // A key has to be in place before the copy can write through it.
    ctx.trusted_key = hv::release::ReleaseKey{};
    std::copy(key.public_key.begin(), key.public_key.end(), ctx.trusted_key->begin());
    auto setting = hv::launcher::make_store_setting(hv::launcher::ReleaseStore(hv::launcher::HttpStore{store.url()}));
    // The lambda holds references to the setting and the loop, so both must outlive the two syncs.
    ctx.open_source = [&] { return hv::launcher::open_media_source(*setting, io.get_executor()); };
    std::atomic<bool> cancel{false};

    t = Clock::now();
    auto first = hv::launcher::sync_media_once(version, *shared, cancel);
    const double sync_s = seconds_since(t);
    t = Clock::now();
    // Same folder, state file and shared object as the first call, which is what makes this the
    // unchanged case.
    auto again = hv::launcher::sync_media_once(version, *shared, cancel);
    const double resync_s = seconds_since(t);
    // Stop comes first because the guard keeps run() going, and the join precedes the error check
    // because returning with a joinable thread would terminate the program.
    io.stop();
    loop.join();
    if (!first || !again) {
        std::cerr << (first ? again.error().text() : first.error().text()) << "\n";
        return 1;
    }

    // If curl takes 1 s and openssl 2 s, the sync may take 3.9 s and the re-sync 0.1 s.
    const double sync_goal = 1.3 * (curl_s + dgst_s);
    const double resync_goal = dgst_s / 20;
    fmt::print("media {} MiB in {} files\n", mib, packed->files.size());
    fmt::print("curl {:.3f} s + openssl dgst {:.3f} s = {:.3f} s\n", curl_s, dgst_s, curl_s + dgst_s);
    fmt::print("sync {:.3f} s (goal at most {:.3f} s, {:.2f}x){}\n", sync_s, sync_goal, sync_s / (curl_s + dgst_s),
               hv::bench::missed_mark(sync_s <= sync_goal));
    // The floor of 1e-9 only protects the printed ratio from division by zero; the goal is judged
    // on the measured time.
    fmt::print("unchanged re-sync {:.4f} s (goal at most {:.4f} s, 1/{:.0f} of openssl){}\n", resync_s, resync_goal,
               dgst_s / std::max(resync_s, 1e-9), hv::bench::missed_mark(resync_s <= resync_goal));
    return hv::bench::exit_code();
}
