/*
 * Drives the launcher's link to its server through whole sessions, against the real server program
 * or a scripted WebSocket peer, and checks the address, back-off and host-figure functions it
 * rests on. The link runs on an io_context in a second thread, while the test thread acts as
 * operator, server script and clock. Time on the link's side moves when a test advances a manual
 * clock. The order is therefore to wait until the link sleeps towards a given moment and then
 * advance; advancing first would let the sleep begin later and end at another time. Console texts,
 * log lines and fleet snapshots show how far the link has got.
 */
#include "hv/launcher/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/crypto/test_pki.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/iot_api.hpp"
#include "hv/launcher/server_move.hpp"
#include "hv/launcher/stager.hpp"
#include "hv/platform/fake_sysinfo.hpp"
#include "hv/protect.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/move_order.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/scripted_server.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/testing/tls_front.hpp"
#include "hv/time.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::testing::ManualSteadyClock;

const fs::path server_exe = HV_SERVER_BIN;
// Given to the server at its start and used again for the operator's login, so the two must agree.
constexpr std::string_view password = "link-test-password";

TEST(DeviceUrl, TrimsWhiteSpaceAndTrailingSlashesAndKeepsThePath) {
    struct Case {
        const char* server;
        const char* url;
    } cases[] = {
        {"ws://127.0.0.1:8787", "ws://127.0.0.1:8787/v1/device"},
        {"ws://127.0.0.1:8787// ", "ws://127.0.0.1:8787/v1/device"},
        {" ws://127.0.0.1:8787", "ws://127.0.0.1:8787/v1/device"},
        {"\u3000wss://fleet.example.com/base/\n", "wss://fleet.example.com/base/v1/device"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_url(c.server), c.url) << c.server;
}

TEST(LinkShared, AKioskApprovedBeforeShowsItsReadyScreenAtOnceButIsNotYetWelcomed) {
    hv::testing::TempDir dir;
    fs::create_directories(dir / "state");
    {
        auto shared = open_link_shared(dir.path(), "KSK-7QF2K3M9");
        EXPECT_EQ(shared->screen_view.latest(), proto::Screen(proto::ScreenConnecting{"KSK-7QF2K3M9"}));
    }
    // The mark is the file's existence; it has no content.
    std::ofstream(dir / "state" / "approved").close();
    auto shared = open_link_shared(dir.path(), "KSK-7QF2K3M9");
    EXPECT_EQ(shared->screen_view.latest(), proto::Screen(proto::ScreenReady{"KSK-7QF2K3M9"}));
    // The mark on disk decides the first screen, but being welcomed is a matter of this run and
    // waits for the server.
    EXPECT_FALSE(shared->welcomed_view.latest());
    // A new approval code takes the mark away, so the next start waits for approval again.
    clear_approved_mark(*shared, proto::confirmation_code_from_str("ABCD-EFGH-JKMN").value());
    EXPECT_FALSE(fs::exists(dir / "state" / "approved"));
    // Opened afresh because the state is read from disk here, as at the next start of the program.
    EXPECT_EQ(open_link_shared(dir.path(), "KSK-7QF2K3M9")->screen_view.latest(),
              proto::Screen(proto::ScreenConnecting{"KSK-7QF2K3M9"}));
}

TEST(LinkShared, TheApprovalMarkReplacesALinkPlantedUnderItsNameAndLeavesItsTargetAlone) {
    hv::testing::TempDir dir;
    fs::create_directories(dir / "state");
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "not the launcher's";
    // If the mark were written by opening this name, the write would follow the link and empty the
    // file outside.
    fs::create_symlink(outside, dir / "state" / "approved");
    auto shared = open_link_shared(dir.path(), "KSK-7QF2K3M9");
    write_approved_mark(*shared);
    std::ifstream in(outside);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "not the launcher's");
    // symlink_status looks at the entry itself. Asking about the plain path would follow a link
    // and report a regular file even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "state" / "approved")));
    EXPECT_EQ(fs::file_size(dir / "state" / "approved"), 0u);
    // Writing the mark also announces the welcome to those who watch the view.
    EXPECT_TRUE(shared->welcomed_view.latest());
}

// The wait is 2 to the power of failures - 1, held at 30: five failures give 16 s, six would give
// 32 and so give 30. Counts of 64, 65 and the largest value would overflow a plain shift and must
// still give 30; zero counts as the first failure.
TEST(LinkBackoff, DoublesFromOneSecondUpToThirty) {
    const std::uint32_t failures[] = {1, 2, 3, 4, 5, 6, 7, 64, 65, 4'294'967'295u, 0};
    const int waits[] = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 1};
    for (std::size_t i = 0; i < std::size(failures); ++i)
        EXPECT_EQ(failure_backoff(failures[i]).count(), waits[i]) << failures[i];
}

TEST(RejectReasons, TextsAndLogNames) {
    using proto::RejectReason;
    EXPECT_EQ(reject_reason_text(RejectReason::Denied), "운영자가 이 기기의 승인을 거절했다.");
    EXPECT_EQ(reject_reason_text(RejectReason::Busy), "승인을 기다리는 기기가 너무 많아 서버가 받지 않았다.");
    // NotConfigured has a name in the protocol but no sentence of its own, so it shares the one
    // for unknown reasons.
    EXPECT_EQ(reject_reason_text(RejectReason::NotConfigured), "서버가 이 런처를 거절했다(이 런처가 모르는 사유).");
    EXPECT_EQ(reject_reason_text(RejectReason::Unknown), "서버가 이 런처를 거절했다(이 런처가 모르는 사유).");
    // The log takes the enumerator's name, which keeps reasons apart even where the sentence is
    // the same.
    EXPECT_EQ(proto::debug_text(RejectReason::TooManyAttempts), "TooManyAttempts");
    EXPECT_EQ(proto::debug_text(RejectReason::Unknown), "Unknown");
}

