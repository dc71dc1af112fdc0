// The server side a thread serves: access lists from SDDL, the accounts behind the clients,
// the first-instance rule and waits bounded by deadlines, over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "hv/platform/accounts.hpp"
#include "hv/platform/pipe.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string name = "\\\\.\\pipe\\halvora-kiosk-agent";
const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";

TEST(Sddl, ReadsTheAgentsAccessLists) {
    auto sd = security_descriptor_from_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")");
    // The fields of an entry are type, flags, rights, object, inherited object and account, parted
    // by semicolons. The P before the first entry sets protected_list, and the entries keep their
    // order.
    ASSERT_TRUE(sd) << sd.error().text();
    EXPECT_TRUE(sd->protected_list);
    ASSERT_EQ(sd->access.size(), 2u);
    EXPECT_EQ(sd->access[0], (AccessEntry{access_allowed, 0, rights::generic_all, local_system}));
    // Rights written side by side add up, so GRGW is read and write together. The account may be a
    // two-letter alias or a SID written out.
    EXPECT_EQ(sd->access[1],
              (AccessEntry{access_allowed, 0, rights::generic_read | rights::generic_write, Sid::of(kiosk_sid)}));

    auto iu = security_descriptor_from_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;IU)");
    ASSERT_TRUE(iu);
    EXPECT_EQ(iu->access[1].sid, interactive_users);

    // Here the right is a number: 0x40000000 reads the same as GW. OICI sets both inherit flags,
    // and without the P the list is not protected.
    auto open = security_descriptor_from_sddl("D:(D;OICI;0x40000000;;;BU)(A;;GR;;;WD)");
    ASSERT_TRUE(open) << open.error().text();
    EXPECT_FALSE(open->protected_list);
    EXPECT_EQ(open->access[0],
              (AccessEntry{access_denied, object_inherit | container_inherit, rights::generic_write, builtin_users}));
    EXPECT_EQ(open->access[1].sid, everyone);
}

TEST(Sddl, RefusesWhatItCannotRead) {
    // Code 87 goes with text of the wrong form, 1337 with a well-formed entry whose account is no
    // SID. "D:P(A;;GA;;SY)" is one field short and gives 87; "D:P(A;;GA;;;ZZ)" has all six and
    // fails only at the account, with 1337. In the last case 4294967296 is one more than 32 bits
    // can hold.
    struct Case {
        std::string sddl;
        std::uint32_t code;
    } cases[] = {
        {"", 87},
        {"O:SYD:(A;;GA;;;SY)", 87},
        {"D:P(A;;GA;;;SY", 87},
        {"D:P(A;;GA;;SY)", 87},
        {"D:P(X;;GA;;;SY)", 87},
        {"D:P(A;;GZ;;;SY)", 87},
        {"D:P(A;;;;;SY)", 87},
        {"D:P(A;XX;GA;;;SY)", 87},
        {"D:P(A;;GA;{00000000-0000-0000-0000-000000000000};;SY)", 87},
        {"D:Q(A;;GA;;;SY)", 87},
        {"D:P(A;;GA;;;ZZ)", 1337},
        {"D:P(A;;GA;;;S-1-)", 1337},
        {"D:P(A;;GA;;;S-1-5-x)", 1337},
        {"D:P(A;;GA;;;s-1-5-18)", 1337},
        {"D:P(A;;GA;;;S-1-5-4294967296)", 1337},
    };
    for (const auto& c : cases) {
        auto sd = security_descriptor_from_sddl(c.sddl);
        ASSERT_FALSE(sd) << c.sddl;
        // The message quotes the whole SDDL text and ends with the system's text for the code; the
        // bare code stays readable through windows_code().
        EXPECT_EQ(sd.error().text(), "권한 " + c.sddl + " 을 만들지 못했다: " + windows_error_text(c.code));
        EXPECT_EQ(windows_code(sd.error()), c.code);
    }
}

