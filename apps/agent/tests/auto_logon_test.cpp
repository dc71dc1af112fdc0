// `auto-logon` on a sim PC with a real client on the one-time pipe: the refusals, the logon
// test, and where the password ends up.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "admin_pc.hpp"
#include "hv/testing/log_capture.hpp"

namespace hv::agent::admin_test {
namespace {

// 32 lower-case hex digits, the form the command takes. The refusal cases spoil it by case or by
// length.
const std::string pipe_id = "0123456789abcdef0123456789abcdef";
// The plain form, as accounts.json holds it. Over the pipe it travels as UTF-16LE, 16 bytes for
// these 8 characters.
const std::string password_text = "Kiosk!pw";
const std::string winlogon = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\";

// The install script's side: connects once the pipe is there, sends, closes; `saw_close` tells
// whether the server closed the connection without reading.
class Script {
public:
    // The thread is started in the body and not in the initializer list: `thread_` is the first
    // member, and the thread uses the flags declared after it.
    Script(const fs::path& socket, std::string bytes) {
        thread_ = std::thread([this, socket, bytes = std::move(bytes)] {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
            // 2000 tries 5 ms apart last about 10 seconds, longer than the 5 second limit the
            // command gets by default, so the client doesn't give up first.
            for (int attempt = 0; attempt < 2000 && !stop_; ++attempt) {
                // Each try takes a new socket, since the state of a socket after a failed connect
                // is unspecified.
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                    connected_ = true;
                    for (std::size_t sent = 0; sent < bytes.size();) {
                        // MSG_NOSIGNAL turns a connection closed by the server into an error
                        // return; without it SIGPIPE would end the whole test program. The loop
                        // goes on after a partial send.
                        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    ::shutdown(fd, SHUT_WR);
                    // With the write side shut the reader sees the end of the password. The recv
                    // then blocks until the server closes its end or sends something, so this end
                    // stays open while the server is still busy.
                    char c;
                    saw_close_ = ::recv(fd, &c, 1, 0) <= 0;
                    ::close(fd);
                    return;
                }
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // A std::thread destroyed while joinable ends the program, so the join also has to happen when
    // a test leaves early.
    ~Script() { join(); }
    // Gives up connecting once the command has ended.
    void join() {
        // The flag is looked at between tries. A client that is already connected finishes its
        // exchange before the join returns.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // A plain bool written by the thread: read it after join(), which orders the write before the
    // read.
    bool connected() const { return connected_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool connected_ = false;
    bool saw_close_ = false;
};

// Adds the account table that the logon test is checked against. The password goes into the JSON
// as it is, so it must not hold a quote, a backslash or anything else that needs escaping.
struct LogonPc : AdminPc {
    LogonPc(std::uint32_t kiosk_uid = 0, std::string password = password_text) {
        put_file(sim.root / "accounts.json", R"([{"domain":"PC1","user":"kiosk","sid":")" + sid + R"(","uid":)" +
                                                 std::to_string(kiosk_uid) + R"(,"password":")" + password + R"("}])");
    }
    fs::path socket(const std::string& id = pipe_id) const { return pipes / ("halvora-kiosk-logon-" + id); }
};

struct Ran {
    int code = -1;
    std::string out;
    std::string error;
    bool connected = false;  // the script reached a pipe
};

// nullopt for `sent` means that no client comes at all. An empty string is a client that connects
// and closes without a byte, which is how a blank password arrives.
Ran run(const LogonPc& pc, const std::string& id, std::optional<std::string> sent,
        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<Script> script;
    // The client has to be running before the command, which blocks this thread while it waits on
    // the pipe.
    if (sent) script.emplace(pc.socket(id), *sent);
    auto seams = pc.seams();
    seams.logon_limit = limit;
    std::ostringstream out;
    auto r = run_auto_logon(pc.root, AutoLogonCommand{id, "kiosk", "PC1"}, out, seams);
    // A command that fails has no exit code of its own here; it is given 1 along with the whole
    // error text.
    Ran ran = r ? Ran{*r, out.str(), {}} : Ran{1, out.str(), r.error().text()};
    if (script) {
        // Joined first, both to stop a client that never found a pipe and to make its flag
        // readable.
        script->join();
        ran.connected = script->connected();
    }
    return ran;
}

// Each case expects code 1, no output, the state file unchanged, no backup, no secret and no
// socket left. The sizes go around the limit: 513 bytes are too long, 512 pass the pipe, and 3
// bytes can't be whole UTF-16 units.
TEST(AutoLogon, RefusalsLeaveNothingBehind) {
    // Stands before the errors of the receiving step. The wrong-password cases lack it, which
    // shows that they got as far as the logon test.
    const std::string received = "자동 로그인 암호를 받지 못했습니다: ";
    struct Case {
        std::string name;
        std::string id;
        std::optional<std::string> sent;
        std::string error;
        std::uint32_t kiosk_uid = 0;
        std::chrono::milliseconds limit = std::chrono::seconds(5);
    } cases[] = {
        {"upper-case id", "0123456789ABCDEF0123456789abcdef", utf16le(u"Kiosk!pw"),
         received + "파이프 이름이 32자리 16진수가 아니다: 0123456789ABCDEF0123456789abcdef"},
        {"31 digits", pipe_id.substr(1), utf16le(u"Kiosk!pw"),
         received + "파이프 이름이 32자리 16진수가 아니다: " + pipe_id.substr(1)},
        {"513 bytes", pipe_id, std::string(513, 'a'), received + "암호가 너무 길다"},
        {"3 bytes", pipe_id, std::string("abc"), received + "받은 암호가 UTF-16 글이 아니다"},
        {"a NUL unit inside", pipe_id, utf16le(u"ab") + std::string(2, '\0'),
         received + "받은 암호가 UTF-16 글이 아니다"},
        {"nobody within the limit", pipe_id, std::nullopt,
         received + "설치 스크립트가 암호를 보내지 않았다: 기한 안에 오지 않았다", 0, std::chrono::milliseconds(200)},
        // 512 bytes are taken: the logon test is what refuses them.
        {"512 bytes", pipe_id, std::string(512, 'a'), "PC1\\kiosk 의 암호가 맞지 않습니다"},
        {"a wrong password", pipe_id, utf16le(u"Kiosk!pW"), "PC1\\kiosk 의 암호가 맞지 않습니다"},
        // The kiosk account is another uid than this test's: the client is closed unread.
        {"a client of another account", pipe_id, utf16le(u"Kiosk!pw"),
         received + "설치 스크립트가 암호를 보내지 않았다: 기한 안에 오지 않았다", 4242,
         std::chrono::milliseconds(500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new PC for each case, so nothing a former case left can hide or cause a failure.
        LogonPc pc(c.kiosk_uid);
        // A valid state with nothing recorded. It is compared as text, so even a rewrite with the
        // same meaning but other spacing would show.
        const std::string recorded = R"({"user_sid":null,"originals":[],"reverts":[]})";
        put_file(pc.agent / "settings.json", recorded);
        const Ran r = run(pc, c.id, c.sent, c.limit);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(file_text(pc.agent / "settings.json"), recorded);
        EXPECT_FALSE(fs::exists(pc.agent / "settings.json.bak"));
        EXPECT_FALSE(fs::exists(pc.sim.root / "lsa.secret"));
        EXPECT_FALSE(fs::exists(pc.socket(c.id)));
        // A bad id is refused before any pipe exists.
        if (c.id != pipe_id) {
            EXPECT_FALSE(r.connected);
        }
        // The client does get a connection, yet the error is the one for nobody coming: a client
        // of the wrong account doesn't end the wait, the limit does.
        if (c.kiosk_uid != 0) {
            EXPECT_TRUE(r.connected);
        }
    }
}

TEST(AutoLogon, AKioskSidThatIsNoSidIsRefusedBeforeAnyPipe) {
    LogonPc pc;
    // The configuration still loads, since any string will do for the SID there; the refusal comes
    // from the receiving step, as the prefix of the error shows.
    pc.config(R"({"kiosk_user_sid":"S-1-5-x","launcher":"l","data_dir":"d","server":"s"})");
    const Ran r = run(pc, pipe_id, utf16le(u"Kiosk!pw"));
    EXPECT_EQ(r.error, "자동 로그인 암호를 받지 못했습니다: 계정의 SID 가 이상하다: S-1-5-x");
    EXPECT_FALSE(r.connected);
}

// Follows the password through one successful run: the lines printed, the originals recorded, the
// secret, and then a search of the log and of the whole temporary folder.
TEST(AutoLogon, SwitchesOnRecordsTheOriginalsInOrderAndKeepsThePasswordOnlyInTheSecret) {
    LogonPc pc;
    const std::string sent = utf16le(u"Kiosk!pw");
    // Has to exist before the command runs, or the lines it logs would be missed.
    hv::testing::LogCapture logs;
    const Ran r = run(pc, pipe_id, sent);
    // Compares the error before anything else, so a failed run prints its reason.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.code, 0);
    // Three registry values are printed with their old and new content. The password is changed as
    // well but gets no line.
    EXPECT_EQ(r.out, "  자동 로그인할 계정: (없음) -> kiosk  (" + winlogon +
                         "DefaultUserName)\n"
                         "  자동 로그인할 계정의 도메인(로컬 계정이면 컴퓨터 이름): (없음) -> PC1  (" +
                         winlogon +
                         "DefaultDomainName)\n"
                         "  켜지면 키오스크 계정으로 바로 로그인한다: (없음) -> 1  (" +
                         winlogon +
                         "AutoAdminLogon)\n"
                         "자동 로그인을 켰습니다: PC1\\kiosk\n");
    auto state = load_settings_state(pc.agent);
    ASSERT_TRUE(state);
    auto winlogon_value = [](const char* name) {
        return Target(RegistryTarget{Hive::machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", name});
    };
    // The order counts: the secret comes first and AutoAdminLogon last. nullopt says that the
    // value wasn't there before.
    EXPECT_EQ(state->originals, (std::vector<Original>{{LogonPasswordTarget{}, std::nullopt},
                                                       {winlogon_value("DefaultUserName"), std::nullopt},
                                                       {winlogon_value("DefaultDomainName"), std::nullopt},
                                                       {winlogon_value("AutoAdminLogon"), std::nullopt}}));
    EXPECT_EQ(pc.value(winlogon_value("AutoAdminLogon")), Value(StringValue{"1"}));
    // The secret holds the received bytes unchanged: UTF-16LE, without a terminator.
    EXPECT_EQ(file_text(pc.sim.root / "lsa.secret"), sent);

    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(password_text), std::string::npos) << line;
        // The UTF-16 form has a zero byte after each letter, so a search for the plain text would
        // not find it; both forms are looked for.
        EXPECT_EQ(line.find(sent), std::string::npos) << line;
    }
    for (const auto& [path, text] : tree(pc.dir.path())) {
        // The secret is the one file that may hold the bytes. accounts.json may hold the plain
        // form, since the fixture wrote it there, but not the UTF-16 one.
        if (path == (pc.sim.root / "lsa.secret").string()) continue;
        EXPECT_EQ(text.find(sent), std::string::npos) << path;
        if (path != (pc.sim.root / "accounts.json").string()) {
            EXPECT_EQ(text.find(password_text), std::string::npos) << path;
        }
    }

    // Again: the secret's original is there, so it is overwritten and nothing prints but the end.
    const Ran again = run(pc, pipe_id, sent);
    // The registry values already match, so there is no line for them.
    EXPECT_EQ(again.out, "자동 로그인을 켰습니다: PC1\\kiosk\n");
    auto after = load_settings_state(pc.agent);
    ASSERT_TRUE(after);
    // The second run must not record the values of the first as originals, or the state before the
    // first run would be lost.
    EXPECT_EQ(after->originals, state->originals);
}

// A blank password that the policy turns away still counts as the right one, so the first case
// switches on. The same code 1327 with a password that isn't blank is an error, as is another code
// such as 5.
TEST(AutoLogon, TheLogonTestByPolicyAndInjectedCodes) {
    struct Case {
        std::string name;
        std::string account_password;
        std::string sent;
        // Whether this is set decides if the policy value is created; the data written is a zero
        // DWORD, and the text is not read.
        std::optional<std::string> lsa_policy;  // LimitBlankPasswordUse
        std::optional<std::uint32_t> fault;
        std::string error;  // empty: switched on
    } cases[] = {
        {"blank password refused by policy", "", "", std::nullopt, std::nullopt, ""},
        {"blank password allowed", "", "", "0", std::nullopt, ""},
        {"restriction with a password", "pw", utf16le(u"pw"), std::nullopt, 1327,
         "PC1\\kiosk 로 로그인해 보지 못했다: Account restrictions are preventing this user from signing in. For "
         "example: blank passwords aren't allowed, sign-in times are limited, or a policy restriction has been "
         "enforced. (os error 1327)"},
        {"another failure", "pw", utf16le(u"pw"), std::nullopt, 5,
         "PC1\\kiosk 로 로그인해 보지 못했다: Access is denied. (os error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogonPc pc(0, c.account_password);
        if (c.lsa_policy) {
            const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Lsa";
            ASSERT_TRUE(pc.registry().create_key(pf::RegRoot::local_machine, key));
            ASSERT_TRUE(pc.registry().set_value(pf::RegRoot::local_machine, key, "LimitBlankPasswordUse",
                                                pf::RegData{pf::reg_dword, {0, 0, 0, 0}}));
        }
        if (c.fault)
            put_file(pc.sim.root / "faults.json",
                     R"([{"op":"logon","key":"PC1\\kiosk","code":)" + std::to_string(*c.fault) + "}]");
        // The empty `sent` of the blank cases still starts a client, unlike nullopt.
        const Ran r = run(pc, pipe_id, c.sent);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.code, c.error.empty() ? 0 : 1);
        if (c.error.empty()) {
            // The lines for the changed values come first, so the end of the output is what is
            // compared.
            EXPECT_TRUE(r.out.ends_with("자동 로그인을 켰습니다: PC1\\kiosk\n")) << r.out;
        }
    }
}

}  // namespace
}  // namespace hv::agent::admin_test