TEST(HostFigures, UnitsRoundingsAndTheDataFoldersDisk) {
    constexpr std::uint64_t mib = 1024 * 1024;
    // The disk is the deepest mount that is a parent of the data folder by whole path parts.
    // /var/libx begins with the letters of /var/lib but is no parent, so the answer is 30 and not
    // 40. Of two equal mounts the later counts, and 7 MiB and one byte rounds down to 7.
    struct Case {
        const char* name;
        double cpu;
        std::vector<platform::DiskSpace> disks;
        float cpu_pct;
        std::uint64_t disk_free_mb;
    } cases[] = {
        {"above 100 is 100", 103.5, {}, 100.0f, 0},
        {"below 0 is 0", -3.0, {}, 0.0f, 0},
        {"root holds the data", 42.5, {{"/", 10 * mib}, {"/boot", 20 * mib}}, 42.5f, 10},
        {"the deepest mount above the data",
         1,
         {{"/", 10 * mib}, {"/var/lib", 30 * mib}, {"/var", 20 * mib}, {"/var/libx", 40 * mib}},
         1.0f,
         30},
        {"the later of two equal mounts", 1, {{"/var", 5 * mib}, {"/", 1 * mib}, {"/var", 7 * mib + 1}}, 1.0f, 7},
        {"no mount above: the first", 1, {{"/boot", 3 * mib}, {"/media", 4 * mib}}, 1.0f, 3},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<platform::FakeSystemSource>();
        source->cpu = c.cpu;
        // Total and available bytes: 8192 MiB less 2048 MiB leaves the 6144 MiB reported as used.
        source->mem = {8'589'934'592, 2'147'483'648};
        source->disk_list = c.disks;
        // In milliseconds; the part below a second is dropped, so this is 3599 s and not 3600.
        source->uptime = 3'599'999;
        HostProbe probe = open_host_probe(source, "/var/lib/halvora/kiosk");
        EXPECT_EQ(probe.host, (proto::HostInfo{"KIOSK-TEST", "Test OS 1"}));
        const auto m = measure_host(probe);
        EXPECT_EQ(m.cpu_pct, c.cpu_pct) << c.name;
        EXPECT_EQ(m.mem_total_mb, 8192u) << c.name;
        EXPECT_EQ(m.mem_used_mb, 6144u) << c.name;
        EXPECT_EQ(m.disk_free_mb, c.disk_free_mb) << c.name;
        EXPECT_EQ(m.uptime_s, 3599u) << c.name;
    }
}

TEST(HostFigures, AKeptProbeReadsFreeSpaceEachTimeAndFollowsTheMountTable) {
    constexpr std::uint64_t mib = 1024 * 1024;
    auto source = std::make_shared<platform::FakeSystemSource>();
    source->disk_list = {{"/", 10 * mib}, {"/boot", 20 * mib}};
    HostProbe probe = open_host_probe(source, "/var/lib/halvora/kiosk");
    EXPECT_EQ(measure_host(probe).disk_free_mb, 10u);
    // The same disk with another figure: a kept probe may remember which disk it chose, but not
    // how much was free.
    source->disk_list[0].available = 11 * mib;
    EXPECT_EQ(measure_host(probe).disk_free_mb, 11u);
    // A mount that appears later and lies closer to the data folder takes over from the root.
    source->disk_list.push_back({"/var/lib", 30 * mib});
    EXPECT_EQ(measure_host(probe).disk_free_mb, 30u);
    // With no disk at all the figure is 0 rather than an error, and the probe recovers once a disk
    // is listed again.
    source->disk_list.clear();
    EXPECT_EQ(measure_host(probe).disk_free_mb, 0u);
    source->disk_list = {{"/boot", 3 * mib}};
    EXPECT_EQ(measure_host(probe).disk_free_mb, 3u);
}