// Access needs both read and write, and the order of the entries decides. In
// "(A;;GA;;;WD)(D;;GW;;;kiosk)" the first entry has already given both, so the deny comes too
// late; with the two swapped the deny wins. The two rights may come from different entries, as
// with GR for the kiosk and GW for everyone. An empty list gives nothing, not even to the system
// account.
TEST(Sddl, ReadAndWriteComeFromAllowEntriesBeforeAnyDeny) {
    const Sid kiosk = Sid::of(kiosk_sid);
    // The form a uid takes when the accounts table does not name it: S-1-22-1- and then the uid.
    const Sid other = Sid::of("S-1-22-1-65534");
    struct Case {
        std::string sddl;
        // A reference, so the accounts have to outlive the table; kiosk and other are declared
        // before it for that.
        const Sid& account;
        bool allowed;
    } cases[] = {
        {"D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")", kiosk, true},
        {"D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")", local_system, true},
        {"D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")", other, false},
        {"D:P(A;;GA;;;SY)(A;;GR;;;" + kiosk_sid + ")", kiosk, false},
        {"D:P(A;;GR;;;" + kiosk_sid + ")(A;;GW;;;WD)", kiosk, true},
        {"D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", other, true},
        {"D:P(D;;GW;;;" + kiosk_sid + ")(A;;GA;;;WD)", kiosk, false},
        {"D:P(A;;GA;;;WD)(D;;GW;;;" + kiosk_sid + ")", kiosk, true},
        {"D:P(A;;GRGW;;;s-1-5-21-1004336348-1177238915-682003330-1001)", kiosk, false},
        {"D:P", local_system, false},
    };
    for (const auto& c : cases) {
        auto sd = security_descriptor_from_sddl(c.sddl);
        if (!sd) {
            // A SID written in lower case is no SID at all.
            EXPECT_FALSE(c.allowed) << c.sddl;
            continue;
        }
        EXPECT_EQ(access_allows_read_write(*sd, c.account), c.allowed) << c.sddl << " " << *c.account.text();
    }
}

// Gives each test a pipe folder and a simulated root of its own. The accounts table is absent
// until write_accounts() puts one there, and it decides which SID a client's uid stands for.
class Instance : public ::testing::Test {
protected:
    // Only the variable is set: creating an instance makes the pipe folder. A test that binds the
    // socket file by hand therefore does so after a first instance has existed.
    void SetUp() override {
        // Other accounts must reach the socket inside.
        fs::permissions(dir_.path(), fs::perms(0755));
        ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("HV_PIPE_DIR"); }

    fs::path socket_file() const { return dir_ / "pipes" / "halvora-kiosk-agent"; }
    SimRoot sim() const { return SimRoot::at(dir_ / "sim"); }
    void write_accounts(const std::string& json) {
        fs::create_directories(dir_ / "sim");
        std::ofstream(dir_ / "sim" / "accounts.json") << json;
    }
    // Without an accounts table uid 0 counts as S-1-5-18, so a test run as root is admitted by the
    // SY entry and not by the given SID.
    SecurityDescriptor allow(const std::string& sid) const {
        return security_descriptor_from_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + sid + ")").value();
    }
    PipeInstance make(const SecurityDescriptor& sd) {
        auto made = PipeInstance::create(name, sd, sim());
        EXPECT_TRUE(made) << made.error().text();
        return std::move(*made);
    }

    // A client socket of this process, connected.
    Fd client() const {
        // The connect succeeds once the connection is queued, before the server accepts it. One
        // thread can therefore play both sides, calling client() first and instance.connect()
        // after it.
        Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socket_file().string();
        // addr starts zeroed, so a null byte follows the copied path as long as the path is
        // shorter than sun_path.
        std::copy(path.begin(), path.end(), addr.sun_path);
        EXPECT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << errno;
        return s;
    }

    // connect() yields a connection or a LostClient. For the latter std::get throws, which fails
    // the test.
    static PipeConnection taken(Result<std::variant<PipeConnection, LostClient>> r) {
        EXPECT_TRUE(r) << r.error().text();
        return std::move(std::get<PipeConnection>(*r));
    }

    hv::testing::TempDir dir_;
};

