// First starts cut short by kill -9 at random moments: whatever the cut left, the next start
// succeeds and finds the identity whole, or makes it anew where nothing whole was left.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/protect.hpp"
#include "hv/proto/identity.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* identity_line = "이 기기의 신원";

struct Kiosk {
    fs::path root;
    fs::path data() const { return root / "data"; }
    fs::path key_file() const { return root / "xdg" / "halvora" / "kiosk" / "protect.key"; }
    Env env() const { return {{"XDG_DATA_HOME", (root / "xdg").string()}, {"NO_COLOR", "1"}}; }
    std::vector<std::string> args() const { return {"--data-dir", data().string(), "--no-app"}; }
};

TEST(PowerCut, FiftyFirstStartsKilledAtRandomMomentsAlwaysStartAgain) {
    TempDir dir;

    // The kills fall anywhere from the program's start to its identity line.
    const auto begun = Clock::now();
    {
        Kiosk probe{dir / "probe"};
        Program p(launcher_exe, probe.args(), probe.env());
        p.read_until(identity_line);
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait().code, 0);
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int64_t> moment(0, span.count());

    for (int i = 0; i < 50; ++i) {
        Kiosk k{dir / fmt::format("kiosk{}", i)};
        const auto at = std::chrono::microseconds(moment(rng));
        SCOPED_TRACE(fmt::format("start {} killed after {} us (seed {})", i, at.count(), seed));
        {
            Program first(launcher_exe, k.args(), k.env());
            std::this_thread::sleep_for(at);
            first.signal(SIGKILL);
            first.wait();
        }
        const auto id_left = read_file_if_present(k.data() / "state" / "kiosk-id", std::size_t{1} << 30);
        const auto key_left = read_file_if_present(k.data() / "state" / "device-key", std::size_t{1} << 30);
        ASSERT_TRUE(id_left && key_left);

        Program next(launcher_exe, k.args(), k.env());
        const std::string line = next.read_until(identity_line);
        next.signal(SIGTERM);
        auto outcome = next.wait();
        ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
        const auto kiosk_at = line.find(" kiosk="), code_at = line.find(" code=");
        ASSERT_TRUE(kiosk_at != std::string::npos && code_at != std::string::npos) << line;
        const std::string kiosk = line.substr(kiosk_at + 7, 12), code = line.substr(code_at + 6, 14);

        // What a rename had put in place is kept as it was; the rest is new and whole.
        if (*id_left) {
            EXPECT_EQ(**id_left, kiosk);
        }
        if (*key_left) {
            EXPECT_EQ(*read_file(k.data() / "state" / "device-key", std::size_t{1} << 30), **key_left);
        }
        auto loaded =
            load_or_create(k.data(), {.random = nullptr, .storage = protect::ProtectedStorage({k.key_file()})});
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded->kiosk_id().str(), kiosk);
        EXPECT_EQ(loaded->code().str(), code);
    }
}

}  // namespace
}  // namespace hv::launcher::testing