TEST(HostFigures, ThisMachinesSourceGivesFiguresInRange) {
    // The relative path must lead to a disk too, since the free space below has to be above zero.
    HostProbe probe = open_host_probe(platform::system_source(), ".");
    EXPECT_FALSE(probe.host.hostname.empty());
    EXPECT_FALSE(probe.host.os.empty());
    const auto m = measure_host(probe);
    EXPECT_GE(m.cpu_pct, 0.0f);
    EXPECT_LE(m.cpu_pct, 100.0f);
    EXPECT_GT(m.mem_total_mb, 0u);
    EXPECT_LE(m.mem_used_mb, m.mem_total_mb);
    EXPECT_GT(m.uptime_s, 0u);
    // The disk chosen at the first report is still measured at the next ones.
    EXPECT_GT(m.disk_free_mb, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_GT(measure_host(probe).disk_free_mb, 0u);
}

// A mount namespace of this process's own, so what a test mounts stays in it and goes with the
// process; false where making one needs a privilege this run lacks.
bool private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Mounts may be shared between namespaces, in which case a mount made here would show up
    // outside as well. Making the whole tree private cuts that tie.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(HostFigures, AWatchedProbeReportsTheDiskMountedOverTheDataFolderAfterTheFirstReport) {
    if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own here";
    hv::testing::TempDir dir;
    fs::create_directories(dir / "kiosk");
    // As the mount table writes it.
    const fs::path data = fs::canonical(dir / "kiosk");
    asio::io_context io;
    HostProbe probe = open_host_probe(platform::system_source(), data);
    // Set before the first report, so that a mount made after it raises the count the probe can
    // compare with.
    probe.mounts_watch = platform::watch_mount_table(io.get_executor());
    ASSERT_TRUE(probe.mounts_watch);
    io.poll();
    measure_host(probe);
    ASSERT_TRUE(probe.disk && probe.disk->mount);
    // Copied out because the probe's choice is replaced by the next reports; the end of the test
    // compares with it.
    const fs::path before = *probe.disk->mount;

    // An empty tmpfs of 4 MiB gives a figure that shows which disk was measured.
    ASSERT_EQ(::mount("hv-test", data.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    // Counted once the loop has run the wake-up; the limit only guards against a hang.
    while (probe.mounts_watch->changes() == 0 && io.run_one_for(20s) > 0) {
    }
    EXPECT_EQ(measure_host(probe).disk_free_mb, 4u);
    EXPECT_EQ(probe.disk->mount, data);

    // The count reached so far is kept because the mount may have raised it by more than one; the
    // wait below is for a rise above it.
    const auto mounted = probe.mounts_watch->changes();
    ASSERT_EQ(::umount(data.c_str()), 0) << std::strerror(errno);
    while (probe.mounts_watch->changes() == mounted && io.run_one_for(20s) > 0) {
    }
    measure_host(probe);
    // With the tmpfs gone the probe must go back to the disk beneath, not hold on to a mount point
    // that no longer exists.
    EXPECT_EQ(probe.disk->mount, before);
}

// Standard output of the link, with a wait for a text to appear.
class Console {
public:
    // Runs on the link's thread while a test waits on its own.
    void write(std::string_view text) {
        std::lock_guard lock(mu_);
        out_ += text;
        cv_.notify_all();
    }
    // Waits until `text` has been written; the limit only guards against a hang.
    bool wait_for(std::string_view text) {
        std::unique_lock lock(mu_);
        // The search covers everything written so far, so a text that came before the call returns
        // at once and one split over two writes is found. On a timeout the result is false.
        return cv_.wait_for(lock, 20s, [&] { return out_.find(text) != std::string::npos; });
    }
    std::string text() {
        // A copy is returned, taken under the lock, since the link may go on writing.
        std::lock_guard lock(mu_);
        return out_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
};

// One launcher's link in this process against the real hv-server program.
class RealServerLink : public ::testing::Test {
protected:
    // The inputs point into identity_ and shared_, so those are made first. A test may still
    // change inputs_ and settings_ until it calls start_link().
    void SetUp() override {
        // A short run: what the server logs fits in its pipe unread.
        server_ = std::make_unique<hv::testing::ServerProgram>(server_exe, dir_.path(), password);
        data_ = dir_.path() / "kiosk";
        // The protection key lies outside the data folder, and the random source is left at its
        // default, so each run has a new identity.
        IdentitySettings settings{.storage = protect::ProtectedStorage({dir_.path() / "protect.key"})};
        auto identity = load_or_create(data_, settings);
        ASSERT_TRUE(identity) << identity.error().text();
        identity_.emplace(std::move(*identity));
        shared_ = open_link_shared(data_, identity_->kiosk_id().str());
        // Plain pointers without ownership: identity_ and shared_ must stay in place while the
        // link runs. The address ends in a slash on purpose, so the later tests see that it is
        // reported as given although the connection is made without the slash.
        inputs_ = LinkInputs{&*identity_,
                             shared_.get(),
                             {"KIOSK-T", "Debian GNU/Linux 12 (bookworm)"},
                             "ws://127.0.0.1:" + std::to_string(server_->port()) + "/"};
        settings_.clock = &clock_;
        // Console text arrives on the link's thread; Console does the locking.
        settings_.console = [this](std::string_view text) { console_.write(text); };
        // The uptime counts the reports, so a test can tell them apart.
        settings_.metrics = [this] { return proto::HostMetrics{12.5f, 100, 200, 300, ++reports_}; };
    }
    // The loop is stopped and its thread joined before any member goes, since the link's coroutine
    // uses most of them. A test that ended before start_link() has no thread to join.
    void TearDown() override {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    void start_link() {
        // The coroutine is queued before the thread starts, because run() returns at once when the
        // loop has no work.
        asio::co_spawn(io_, run_link(inputs_, settings_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // The link's banner shown, this kiosk approved by the operator with its code, and the link
    // saying so.
    void approve_waiting_link() {
        // The server already lists the kiosk as waiting once the banner shows, so the approval
        // finds it. The assertions here leave just this function; callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(console_.wait_for("확인 코드"));
        ASSERT_TRUE(hv::testing::approve(operator_client(), identity_->kiosk_id(), identity_->code()));
        ASSERT_TRUE(console_.wait_for(approved_text));
    }
    hv::testing::OperatorClient& operator_client() {
        // Connects and logs in at first use, then keeps the one connection. A test that replaces
        // the server must reset op_ first, so the next call connects to the new process.
        if (!op_) {
            op_ = std::make_unique<hv::testing::OperatorClient>(
                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
            op_->log_in(std::string(password));
        }
        return *op_;
    }
    proto::FleetSnapshot fleet() {
        auto r = operator_client().request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
        auto* response = hv::testing::ok(r);
        // A function that returns a value cannot use the ASSERT macros, so it throws and the
        // framework reports the exception as a failure.
        if (!response) throw std::runtime_error("fleet refused");
        return std::get<proto::FleetSnapshot>(*response);
    }
    // The fleet once `ready` holds for it; the limit only guards against a hang.
    template <class Ready>
    proto::FleetSnapshot fleet_when(Ready ready) {
        // The snapshot is asked for again until it fits, because the server takes in a report some
        // time after the link has sent it. 2000 rounds of 10 ms come to at least 20 s.
        for (int i = 0; i < 2000; ++i) {
            auto snapshot = fleet();
            if (ready(snapshot)) return snapshot;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the fleet never showed what the test waits for");
    }

    // Runs `task` on the link's loop and waits for its end.
    template <class T>
    T on_loop(asio::awaitable<T> task) {
        // For the test's thread, and only after start_link(): called on the loop's own thread,
        // get() would block the loop it waits for, and before the start nothing would run the
        // task. An exception in the task comes out of get().
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    // A scripted server on the link's loop, the link pointed at it, and its first connection
    // once the hello has come.
    hv::testing::ScriptedPeer& scripted_peer() {
        // A server made earlier by the test is kept, so its address could already be used for the
        // installed state.
        if (!scripted_) scripted_.emplace(io_);
        // The address must be set before the start, which hands the inputs to the link.
        inputs_.server = scripted_->url();
        start_link();
        peer_ = on_loop(scripted_->next());
        if (!peer_) throw std::runtime_error("the link never upgraded");
        // An empty text stands for a link that went away before its hello.
        hello_ = on_loop(peer_->next_text()).value_or("");
        return *peer_;
    }
    // The limit only guards against a hang.
    template <class Ready>
    static void wait_until(Ready ready) {
        for (int i = 0; i < 20000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
        // Asked once more after the last sleep, so a condition that came true during it still
        // counts.
        if (!ready()) throw std::runtime_error("what the test waits for never came");
    }

    // Declared first and so destroyed last, after the server that keeps its files in it.
    hv::testing::TempDir dir_;
    std::unique_ptr<hv::testing::ServerProgram> server_;
    fs::path data_;
    std::optional<Identity> identity_;
    std::unique_ptr<LinkShared> shared_;
    LinkInputs inputs_;
    LinkSettings settings_;
    ManualSteadyClock clock_;
    Console console_;
    // Declared after the identity, shared state, inputs, settings, clock and console. The
    // coroutines it still holds are destroyed with it, at a time when those members are still
    // alive.
    asio::io_context io_;
    std::thread thread_;
    std::unique_ptr<hv::testing::OperatorClient> op_;
    // Raised on the link's thread each time the figures are measured and read by the tests, hence
    // atomic.
    std::atomic<std::uint64_t> reports_{0};
    // On the link's loop; they go before it does.
    std::optional<hv::testing::ScriptedServer> scripted_;
    std::shared_ptr<hv::testing::ScriptedPeer> peer_;
    std::string hello_;
    std::optional<hv::testing::TlsFront> front_;
};

TEST_F(RealServerLink, WssThroughATlsFrontWithTheTrustedCaReachesTheServer) {
    hv::testing::LogCapture logs("info");
    hv::crypto::testing::TestCa ca{"hv launcher test root"};
    // The front speaks TLS to the link and passes the traffic on to the server's plain port. It
    // runs on the link's loop, so it begins to serve with start_link().
    front_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()),
                   hv::crypto::testing::server_context(ca.issue({.dns_names = {"localhost"}})));
    auto roots = crypto::TlsContext::client(ca.cert_pem());
    ASSERT_TRUE(roots) << roots.error().text();
    settings_.roots = std::move(*roots);
    // The host is given by name because the certificate was issued for "localhost"; the bare
    // loopback address would not match it.
    inputs_.server = "wss://localhost:" + std::to_string(front_->port());
    start_link();
    ASSERT_TRUE(console_.wait_for("확인 코드"));
    EXPECT_EQ(fleet().pending.at(0).fingerprint, identity_->code());
    ASSERT_NO_FATAL_FAILURE(approve_waiting_link());
    logs.wait_for("INFO hv_launcher::link: 서버에 접속했다 url=wss://localhost:" + std::to_string(front_->port()) +
                  "/v1/device");
    EXPECT_TRUE(fs::exists(data_ / "state" / "approved"));
}

TEST_F(RealServerLink, WssToACertificateOfAnotherCaFailsBeforeTheHello) {
    hv::testing::LogCapture logs("info");
    hv::crypto::testing::TestCa trusted{"hv launcher test root"};
    hv::crypto::testing::TestCa other{"hv other root"};
    // The certificate carries the right name, so what is left to object to is its issuer.
    front_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()),
                   hv::crypto::testing::server_context(other.issue({.dns_names = {"localhost"}})));
    auto roots = crypto::TlsContext::client(trusted.cert_pem());
    ASSERT_TRUE(roots) << roots.error().text();
    settings_.roots = std::move(*roots);
    inputs_.server = "wss://localhost:" + std::to_string(front_->port());
    start_link();
    logs.wait_for("WARN hv_launcher::link: 서버에 접속하지 못했다 url=wss://localhost:" +
                  std::to_string(front_->port()) + "/v1/device");
    const auto line = logs.matching("서버에 접속하지 못했다").at(0);
    EXPECT_NE(line.find("unable to get local issuer certificate"), std::string::npos) << line;
    // The first back-off; the server never heard of the kiosk.
    clock_.wait_for_sleeper(ManualSteadyClock::start + 1s);
    EXPECT_TRUE(fleet().pending.empty());
    // The banner follows the server's answer to the hello, and this attempt did not get that far.
    EXPECT_EQ(console_.text(), "");
}

TEST_F(RealServerLink, PendingForTenMinutesWithAPingEveryThirtySecondsThenWelcome) {
    hv::testing::LogCapture logs("info");
    auto& peer = scripted_peer();
    auto hello = proto::decode_device_up(hello_);
    ASSERT_TRUE(hello && std::holds_alternative<proto::DeviceHello>(*hello)) << hello_;
    // The script answers by hand, as the ten minutes of waiting pass on the link's clock and not
    // on a server's.
    on_loop(peer.send_text(R"({"kind":"pending"})"));
    ASSERT_TRUE(console_.wait_for("확인 코드"));
    // The screen changes just after the banner.
    wait_until([&] { return std::holds_alternative<proto::ScreenWaitingForApproval>(shared_->screen_view.latest()); });
    // The link's pings keep the quiet wait open: one each 30 s, the first 30 s after the hello.
    for (int i = 1; i <= 20; ++i) {
        // In round i the ping is due at i times 30 s. One before it, i - 1 pings have come; after
        // the advance it is i. Round 20 ends at 600 s, the ten minutes of the name.
        clock_.wait_for_sleeper(ManualSteadyClock::start + i * 30s);
        EXPECT_EQ(peer.pings(), i - 1);
        clock_.advance(30s);
        wait_until([&] { return peer.pings() == i; });
    }
    on_loop(peer.send_text(R"({"kind":"welcome","server_time":1750000000000})"));
    ASSERT_TRUE(console_.wait_for(approved_text));
    EXPECT_TRUE(fs::exists(data_ / "state" / "approved"));
    EXPECT_TRUE(std::holds_alternative<proto::ScreenReady>(shared_->screen_view.latest()));
    // The welcome came at 600 s on the link's clock and the first report follows half a second
    // later.
    clock_.wait_for_sleeper(ManualSteadyClock::start + 600s + 500ms);
    clock_.advance(500ms);
    auto report = proto::decode_device_up(on_loop(peer.next_text()).value_or(""));
    ASSERT_TRUE(report && std::holds_alternative<proto::DeviceUpReport>(*report));
    EXPECT_EQ(std::get<proto::DeviceUpReport>(*report).seq, 1u);
    // One connection all along.
    EXPECT_EQ(scripted_->accepts(), 1);
    EXPECT_EQ(logs.count("WARN hv_launcher::link:"), 0u);
}

TEST_F(RealServerLink, AnUnknownRejectionReasonIsLoggedAsSuchAndWaitsFiveMinutes) {
    hv::testing::LogCapture logs("info");
    auto& peer = scripted_peer();
    // A reason this launcher has no name for must still decode, as Unknown, instead of making the
    // whole message unreadable.
    on_loop(peer.send_text(R"({"kind":"rejected","reason":"quota_exceeded"})"));
    logs.wait_for(
        "ERROR hv_launcher::link: 서버가 이 런처를 거절했다(이 런처가 모르는 사유). 5분 뒤에 다시 시도한다 "
        "reason=Unknown");
    clock_.wait_for_sleeper(ManualSteadyClock::start + 300s);
    // One second short of the five minutes, so the peer must not have seen a second connection.
    clock_.advance(299s);
    EXPECT_EQ(scripted_->accepts(), 1);
    EXPECT_EQ(console_.text(), "");
}

TEST_F(RealServerLink, AnApprovedKioskReportsAfterHalfASecondAndThenEveryThirtySeconds) {
    hv::testing::LogCapture logs("info");
    start_link();
    const std::string code = identity_->code().str();
    const std::string banner = approval_banner(identity_->kiosk_id(), identity_->code());
    // The expected banner is built from the kiosk's id and code and awaited whole, so its layout
    // is checked along with its arrival.
    ASSERT_TRUE(console_.wait_for(banner));
    EXPECT_NE(banner.find("    확인 코드     " + code + "\n"), std::string::npos);

    // The banner's code is the one the operator sees on the waiting kiosk.
    auto waiting = fleet();
    ASSERT_EQ(waiting.pending.size(), 1u);
    EXPECT_EQ(waiting.pending[0].kiosk_id, identity_->kiosk_id());
    EXPECT_EQ(waiting.pending[0].fingerprint.str(), code);
    EXPECT_EQ(shared_->screen_view.latest(),
              proto::Screen(proto::ScreenWaitingForApproval{identity_->kiosk_id().str(), code}));
    EXPECT_FALSE(fs::exists(data_ / "state" / "approved"));

    ASSERT_TRUE(hv::testing::approve(operator_client(), identity_->kiosk_id(), identity_->code()));
    ASSERT_TRUE(console_.wait_for(approved_text));
    // The two texts and nothing between or after them.
    EXPECT_EQ(console_.text(), banner + std::string(approved_text));
    EXPECT_TRUE(fs::exists(data_ / "state" / "approved"));
    EXPECT_EQ(shared_->screen_view.latest(), proto::Screen(proto::ScreenReady{identity_->kiosk_id().str()}));
    EXPECT_TRUE(shared_->welcomed_view.latest());

    // Nothing is reported before the half second is up.
    const auto first = ManualSteadyClock::start + 500ms;
    // The link is known to be asleep at this point, so the missing report below is a fact and not
    // a matter of timing.
    clock_.wait_for_sleeper(first);
    EXPECT_FALSE(fleet().devices.at(0).report.has_value());
    clock_.advance(500ms);
    auto reported = fleet_when([](const proto::FleetSnapshot& f) { return f.devices.at(0).report.has_value(); });
    const auto& report = *reported.devices.at(0).report->value;
    EXPECT_EQ(report.launcher_version, "0.1.0");
    EXPECT_EQ(report.host, (proto::HostInfo{"KIOSK-T", "Debian GNU/Linux 12 (bookworm)"}));
    // An uptime of 1 marks the first measurement: figures are taken when a report is made, not
    // beforehand.
    EXPECT_EQ(report.metrics, (proto::HostMetrics{12.5f, 100, 200, 300, 1}));
    EXPECT_FALSE(report.app.has_value());
    EXPECT_FALSE(report.agent.has_value());
    ASSERT_TRUE(report.server.has_value());
    // The address is reported as configured, with its trailing slash.
    EXPECT_EQ(report.server->server, inputs_.server);
    // The snapshot carries the report with its eleven keys.
    const std::string written = json::encode(report);
    // A search from the end that may match only at position 0 is a test for a prefix. It fixes the
    // first two keys; the loop below looks for the other nine, with absent parts written as null
    // rather than left out.
    EXPECT_EQ(written.rfind(R"({"launcher_version":"0.1.0","host":)", 0), 0u) << written;
    for (const char* key : {"\"metrics\":", "\"app\":null", "\"patch\":", "\"iot_api\":null", "\"agent\":null",
                            "\"launcher_update\":null", "\"agent_update\":null", "\"server\":", "\"media\":null"})
        EXPECT_NE(written.find(key), std::string::npos) << key;

    // The next one 30 s later.
    clock_.wait_for_sleeper(first + 30s);
    EXPECT_EQ(reports_, 1u);
    clock_.advance(30s);
    fleet_when([](const proto::FleetSnapshot& f) { return f.devices.at(0).report->value->metrics.uptime_s == 2; });
    EXPECT_EQ(logs.count("INFO hv_launcher::link: 서버에 접속했다 url=" + device_url(inputs_.server)), 1u);
}

TEST_F(RealServerLink, AChangeIsReportedAtOnceAndTheNextReportComesAPeriodAfterIt) {
    // Each watch has a writing and a reading end. The test keeps the writing end of the status, to
    // play the stager, and hands the link the other.
    auto [targets, targets_view] = async::watch(std::optional<proto::ChannelTarget>{});
    auto [status, status_view] = async::watch(proto::PatchReport{});
    StagerHandle stager{std::move(targets), std::move(status_view)};
    inputs_.stager = &stager;
    start_link();
    ASSERT_NO_FATAL_FAILURE(approve_waiting_link());
    const auto first = ManualSteadyClock::start + 500ms;
    clock_.wait_for_sleeper(first);
    clock_.advance(500ms);
    // Builds the condition that the report numbered n has reached the server, by the uptime that
    // counts the reports.
    auto uptime_is = [](std::uint64_t n) {
        return [n](const proto::FleetSnapshot& f) {
            return f.devices.at(0).report.has_value() && f.devices.at(0).report->value->metrics.uptime_s == n;
        };
    };
    fleet_when(uptime_is(1));
    clock_.wait_for_sleeper(first + 30s);

    // Ten seconds on, the stager's state changes: reported without waiting for the period.
    clock_.advance(10s);
    proto::PatchReport changed;
    changed.problem = "디스크가 가득 찼다";
    status.set(changed);
    auto reported = fleet_when(uptime_is(2));
    EXPECT_EQ(reported.devices.at(0).report->value->patch->problem, changed.problem);

    // The time named before the change passes without a report; the next goes 30 s after it.
    clock_.advance(20s);
    clock_.wait_for_sleeper(first + 40s);
    EXPECT_EQ(reports_, 2u);
    clock_.advance(10s);
    fleet_when(uptime_is(3));
    // Third report at 40.5 s, so the next is due at 70.5 s: the period goes on from the shifted
    // time.
    clock_.wait_for_sleeper(first + 70s);
    EXPECT_EQ(reports_, 3u);
}

TEST_F(RealServerLink, AnOperatorsRejectionIsLoggedAndTheNextAttemptWaitsFiveMinutes) {
    hv::testing::LogCapture logs("info");
    start_link();
    // The operator can reject a kiosk once it waits at the server, which the banner shows.
    ASSERT_TRUE(console_.wait_for("확인 코드"));
    auto rejected = operator_client().request(
        proto::OperatorRequest(proto::OperatorRequestReject{identity_->kiosk_id(), identity_->code()}));
    ASSERT_TRUE(hv::testing::is_done(rejected));
    logs.wait_for("ERROR hv_launcher::link: 운영자가 이 기기의 승인을 거절했다. 5분 뒤에 다시 시도한다 reason=Denied");
    clock_.wait_for_sleeper(ManualSteadyClock::start + 300s);
    // Just short of five minutes nothing is tried; the kiosk no longer waits at the server.
    clock_.advance(299s);
    EXPECT_TRUE(fleet().pending.empty());
    // One sleep towards that moment has begun. A second would mean that the link had tried again
    // and been refused once more.
    EXPECT_EQ(clock_.sleepers_begun(ManualSteadyClock::start + 300s), 1u);
}

TEST_F(RealServerLink, AfterTheServerIsKilledItBacksOffAndIsWelcomedAgainWithoutApproval) {
    hv::testing::LogCapture logs("info");
    start_link();
    ASSERT_NO_FATAL_FAILURE(approve_waiting_link());
    auto at = ManualSteadyClock::start + 500ms;
    clock_.wait_for_sleeper(at);
    clock_.advance(500ms);
    fleet_when([](const proto::FleetSnapshot& f) { return f.devices.at(0).report.has_value(); });
    // The operator's connection belongs to the process about to be killed; fleet() opens a new one
    // later.
    op_.reset();

    // The link's address is fixed, so the new server has to listen on the same port.
    const unsigned short port = server_->port();
    server_->program().signal(SIGKILL);
    // Waits until the process is gone, and with it its hold on the port and the folder.
    server_->program().wait();
    server_.reset();

    // Dropped after the welcome: one second; then each refused attempt doubles the wait.
    at += 1s;
    clock_.wait_for_sleeper(at);
    logs.wait_for("WARN hv_launcher::link: 서버와의 연결이 끊겼다. 다시 접속한다");
    // The clock stands at 0.5 s when the connection drops. The waits end at 1.5 s, then, after the
    // refused attempts, at 2.5, 4.5 and 8.5 s. The welcome had set the count of failures back, so
    // the first refusal again costs one second.
    for (auto wait : {1s, 2s, 4s}) {
        clock_.advance(at - clock_.now());
        at += wait;
        clock_.wait_for_sleeper(at);
    }
    EXPECT_EQ(logs.count("WARN hv_launcher::link: 서버에 접속하지 못했다"), 3u);

    // The same folder brings back the stored approval. The server is up before the clock moves, so
    // the attempt at 8.5 s finds it.
    server_ = std::make_unique<hv::testing::ServerProgram>(server_exe, dir_.path(), password, hv::testing::Env{}, port);
    clock_.advance(at - clock_.now());
    // The second line of this kind; the first came from the connection before the kill.
    logs.wait_for("INFO hv_launcher::link: 서버에 접속했다", 2);
    // Welcomed on the stored approval: no second banner, and the first report after half a second.
    EXPECT_EQ(console_.text(), approval_banner(identity_->kiosk_id(), identity_->code()) + std::string(approved_text));
    clock_.wait_for_sleeper(at + 500ms);
    clock_.advance(500ms);
    // The new server may list the kiosk before it has reported, so each part is checked before it
    // is used. An uptime of 2 shows that the report was made after the restart.
    auto again = fleet_when([](const proto::FleetSnapshot& f) {
        return !f.devices.empty() && f.devices.at(0).online_since.has_value() && f.devices.at(0).report.has_value() &&
               f.devices.at(0).report->value->metrics.uptime_s == 2;
    });
    EXPECT_TRUE(again.pending.empty());
}

// A WebSocket server on loopback that accepts one link, reads the hello and then follows the
// test's script, for what the real server never does.
class ScriptedServer {
public:
    using Script = std::function<asio::awaitable<void>(boost::beast::websocket::stream<asio::ip::tcp::socket>&)>;

    // Port 0 lets the system pick a free one. The acceptor listens from its construction, so url()
    // is valid and a link may connect before the coroutine has come to its accept.
    explicit ScriptedServer(Script script)
        : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(
            io_,
            [this, script = std::move(script)]() -> asio::awaitable<void> {
                auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
                boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
                co_await ws.async_accept(asio::use_awaitable);
                boost::beast::flat_buffer hello;
                co_await ws.async_read(hello, asio::use_awaitable);
                hello_ = boost::beast::buffers_to_string(hello.data());
                // The socket belongs to this coroutine, so the connection drops when the script
                // returns. A script that wants to keep it open has to wait for something at its
                // end.
                co_await script(ws);
            },
            asio::detached);
        // Started last, when there is work on the loop and the members it uses exist.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread uses the members, so it has to end before they do; a script still waiting is
    // dropped with the loop.
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    // The acceptor is built on the loop, so the loop is declared before it and destroyed after it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::string hello_;
    std::thread thread_;
};

TEST_F(RealServerLink, ASilentServerAfterTheHelloEndsTheAttemptAtTenSeconds) {
    hv::testing::LogCapture logs("info");
    ScriptedServer silent([](auto& ws) -> asio::awaitable<void> {
        boost::beast::flat_buffer rest;
        // The error that ends this read comes back as a value, so the script finishes without an
        // exception.
        co_await ws.async_read(rest, asio::as_tuple(asio::use_awaitable));  // until the link ends
    });
    inputs_.server = silent.url();
    start_link();
    // The opening's limit and the identity deadline after the hello fall on the same moment.
    clock_.wait_for_sleepers(ManualSteadyClock::start + 10s, 2);
    clock_.advance(10s);
    logs.wait_for("WARN hv_launcher::link: 서버가 본인 확인에 시간 안에 답하지 않았다 url=" + device_url(silent.url()));
    // A failed attempt: the first back-off, one second (the opening's own limit, begun at the
    // start, falls on the same moment).
    clock_.wait_for_sleepers(ManualSteadyClock::start + 11s, 2);
    // No answer means no approval code to show.
    EXPECT_EQ(console_.text(), "");
}

TEST_F(RealServerLink, ACommandBeforeTheWelcomeGetsNoReplyAndAnUndecodableFrameIsSkipped) {
    hv::testing::LogCapture logs("info");
    // Declared before the server, whose destructor joins the thread that fulfils it, so the
    // promise outlives its last use.
    std::promise<std::string> next_up;
    auto next = next_up.get_future();
    ScriptedServer scripted([&next_up](auto& ws) -> asio::awaitable<void> {
        ws.text(true);
        // Three frames in one go: a command too early, a frame that is no JSON, and then the
        // welcome, which still has to take effect after the other two.
        for (std::string frame : {std::string(R"({"kind":"command","id":5,"command":{"do":"reboot"}})"),
                                  std::string("{not json"), std::string(R"({"kind":"welcome","server_time":1})")})
            co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
        boost::beast::flat_buffer up;
        // The first thing the link says after its hello. An answer to the command would arrive
        // here in place of the report.
        co_await ws.async_read(up, asio::use_awaitable);
        next_up.set_value(boost::beast::buffers_to_string(up.data()));
        // Holds the connection open until the link leaves, so no reconnect disturbs the log
        // counts.
        co_await ws.async_read(up, asio::as_tuple(asio::use_awaitable));
    });
    inputs_.server = scripted.url();
    start_link();
    logs.wait_for("INFO hv_launcher::link: 서버에 접속했다");
    // Once, for the broken frame; the early command could be read and is not counted here.
    EXPECT_EQ(logs.count("WARN hv_launcher::link: 해석할 수 없는 메시지를 버렸다"), 1u);
    clock_.wait_for_sleeper(ManualSteadyClock::start + 500ms);
    clock_.advance(500ms);
    // What follows the welcome is the first report, not an answer to the command.
    auto up = proto::decode_device_up(next.get());
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceUpReport>(*up));
    EXPECT_EQ(std::get<proto::DeviceUpReport>(*up).seq, 1u);
    EXPECT_EQ(logs.count("운영자의 명령을 받았다"), 0u);
    // A welcome without a wait for approval prints neither the banner nor the approval text.
    EXPECT_EQ(console_.text(), "");
}

// A welcomed link on a scripted server, with the kiosk's server-move state and IoT choice.
class WelcomedLink : public RealServerLink {
protected:
    // The peer once the first report has come.
    hv::testing::ScriptedPeer& welcomed() {
        // Made here and not in scripted_peer(), because the installed state needs its address
        // before the link starts.
        scripted_.emplace(io_);
        installed(scripted_->url());
        auto& peer = scripted_peer();
        on_loop(peer.send_text(R"({"kind":"welcome","server_time":1})"));
        clock_.wait_for_sleeper(ManualSteadyClock::start + 500ms);
        clock_.advance(500ms);
        EXPECT_EQ(seq_of(next_up(peer)), 1u);
        return peer;
    }

    // The kiosk's own state, with `server` as the server installed.
    void installed(const std::string& server) {
        release::ReleaseKey key{};
        std::copy(release::test::dev_public().begin(), release::test::dev_public().end(), key.begin());
        move_.emplace(load_server_move(MoveStart{data_, identity_->kiosk_id(), identity_->public_key(), key, server,
                                                 std::nullopt, 300s, hv::now_ms()}));
        iot_.emplace(load_iot_api(data_));
        inputs_.move = &*move_;
        inputs_.iot = &*iot_;
    }

    // What the link sends next; none once it has gone. The limit only guards against a hang.
    std::optional<proto::DeviceUp> next_up(hv::testing::ScriptedPeer& peer) {
        // Not on_loop(), since that would wait without a limit; a link that says nothing should
        // end the test with a message.
        auto text = asio::co_spawn(io_, peer.next_text(), asio::use_future);
        if (text.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the link sent nothing");
        auto got = text.get();
        if (!got) return std::nullopt;
        auto up = proto::decode_device_up(*got);
        // A message that cannot be decoded gives the same empty result as a closed connection,
        // which the callers then see as a missing report.
        if (!up) return std::nullopt;
        return std::move(*up);
    }
    // The pointer leads into the argument, so the caller keeps the message in a variable for as
    // long as it reads the report.
    static const proto::DeviceUpReport* report_of(const std::optional<proto::DeviceUp>& up) {
        return up ? std::get_if<proto::DeviceUpReport>(&*up) : nullptr;
    }
    static std::uint64_t seq_of(const std::optional<proto::DeviceUp>& up) {
        const auto* report = report_of(up);
        // Zero stands for anything that is not a report; the numbering of real reports starts at
        // 1.
        return report ? report->seq : 0;
    }

    // An operator's order to move to `server`, signed with the development key.
    std::string move_command(std::uint64_t id, const std::string& server) const {
        // Real time, as in installed(), and not the manual clock. The order is valid for 3,600,000
        // ms, one hour, so it cannot run out during a test.
        const auto now = hv::now_ms();
        proto::MoveOrder order{identity_->kiosk_id(), identity_->public_key(), server, std::nullopt, now,
                               now + 3'600'000};
        // The signature covers the encoded order, which names this kiosk's id and public key
        // beside the new address.
        auto signed_move = release::sign_move_order(release::test::dev_key(), json::encode(order));
        return proto::encode_device_down(proto::DeviceDown(
            proto::DeviceDownCommand{id, proto::DeviceCommand(proto::DeviceCommandMoveServer{signed_move})}));
    }

    // Orders the move to a second scripted server and takes the answer and the report after
    // it; the trial's connection is the new server's first.
    std::shared_ptr<hv::testing::ScriptedPeer> order_move(hv::testing::ScriptedPeer& peer) {
        other_.emplace(io_);
        on_loop(peer.send_text(move_command(7, other_->url())));
        // The order of the messages is part of the check: first the answer with the command's
        // number, then the report that shows the open trial.
        auto answer = next_up(peer);
        auto* result = answer ? std::get_if<proto::DeviceUpCommandResult>(&*answer) : nullptr;
        EXPECT_TRUE(result && result->id == 7 && std::holds_alternative<proto::CommandReplyDone>(result->reply));
        // The open trial goes to the server at once, without waiting for the period.
        auto after = next_up(peer);
        EXPECT_EQ(seq_of(after), 2u);
        const auto* report = report_of(after);
        EXPECT_TRUE(report && report->report->server && report->report->server->trial);
        auto trial = on_loop(other_->next());
        if (!trial) throw std::runtime_error("the trial never reached the new server");
        // The hello is taken off here, so the caller's next step is to let the new server welcome
        // or refuse the kiosk.
        if (!on_loop(trial->next_text())) throw std::runtime_error("the trial sent no hello");
        return trial;
    }

    std::optional<ServerMoveState> move_;
    std::optional<IotApiState> iot_;
    std::optional<hv::testing::ScriptedServer> other_;
};

TEST_F(WelcomedLink, AMoveTheNewServerWelcomesIsReportedAndTheOldServerGetsACloseWithoutACode) {
    hv::testing::LogCapture logs("info");
    auto& peer = welcomed();
    auto trial = order_move(peer);
    on_loop(trial->send_text(R"({"kind":"welcome","server_time":1})"));
    // The old server learns of the move before the link leaves it.
    auto last = next_up(peer);
    // The numbers so far: 1 after the welcome, 2 with the trial open, 3 with its result. The link
    // sends the third on the old connection before it closes it.
    EXPECT_EQ(seq_of(last), 3u);
    const auto* report = report_of(last);
    ASSERT_TRUE(report && report->report->server);
    const auto& server = *report->report->server;
    EXPECT_FALSE(server.trial);
    ASSERT_TRUE(server.last);
    EXPECT_EQ(server.last->result, proto::MoveResult::Moved);
    // Compared as addresses, so two spellings of the same server count as equal.
    EXPECT_TRUE(same_address(server.server, other_->url())) << server.server;
    EXPECT_FALSE(on_loop(peer.next_text()));
    wait_until([&] { return peer.client_gone(); });
    // A close frame that carries no code reads as 0. That differs from no value, which the test of
    // a refused move expects while the link stays.
    EXPECT_EQ(peer.close_code(), std::optional<int>(0));
    // Then the link is the new server's, at once.
    auto moved = on_loop(other_->next());
    ASSERT_TRUE(moved);
    auto hello = on_loop(moved->next_text());
    ASSERT_TRUE(hello);
    EXPECT_TRUE(std::holds_alternative<proto::DeviceHello>(*proto::decode_device_up(*hello)));
    // Leaving for another server is a planned end and must not be logged as a lost connection.
    EXPECT_EQ(logs.count("서버와의 연결이 끊겼다"), 0u);
}

TEST_F(WelcomedLink, AnOldServerThatNeverAnswersTheCloseDoesNotHoldTheMoveUp) {
    // Made first because the script of the old server names its address in the order.
    other_.emplace(io_);
    std::promise<std::uint64_t> last_seq;
    auto last = last_seq.get_future();
    ScriptedServer old([&](auto& ws) -> asio::awaitable<void> {
        ws.text(true);
        const std::string welcome = R"({"kind":"welcome","server_time":1})";
        co_await ws.async_write(asio::buffer(welcome), asio::use_awaitable);
        boost::beast::flat_buffer up;
        co_await ws.async_read(up, asio::use_awaitable);  // the first report
        const std::string order = move_command(7, other_->url());
        co_await ws.async_write(asio::buffer(order), asio::use_awaitable);
        // Reads until report 3, the one with the result of the move. The answer to the command
        // passes through the same loop and leaves the number as it was.
        std::uint64_t seq = 0;
        while (seq < 3) {
            // A read appends to the buffer, so without this the next message would be decoded
            // together with the one before.
            up.clear();
            co_await ws.async_read(up, asio::use_awaitable);
            auto got = proto::decode_device_up(boost::beast::buffers_to_string(up.data()));
            if (got && std::holds_alternative<proto::DeviceUpReport>(*got))
                seq = std::get<proto::DeviceUpReport>(*got).seq;
        }
        last_seq.set_value(seq);
        // Reads nothing more, so the link's close is never answered.
        asio::steady_timer never(ws.get_executor(), std::chrono::hours(24));
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    // This server is not the fixture's, so the steps of welcomed() are done by hand.
    // inputs_.server still names the real server; the address of the old one reaches the link
    // through the move state.
    installed(old.url());
    start_link();
    clock_.wait_for_sleeper(ManualSteadyClock::start + 500ms);
    clock_.advance(500ms);
    auto trial = on_loop(other_->next());
    ASSERT_TRUE(trial);
    ASSERT_TRUE(on_loop(trial->next_text()));
    on_loop(trial->send_text(R"({"kind":"welcome","server_time":1})"));
    if (last.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the move was never reported");
    EXPECT_EQ(last.get(), 3u);
    // The close waits a second for its answer, then the link goes to the new server.
    clock_.wait_for_sleeper(clock_.now() + 1s);
    clock_.advance(1s);
    auto moved = on_loop(other_->next());
    ASSERT_TRUE(moved);
    EXPECT_TRUE(on_loop(moved->next_text()));
}

TEST_F(WelcomedLink, AMoveTheNewServerRefusesIsReportedAtOnceAndTheLinkStays) {
    hv::testing::LogCapture logs("info");
    auto& peer = welcomed();
    auto trial = order_move(peer);
    on_loop(trial->send_text(R"({"kind":"rejected","reason":"denied"})"));
    auto refused = next_up(peer);
    // Sent without any advance of the clock, so the refusal itself caused it and not the period.
    EXPECT_EQ(seq_of(refused), 3u);
    const auto* report = report_of(refused);
    ASSERT_TRUE(report && report->report->server);
    const auto& server = *report->report->server;
    EXPECT_FALSE(server.trial);
    ASSERT_TRUE(server.last);
    EXPECT_EQ(server.last->result, proto::MoveResult::Reverted);
    // After the refusal the server in use is still the one that gave the order.
    EXPECT_TRUE(same_address(server.server, scripted_->url())) << server.server;
    // The next report comes a period after that one, on the same connection.
    const auto now = clock_.now();
    clock_.wait_for_sleeper(now + 30s);
    clock_.advance(30s);
    EXPECT_EQ(seq_of(next_up(peer)), 4u);
    // No close frame was sent and no second connection made: the session outlived the trial.
    EXPECT_FALSE(peer.close_code());
    EXPECT_EQ(scripted_->accepts(), 1);
}

TEST_F(WelcomedLink, ANewIotEndpointIsReportedAtOnceAndThePeriodCountsFromThere) {
    auto& peer = welcomed();
    auto api = proto::parse_iot_api_spec("lobby=http://10.0.0.5:8080");
    ASSERT_TRUE(api);
    const std::string chosen = proto::encode_device_down(proto::DeviceDown(proto::DeviceDownIotApi{*api}));
    on_loop(peer.send_text(chosen));
    auto first = next_up(peer);
    EXPECT_EQ(seq_of(first), 2u);
    const auto* report = report_of(first);
    ASSERT_TRUE(report);
    // The report carries the address alone; the name before the equals sign is not part of it.
    EXPECT_EQ(report->report->iot_api, std::optional<std::string>("http://10.0.0.5:8080"));
    const auto now = clock_.now();
    // The clock has not moved since the first report, so this one came at once, and the next is
    // due 30 s after it.
    clock_.wait_for_sleeper(now + 30s);
    clock_.advance(30s);
    EXPECT_EQ(seq_of(next_up(peer)), 3u);
    EXPECT_EQ(clock_.now(), now + 30s);
}

TEST_F(WelcomedLink, AFrameThatStallsHalfWayEndsTheSessionAtTenSecondsAndTheLinkConnectsAgain) {
    hv::testing::LogCapture logs("info");
    auto& peer = welcomed();
    // A text frame announcing 1000 bytes, then 13 of them and nothing more.
    std::string cut = "\x81\x7e\x03\xe8";
    cut += "{\"kind\":\"ta";
    on_loop(peer.send_raw(cut));
    const auto stalled_at = clock_.now();
    // The limit counts from the moment the frame began to stall, so it is awaited before the clock
    // moves.
    clock_.wait_for_sleeper(stalled_at + 10s);
    clock_.advance(9s);
    // After nine seconds the session still stands: a slow frame is given the full ten.
    EXPECT_FALSE(logs.contains("서버와의 연결이 끊겼다. 다시 접속한다"));
    clock_.advance(1s);
    logs.wait_for("WARN hv_launcher::link: 서버와의 연결이 끊겼다. 다시 접속한다");
    // After the usual second of back-off, a new connection with a new hello.
    clock_.wait_for_sleeper(clock_.now() + 1s);
    clock_.advance(1s);
    auto again = on_loop(scripted_->next());
    ASSERT_TRUE(again);
    auto hello = on_loop(again->next_text());
    ASSERT_TRUE(hello);
    // A session ended this way starts over from the hello; nothing of the half-read frame is
    // carried into the new connection.
    EXPECT_NE(hello->find("\"kind\":\"hello\""), std::string::npos) << *hello;
}

TEST(LinkAddress, PlainWsToAnotherMachineIsRefusedBeforeAnyTraffic) {
    asio::io_context io;
    LinkSettings settings;
    // Filled in by the coroutine. A value still missing after the run would mean that it did not
    // finish.
    std::optional<Result<net::ClientStream>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result.emplace(co_await open_link_socket("ws://192.0.2.7:8787/v1/device", settings));
        },
        asio::detached);
    // Runs on this thread and returns when the coroutine has ended, so the variables it refers to
    // are still there. The address lies in a range reserved for documentation, where no server
    // answers; the refusal has to come from the address check itself.
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(),
              "ws:// 는 이 PC 안의 서버에만 쓴다. 다른 서버는 wss:// 로 적는다: ws://192.0.2.7:8787/v1/device");
}

}  // namespace
}  // namespace hv::launcher