TEST_F(Instance, ALiveServerHoldsTheNameWithCodeFiveAndALeftoverFileIsTakenOver) {
    {
        PipeInstance first = make(allow(kiosk_sid));
        auto second = PipeInstance::create(name, allow(kiosk_sid), sim());
        ASSERT_FALSE(second);
        EXPECT_EQ(windows_code(second.error()), 5u);
        EXPECT_EQ(second.error().text(), "Access is denied. (os error 5)");
    }
    // The end of the block destroyed the first instance, and its socket file went with it.
    EXPECT_FALSE(fs::exists(socket_file()));

    {
        // Bound, never listening, then closed: the file outlives its socket, as after a killed
        // server. Nobody answers behind it, so the next create may take the name.
        Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socket_file().string();
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(fs::exists(socket_file()));
    PipeInstance taken_over = make(allow(kiosk_sid));
    // Connecting to a Unix socket needs write permission on its file. The file is therefore open
    // to all accounts, and the access list is applied to a client once it has connected.
    EXPECT_EQ(fs::status(socket_file()).permissions() & fs::perms::all, fs::perms(0666));
}

TEST_F(Instance, AnAdmittedClientIsServedWithItsPidAndDeadlinesEndWaits) {
    PipeInstance instance = make(allow(kiosk_sid));
    Fd c = client();
    PipeConnection conn = taken(instance.connect());
    EXPECT_EQ(conn.client_pid(), static_cast<std::uint32_t>(::getpid()));

    char buf[16];
    // Nothing has been written yet, so this read waits out its 20 ms. Running out of time does not
    // end the connection: the next read uses it again.
    auto silent = conn.read(buf, std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text(), "기한 안에 오지 않았다");
    EXPECT_TRUE(silent.error().find_kind<PipeTimedOut>());

    ASSERT_EQ(::write(c.get(), "ab", 2), 2);
    // std::nullopt sets no deadline. The read returns the two bytes that are there and does not
    // wait to fill the buffer.
    auto got = conn.read(buf, std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, PipeIo(std::size_t{2}));
    const std::string answer = "answer\n";
    auto wrote = conn.write(answer, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, PipeIo(answer.size()));
    char back[16] = {};
    ASSERT_EQ(::read(c.get(), back, sizeof back), static_cast<ssize_t>(answer.size()));

    // A client that reads nothing fills the buffers; the write then waits out its deadline.
    std::string block(1 << 16, 'x');
    // The zero only gets the loop started. A byte count keeps it going, and the deadline error
    // that comes once the buffers are full ends it.
    Result<PipeIo> last = PipeIo(std::size_t{0});
    while (last && std::holds_alternative<std::size_t>(*last))
        last = conn.write(block, std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().find_kind<PipeTimedOut>());

    c.reset();
    // The client closes with data still unread, which Linux reports to the other end as a reset.
    // That counts as PeerClosed too, and PeerClosed is a value, not an error.
    EXPECT_EQ(*conn.read(buf, std::nullopt), PipeIo(PeerClosed{}));
    EXPECT_EQ(*conn.write(answer, std::nullopt), PipeIo(PeerClosed{}));
}

TEST_F(Instance, AClientOfAnotherAccountIsClosedUnreadAndTheNextIsTaken) {
    PipeInstance instance = make(allow(kiosk_sid));
    // connect() needs a thread of its own: it has to turn the child away while this one waits for
    // the child to exit.
    auto next = std::async(std::launch::async, [&] { return instance.connect(); });

    // A child running as nobody: S-1-22-1-65534, not on the list. Only system calls there.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_file().string();
    std::copy(path.begin(), path.end(), addr.sun_path);
    // The address is ready before the fork because another thread is running. Its locks may be
    // held at that moment and would stay held in the child, so anything that allocates there could
    // hang.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        // The server may have closed it already.
        (void)::send(s, "{}\n", 3, MSG_NOSIGNAL);
        char c;
        // An end of file or a reset both mean the server closed the connection; a reset comes when
        // the bytes sent were left unread. The exit codes 10, 11 and 13 tell the parent which step
        // failed.
        const ssize_t n = ::read(s, &c, 1);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    Fd c = client();
    // The same connect() call that refused the child hands out this client.
    PipeConnection conn = taken(next.get());
    EXPECT_EQ(conn.client_pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST_F(Instance, TheAccountsTableNamesTheClientsSid) {
    // This process runs as uid 0; the table makes it the kiosk account.
    write_accounts(R"([{"domain":"KIOSK-PC","user":"kiosk","sid":")" + kiosk_sid + R"(","uid":0,"env":{}}])");
    EXPECT_EQ(account_sid_of_uid(sim(), 0).value(), kiosk_sid);
    EXPECT_EQ(account_sid_of_uid(sim(), 1000).value(), "S-1-22-1-1000");
    {
        // The list has no SY entry, so a process of uid 0 gets in only because the table gives it
        // the kiosk's SID.
        PipeInstance instance = make(security_descriptor_from_sddl("D:P(A;;GRGW;;;" + kiosk_sid + ")").value());
        Fd c = client();
        PipeConnection conn = taken(instance.connect());
    }
    {
        // The reverse: only the system account is listed, and uid 0 is refused because the table
        // names it the kiosk.
        PipeInstance instance = make(security_descriptor_from_sddl("D:P(A;;GA;;;SY)").value());
        auto next = std::async(std::launch::async, [&] { return instance.connect(); });
        Fd refused = client();
        char c;
        // Blocks until the server has closed the connection, so the refusal is over before the
        // shutdown below.
        EXPECT_LE(::read(refused.get(), &c, 1), 0);
        // After a refusal connect() waits for the next client, and none comes. The shutdown makes
        // it return an error; otherwise next.get() would wait forever.
        instance.shut_down();
        auto r = next.get();
        EXPECT_FALSE(r);
    }
    // A table that cannot be parsed is an error and does not count as absent. With the file gone,
    // uid 0 is the system account again.
    write_accounts("{");
    EXPECT_FALSE(account_sid_of_uid(sim(), 0));
    fs::remove(dir_ / "sim" / "accounts.json");
    EXPECT_EQ(account_sid_of_uid(sim(), 0).value(), "S-1-5-18");
}

}  // namespace
}  // namespace hv::platform
