// Commands relayed to kiosks, their audit details, and the export and import of a kiosk's
// approval between two servers, over real sockets against the real server.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "hv/crypto.hpp"
#include "hv/server/commands.hpp"
#include "hv/server/device.hpp"
#include "hv/testing/gate.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

// Set on the server by start and start_with_kiosks and given again by logged_in, so all three must
// use the same one.
constexpr const char* password = "correct horse battery";

// The parse result is dereferenced unchecked, so pass only literals that are known to parse, such
// as "1.0.0" or "2025.1".
proto::ReleaseVersion version(const char* v) { return *proto::release_version_from_str(v); }

// Takes the order as raw text, so that tests can pass malformed JSON or unusual spacing exactly as
// written.
proto::DeviceCommand move_with(std::string order) {
    return proto::DeviceCommand(proto::DeviceCommandMoveServer{proto::SignedMove{std::move(order), "00"}});
}

// Reads the audit rows of one action straight from the store, without going through an operator
// link. The `true` includes commands that only read, such as fetch_log, which an operator's
// listing leaves out unless asked. A failed read comes back as an empty list, the same as no rows.
std::vector<proto::AuditEntry> rows_of(ServerState& state, std::string_view action) {
    auto rows = state.store.read_audit(AuditQuery{std::nullopt, std::nullopt, std::string(action), true, 1000},
                                       std::numeric_limits<std::int64_t>::max() / 2);
    return rows ? *rows : std::vector<proto::AuditEntry>{};
}

// ---- names and details ----

TEST(CommandActionName, EveryCommandHasItsAuditName) {
    using namespace proto;
    struct Case {
        DeviceCommand command;
        std::string_view name;
    };
    // Media commands are named after the inner command and not as "media", and a media command
    // that is not known stays apart from a wholly unknown command: "media_unknown" against
    // "unknown". These names are stored in the audit rows and are what rows_of filters by, so
    // renaming one cuts off the rows already written under the old name.
    const Case cases[] = {
        {DeviceCommandReboot{}, "reboot"},
        {DeviceCommandFetchLog{}, "fetch_log"},
        {DeviceCommandRestartApp{}, "restart_app"},
        {DeviceCommandApplyRelease{version("1.0.0")}, "apply_release"},
        {DeviceCommandRollbackRelease{}, "rollback_release"},
        {DeviceCommandApplyLauncher{version("1.0.0")}, "apply_launcher"},
        {DeviceCommandApplyAgent{version("1.0.0")}, "apply_agent"},
        {DeviceCommandMedia{MediaCommand(MediaCommandStatus{})}, "media_status"},
        {DeviceCommandMedia{MediaCommand(MediaCommandPlayMusic{"jazz", std::nullopt})}, "play_music"},
        {DeviceCommandMedia{MediaCommand(MediaCommandStopMusic{})}, "stop_music"},
        {DeviceCommandMedia{MediaCommand(MediaCommandPlayVideo{"intro"})}, "play_video"},
        {DeviceCommandMedia{MediaCommand(MediaCommandStopVideo{})}, "stop_video"},
        {DeviceCommandMedia{MediaCommand(hv::json::Unknown{})}, "media_unknown"},
        {DeviceCommandMoveServer{SignedMove{"{}", "00"}}, "move_server"},
        {DeviceCommandSyncMedia{version("2025.1")}, "sync_media"},
        {hv::json::Unknown{}, "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(command_action_name(c.command), c.name);
}

TEST(CommandAuditDetail, OutcomesAndServerMoves) {
    using proto::ApiError;
    using proto::ErrorCode;
    const proto::DeviceCommand reboot(proto::DeviceCommandReboot{});
    // A command that succeeded is "done" with or without output; the output itself does not go
    // into the audit row.
    EXPECT_EQ(command_audit_detail(reboot, CommandOutcome(std::nullopt)), "done");
    EXPECT_EQ(command_audit_detail(reboot, CommandOutcome(std::string("out"))), "done");
    const std::string timeout = "기기가 30초 안에 답하지 않았습니다. 명령이 실행됐는지는 알 수 없습니다.";
    EXPECT_EQ(command_audit_detail(reboot, std::unexpected(ApiError{ErrorCode::Timeout, timeout})),
              "Timeout: " + timeout);
    struct Named {
        ErrorCode code;
        const char* name;
    };
    // An error becomes the name of its code, a colon and its message, so Offline with "m" reads
    // "Offline: m".
    for (auto [code, name] : {Named{ErrorCode::Unsupported, "Unsupported"}, Named{ErrorCode::NotFound, "NotFound"},
                              Named{ErrorCode::Offline, "Offline"}, Named{ErrorCode::DeviceFailed, "DeviceFailed"},
                              Named{ErrorCode::Internal, "Internal"}, Named{ErrorCode::Conflict, "Conflict"},
                              Named{ErrorCode::Unknown, "Unknown"}})
        EXPECT_EQ(command_audit_detail(reboot, std::unexpected(ApiError{code, "m"})), std::string(name) + ": m");

    // A move puts its destination in front of the outcome. The time is in milliseconds:
    // 1750000000000 is 1750000000 seconds after the epoch, printed as 2025-06-15T15:06:40Z. An
    // absent "releases" is shown as "-", and the expiry is not shown.
    const std::string order =
        R"({"kiosk":"KSK-1","device":"not checked here","server":"wss://new.example/","issued_at":1750000000000,)"
        R"("expires_at":1750003600000})";
    EXPECT_EQ(command_audit_detail(move_with(order), CommandOutcome(std::nullopt)),
              "to=wss://new.example/ releases=- issued_at=2025-06-15T15:06:40Z done");
    // Fields that are not known are skipped even when they are nested, and blanks after the
    // closing brace are allowed. The -5 lies five milliseconds before the epoch but is printed as
    // the epoch itself, not as the last second of 1969.
    const std::string with_releases =
        R"({"extra":[1,{"x":null}],"server":"wss://b/","releases":"https://r/","kiosk":"k","device":"d",)"
        R"("issued_at":-5,"expires_at":0}  )"
        "\n";
    EXPECT_EQ(command_audit_detail(move_with(with_releases), std::unexpected(ApiError{ErrorCode::Offline, "gone"})),
              "to=wss://b/ releases=https://r/ issued_at=1970-01-01T00:00:00Z Offline: gone");
    // An explicit null for "releases" counts the same as leaving it out.
    const std::string null_releases =
        R"({"kiosk":"k","device":"d","server":"s","releases":null,"issued_at":0,"expires_at":0})";
    EXPECT_EQ(command_audit_detail(move_with(null_releases), CommandOutcome(std::nullopt)),
              "to=s releases=- issued_at=1970-01-01T00:00:00Z done");

    // Orders that cannot be read in full: no JSON at all, a missing device, text after the object,
    // a fractional time, a repeated key, and 9223372036854775808, which is one more than a signed
    // 64-bit integer can hold. The row then says that the order could not be interpreted, but the
    // outcome is still appended, so the command is audited all the same.
    for (std::string bad :
         {std::string("not json"), std::string(R"({"kiosk":"k","server":"s","issued_at":0,"expires_at":0})"),
          order + " x", std::string(R"({"kiosk":"k","device":"d","server":"s","issued_at":1.5,"expires_at":0})"),
          std::string(R"({"kiosk":"k","kiosk":"k","device":"d","server":"s","issued_at":1,"expires_at":0})"),
          std::string(R"({"kiosk":"k","device":"d","server":"s","issued_at":9223372036854775808,"expires_at":0})")})
        EXPECT_EQ(command_audit_detail(move_with(bad), CommandOutcome(std::nullopt)), "(해석할 수 없는 명령) done")
            << bad;
}

TEST(ReadMoveOrder, NamesTheMissingOrRepeatedField) {
    auto missing = read_move_order(R"({"kiosk":"k","server":"s","issued_at":0,"expires_at":0})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("missing field `device`"), std::string::npos);
    // Both values are equal, and the order is still refused: a repeated key is an error in itself,
    // not just when the values disagree.
    auto twice =
        read_move_order(R"({"kiosk":"k","device":"d","device":"d","server":"s","issued_at":0,"expires_at":0})");
    ASSERT_FALSE(twice);
    // Searched for and not compared whole, so the error may carry more text around this part.
    EXPECT_NE(twice.error().text().find("duplicate field `device`"), std::string::npos);
}

TEST(OperatorErrorAnswers, SharedTexts) {
    auto code = proto::key_fingerprint(new_key());
    EXPECT_EQ(not_waiting_api_error(kid(1), code),
              (proto::ApiError{proto::ErrorCode::NotFound,
                               kid(1).str() + " (확인 코드 " + code.str() +
                                   ") 는 승인을 기다리고 있지 않습니다. 기기의 연결이 끊겼거나 이미 처리됐습니다."}));
    EXPECT_EQ(internal_api_error("x 서버 로그를 확인하세요."),
              (proto::ApiError{proto::ErrorCode::Internal, "x 서버 로그를 확인하세요."}));
}

// ---- over the link ----

class CommandLinkTest : public ::testing::Test {
protected:
    // The name becomes a folder of its own, so one test can run two servers side by side without
    // sharing a database. All servers of a test share the fixture's manual clock, which lets the
    // tests compare stored times exactly.
    std::unique_ptr<LinkServer> start(const std::string& name, OperatorSettings settings = {}) {
        settings.clock = &clock_;
        auto server = std::make_unique<LinkServer>(LinkServerOptions{dir_.path() / name / "control.db", {}, settings});
        // Throws because the ASSERT macros work only in functions that return void, and a test
        // could do nothing useful with a server that has no password.
        if (!set_operator_password(server->state().store, password)) throw std::runtime_error("set_password");
        return server;
    }
    // Returns a client that is already past the login. The client name given here is what later
    // shows up in the audit rows.
    static std::unique_ptr<OperatorClient> logged_in(LinkServer& server, std::string client = "hvk") {
        auto c = std::make_unique<OperatorClient>(server.endpoint());
        c->log_in(password, std::move(client));
        return c;
    }
    // Waits for the response before it returns. That suits commands the server answers by itself;
    // where a kiosk has to reply, the test plays the kiosk on the same thread and would block
    // here, so RelayTest splits this into relay and answer.
    static proto::RequestResult command(OperatorClient& c, const proto::KioskId& kiosk, proto::DeviceCommand cmd) {
        return c.request(proto::OperatorRequest(proto::OperatorRequestCommand{kiosk, std::move(cmd)}));
    }
    static proto::RequestResult import(OperatorClient& c, proto::ApprovedDevice device) {
        return c.request(proto::OperatorRequest(proto::OperatorRequestImportDevice{std::move(device)}));
    }
    static proto::RequestResult export_of(OperatorClient& c, const proto::KioskId& kiosk) {
        return c.request(proto::OperatorRequest(proto::OperatorRequestExportDevice{kiosk}));
    }

    // The fixture's members outlive the locals of a test body. A server held there is therefore
    // gone before its folder is removed and before the clock it points to is destroyed.
    TempDir dir_;
    ManualClock clock_;
};

TEST_F(CommandLinkTest, AnUnknownCommandIsUnsupportedBeforeAnyLookupAndAudited) {
    auto server = start("a");
    LogCapture logs;
    auto c = logged_in(*server);
    // Written as text, because a command that these types do not know cannot be built from them.
    // The kiosk was never approved either, so getting Unsupported and not NotFound shows that the
    // kind of command is judged before the kiosk is looked up.
    c->send_text(R"({"kind":"request","id":5,"request":{"op":"command","kiosk_id":")" + kid(9).str() +
                 R"(","command":{"do":"self_destruct","now":true}}})");
    auto down = c->read_down();
    ASSERT_TRUE(down);
    auto& response = std::get<proto::OperatorDownResponse>(*down);
    // The response carries the request's own id, 5, which is how a client matches the two.
    EXPECT_EQ(response.re, 5u);
    const std::string text = "이 서버가 모르는 명령입니다. 서버가 운영자 도구보다 오래된 버전일 수 있습니다.";
    EXPECT_EQ(err(response.result), (proto::ApiError{proto::ErrorCode::Unsupported, text}));
    auto rows = rows_of(server->state(), "unknown");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kiosk_id, kid(9).str());
    EXPECT_EQ(rows[0].detail, "Unsupported: " + text);
    EXPECT_EQ(rows[0].client, "hvk");
    // Exact equality works because the server runs on the manual clock, which stands still here.
    EXPECT_EQ(rows[0].at, clock_.now_ms());
    EXPECT_EQ(logs.matching("INFO hv_server::operator: 기기 명령 kiosk=" + kid(9).str() + " command=unknown").size(),
              1u);
}

TEST_F(CommandLinkTest, ACommandToAKioskNeverSeenIsNotFoundAndAudited) {
    auto server = start("a");
    auto c = logged_in(*server);
    const std::string text = kid(4).str() + " 라는 기기가 없습니다.";
    EXPECT_EQ(err(command(*c, kid(4), proto::DeviceCommandReboot{})),
              (proto::ApiError{proto::ErrorCode::NotFound, text}));
    // The row is written although no device with this ID is stored, so attempts on unknown kiosks
    // leave a trace too.
    auto rows = rows_of(server->state(), "reboot");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kiosk_id, kid(4).str());
    EXPECT_EQ(rows[0].detail, "NotFound: " + text);
}

TEST_F(CommandLinkTest, ACommandToAnApprovedKioskThatIsOfflineIsNotSentAndAudited) {
    auto server = start("a");
    auto c = logged_in(*server);
    // Importing is the short way to a kiosk that is approved but has never connected, which is
    // just the state this test needs.
    ASSERT_TRUE(is_done(import(*c, {kid(2), new_key(), proto::Channel::Prod})));
    const std::string text = kid(2).str() + " 는 지금 연결돼 있지 않습니다. 명령을 보내지 않았습니다.";
    EXPECT_EQ(err(command(*c, kid(2), proto::DeviceCommandFetchLog{50, proto::LogSource::App, {}, {}})),
              (proto::ApiError{proto::ErrorCode::Offline, text}));
    // A command that only reads is audited too, and the listing shows it only when asked.
    auto rows = rows_of(server->state(), "fetch_log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, "Offline: " + text);
    // The `false` leaves out commands that only read. The row is there all the same, as rows_of
    // has just shown by asking with `true`.
    auto listed = c->request(
        proto::OperatorRequest(proto::OperatorRequestAudit{std::nullopt, std::nullopt, std::nullopt, false, 100}));
    for (const auto& row : std::get<proto::OperatorResponseAudit>(*ok(listed)).entries)
        EXPECT_NE(row.action, "fetch_log");
}

TEST_F(CommandLinkTest, ExportedRecordImportsIntoAnotherServer) {
    // Two independent servers with separate databases; the record travels between them only
    // through the operator clients a and b.
    auto first = start("first");
    auto second = start("second");
    auto a = logged_in(*first);
    auto b = logged_in(*second);
    const proto::ApprovedDevice record{kid(7), new_key(), proto::Channel::Dev};
    ASSERT_TRUE(is_done(import(*a, record)));

    EXPECT_EQ(err(export_of(*a, kid(8))),
              (proto::ApiError{proto::ErrorCode::NotFound, kid(8).str() + " 라는 기기가 없습니다."}));
    auto exported = export_of(*a, kid(7));
    ASSERT_TRUE(ok(exported));
    auto& device = std::get<proto::ApprovedDevice>(*ok(exported));
    EXPECT_EQ(device, record);

    LogCapture logs;
    EXPECT_TRUE(is_done(import(*b, device)));
    // The same record a second time is no error: the first import is logged as Added and the
    // second as Kept. Both are answered as done and both leave an audit row, so an import can be
    // repeated without harm.
    EXPECT_TRUE(is_done(import(*b, device)));
    auto code = proto::key_fingerprint(record.public_key).str();
    // Shared start of both log lines, up to "imported="; the searches below add the outcome and
    // the remote address.
    const std::string line = "INFO hv_server::operator: 다른 서버의 기기를 들였다 kiosk=" + kid(7).str() +
                             " code=" + code + " channel=dev imported=";
    EXPECT_EQ(logs.matching(line + "Added remote=127.0.0.1").size(), 1u);
    EXPECT_EQ(logs.matching(line + "Kept remote=127.0.0.1").size(), 1u);
    auto rows = rows_of(second->state(), "import_device");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].detail, "dev");

    auto fleet = b->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    auto& snapshot = std::get<proto::FleetSnapshot>(*ok(fleet));
    ASSERT_EQ(snapshot.devices.size(), 1u);
    EXPECT_EQ(snapshot.devices[0].kiosk_id, kid(7));
    EXPECT_EQ(snapshot.devices[0].channel, proto::Channel::Dev);
    // The record holds just the ID, the key and the channel, so the importing server sets
    // first_seen from its own clock at the moment of the import.
    EXPECT_EQ(snapshot.devices[0].first_seen, clock_.now_ms());
    // Being approved is not being online: no kiosk has connected to this server.
    EXPECT_FALSE(snapshot.devices[0].online_since);
    // Export writes no audit row.
    EXPECT_TRUE(rows_of(first->state(), "export_device").empty());
}

TEST_F(CommandLinkTest, AnImportThatMeetsAnotherKeyIsAConflictAndKeepsTheStoredKey) {
    auto server = start("a");
    auto c = logged_in(*server);
    const proto::ApprovedDevice stored{kid(5), new_key(), proto::Channel::Prod};
    ASSERT_TRUE(is_done(import(*c, stored)));
    // The same ID with another key and another channel. A conflict must change neither, which is
    // why the key is read back through an export and the channel through the fleet.
    EXPECT_EQ(err(import(*c, {kid(5), new_key(), proto::Channel::Dev})),
              (proto::ApiError{proto::ErrorCode::Conflict,
                               kid(5).str() + " 는 이 서버에 다른 키로 승인돼 있습니다. 넣지 않았습니다. "
                                              "어느 쪽이 맞는 기기인지 확인하세요."}));
    auto exported = export_of(*c, kid(5));
    EXPECT_EQ(std::get<proto::ApprovedDevice>(*ok(exported)), stored);
    auto fleet = c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    EXPECT_EQ(std::get<proto::FleetSnapshot>(*ok(fleet)).devices.at(0).channel, proto::Channel::Prod);
}

TEST_F(CommandLinkTest, AnImportedKeyThatIsNoCurvePointIsRefusedAndNothingIsStored) {
    auto server = start("a");
    auto c = logged_in(*server);
    // The decoder takes it (33 bytes, first 0x02), but no point of P-256 has x = 1.
    std::array<std::uint8_t, 33> bytes{};
    bytes[0] = 0x02;
    bytes[32] = 0x01;
    const proto::ApprovedDevice device{kid(7), *proto::public_key_from_bytes(bytes), proto::Channel::Prod};
    // Started before the import, so that the check for the missing log line covers the whole
    // attempt.
    LogCapture logs;
    EXPECT_EQ(err(import(*c, device)),
              (proto::ApiError{proto::ErrorCode::Conflict,
                               kid(7).str() + " 의 공개키가 P-256 곡선 위의 점이 아닙니다. 넣지 않았습니다. "
                                              "내보낸 기록이 온전한지 확인하세요."}));
    // value() throws if the read itself fails, so this passes only when the store was read and had
    // no key for the kiosk.
    EXPECT_FALSE(server->state().store.approved_key(kid(7)).value());
    EXPECT_TRUE(rows_of(server->state(), "import_device").empty());
    EXPECT_TRUE(logs.matching("다른 서버의 기기를 들였다").empty());
    auto fleet = c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    EXPECT_TRUE(std::get<proto::FleetSnapshot>(*ok(fleet)).devices.empty());
}

TEST_F(CommandLinkTest, StoreFailuresOfExportAndImportAreInternal) {
    auto server = start("a");
    auto c = logged_in(*server);
    ASSERT_TRUE(is_done(import(*c, {kid(6), new_key(), proto::Channel::Prod})));
    {
        // A second connection to the file that the running server has open. It is closed again at
        // the end of the block, so the requests below meet a missing table and not a lock held by
        // the test.
        SQLite::Database other((dir_.path() / "a" / "control.db").string(), SQLite::OPEN_READWRITE);
        other.exec("DROP TABLE devices");
    }
    LogCapture logs;
    // The operator gets a general text that points to the server log; the cause stands only there,
    // after "error=". Import behaves the same way with texts of its own.
    EXPECT_EQ(err(export_of(*c, kid(6))),
              (proto::ApiError{proto::ErrorCode::Internal, "기기 키를 읽지 못했습니다. 서버 로그를 확인하세요."}));
    EXPECT_EQ(
        logs.matching("ERROR hv_server::operator: 기기 키를 읽지 못했다 kiosk=" + kid(6).str() + " error=").size(), 1u);
    EXPECT_EQ(err(import(*c, {kid(1), new_key(), proto::Channel::Prod})),
              (proto::ApiError{proto::ErrorCode::Internal, "기기를 기록하지 못했습니다. 서버 로그를 확인하세요."}));
    EXPECT_EQ(
        logs.matching("ERROR hv_server::operator: 들인 기기를 DB 에 기록하지 못했다 kiosk=" + kid(1).str() + " error=")
            .size(),
        1u);
}

// ---- relayed to a kiosk ----

class RelayTest : public CommandLinkTest {
protected:
    // Unlike start, this also sets up the device link, so kiosks can connect. reply_wait is how
    // long a relayed command waits for the kiosk's answer, and loops is the number of event loops
    // that serve the links.
    std::unique_ptr<LinkServer> start_with_kiosks(const std::string& name,
                                                  std::chrono::milliseconds reply_wait = std::chrono::seconds(30),
                                                  std::size_t loops = 2) {
        OperatorSettings settings;
        settings.clock = &clock_;
        settings.reply_wait = reply_wait;
        auto server = std::make_unique<LinkServer>(
            LinkServerOptions{dir_.path() / name / "control.db", {}, settings, device_link(), loops});
        if (!set_operator_password(server->state().store, password)) throw std::runtime_error("set_password");
        return server;
    }
    // An approved kiosk, welcomed, with the first target push taken.
    std::unique_ptr<KioskClient> online(LinkServer& server, OperatorClient& op, KioskIdentity identity) {
        auto k = std::make_unique<KioskClient>(kio_, server.endpoint(), std::move(identity));
        // The identity must be new to this server: a kiosk that is already approved gets a welcome
        // here and not a pending answer, and the helper throws.
        if (!std::holds_alternative<proto::DeviceDownPending>(k->handshake())) throw std::runtime_error("not pending");
        hv::testing::approve_waiting(*k, op);
        // Takes the target that follows the approval, so the next message a test reads from this
        // kiosk is the command it relays.
        k->next_as<proto::DeviceDownTarget>();
        return k;
    }
    std::unique_ptr<KioskClient> online(LinkServer& server, OperatorClient& op) {
        return online(server, op, KioskIdentity());
    }
    // Sends the command and lets the kiosk take it; its command ID.
    static std::uint64_t relay(OperatorClient& op, KioskClient& k, proto::DeviceCommand cmd) {
        // Sends without waiting for the response, which cannot come before the kiosk has replied.
        // The test picks it up with answer once it has played the kiosk's part.
        op.send_request(proto::OperatorRequest(proto::OperatorRequestCommand{k.id(), cmd}));
        auto sent = k.next_as<proto::DeviceDownCommand>();
        EXPECT_EQ(sent.command, cmd);
        return sent.id;
    }
    // Reads the next message on the link without comparing request ids, so each operator client
    // should have only one request open at a time.
    static proto::RequestResult answer(OperatorClient& op) {
        auto down = op.read_down();
        if (!down) throw std::runtime_error("the link ended without a response");
        return std::get<proto::OperatorDownResponse>(*down).result;
    }

    // Drives the kiosk clients on the test's side, apart from the server's own loops. As a member
    // it outlives the clients that tests hold as locals.
    boost::asio::io_context kio_;
};

TEST_F(RelayTest, ADoneReplyIsAnsweredWithItsOutputAndAudited) {
    auto server = start_with_kiosks("a");
    auto op = logged_in(*server);
    auto k = online(*server, *op);
    LogCapture logs;
    auto id = relay(*op, *k, proto::DeviceCommandFetchLog{20, proto::LogSource::Launcher, {}, {}});
    // The first command sent to this kiosk has ID 1.
    EXPECT_EQ(id, 1u);
    k->send_result(id, proto::CommandReplyDone{"line 1\nline 2"});
    auto result = answer(*op);
    // The output reaches the operator unchanged, line break included, while the audit row below
    // says just "done".
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*ok(result)).output, "line 1\nline 2");
    auto rows = rows_of(server->state(), "fetch_log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, "done");
    EXPECT_EQ(rows[0].kiosk_id, k->id().str());
    EXPECT_EQ(logs.matching("INFO hv_server::operator: 기기 명령 kiosk=" + k->id().str() +
                            " command=fetch_log detail=done remote=127.0.0.1")
                  .size(),
              1u);

    // Done without output stays without.
    id = relay(*op, *k, proto::DeviceCommandRestartApp{});
    k->send_result(id, proto::CommandReplyDone{std::nullopt});
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*ok(answer(*op))).output, std::nullopt);
    // Every answered command must leave the table of awaited replies; an entry that stayed would
    // pile up for as long as the server runs.
    EXPECT_EQ(server->state().sessions.lock()->awaited_count(), 0u);
}

TEST_F(RelayTest, FailedUnsupportedAndUnknownRepliesAreDeviceFailed) {
    auto server = start_with_kiosks("a");
    auto op = logged_in(*server);
    auto k = online(*server, *op);

    auto id = relay(*op, *k, proto::DeviceCommandApplyRelease{version("1.3.0")});
    // The kiosk's own reason is passed on: it is appended to the server's text, and both together
    // go into the answer and the audit row.
    k->send_result(id, proto::CommandReplyFailed{"디스크가 가득 찼다"});
    const std::string failed = "기기가 명령을 해내지 못했습니다: 디스크가 가득 찼다";
    EXPECT_EQ(err(answer(*op)), (proto::ApiError{proto::ErrorCode::DeviceFailed, failed}));
    EXPECT_EQ(rows_of(server->state(), "apply_release").at(0).detail, "DeviceFailed: " + failed);

    id = relay(*op, *k, proto::DeviceCommandReboot{});
    k->send_result(id, proto::CommandReplyUnsupported{});
    EXPECT_EQ(err(answer(*op)),
              (proto::ApiError{proto::ErrorCode::DeviceFailed,
                               "기기의 런처가 이 명령을 모릅니다. 런처가 오래된 버전일 수 있습니다."}));

    id = relay(*op, *k, proto::DeviceCommandMedia{proto::MediaCommand(proto::MediaCommandStatus{})});
    // A reply status that the types do not know has to be sent as text. The doubled braces are
    // literal ones for fmt, so with an id of 3 the kiosk sends
    // {"kind":"command_result","id":3,"reply":{"status":"perhaps"}}. The operator still gets an
    // answer at once and does not wait for the timeout.
    k->send_text(fmt::format(R"({{"kind":"command_result","id":{},"reply":{{"status":"perhaps"}}}})", id));
    EXPECT_EQ(err(answer(*op)),
              (proto::ApiError{proto::ErrorCode::DeviceFailed,
                               "기기가 이 서버가 모르는 답을 보냈습니다. 서버가 런처보다 오래된 버전일 수 있습니다."}));
    EXPECT_EQ(rows_of(server->state(), "media_status").size(), 1u);
}

TEST_F(RelayTest, NoReplyWithinTheWaitIsATimeoutAndTheLateReplyIsDropped) {
    // 50 milliseconds in place of 30 seconds keeps the test short. The expected message still says
    // 30, because its text is fixed and does not follow this setting.
    auto server = start_with_kiosks("a", std::chrono::milliseconds(50));
    auto op = logged_in(*server);
    auto k = online(*server, *op);
    LogCapture logs;
    auto id = relay(*op, *k, proto::DeviceCommandReboot{});
    const std::string text = "기기가 30초 안에 답하지 않았습니다. 명령이 실행됐는지는 알 수 없습니다.";
    EXPECT_EQ(err(answer(*op)), (proto::ApiError{proto::ErrorCode::Timeout, text}));
    EXPECT_EQ(rows_of(server->state(), "reboot").at(0).detail, "Timeout: " + text);
    // The timeout takes the command out of the awaited ones, which is why the reply sent next
    // finds nobody waiting.
    EXPECT_EQ(server->state().sessions.lock()->awaited_count(), 0u);

    k->send_result(id, proto::CommandReplyDone{std::nullopt});
    // Nothing is sent back for a late reply, so the log line is the one sign that it arrived, and
    // it has to be waited for.
    logs.wait_for("기다리지 않는 명령의 답이 왔다. 버린다");
}

TEST_F(RelayTest, AKioskThatGoesAwayWhileACommandWaitsIsAnsweredAtOnce) {
    auto server = start_with_kiosks("a");
    auto op = logged_in(*server);
    auto k = online(*server, *op);
    // The returned ID is not needed, since this kiosk will never reply. Once relay returns, the
    // kiosk has taken the command, so the drop surely happens while the server is waiting.
    relay(*op, *k, proto::DeviceCommandReboot{});
    k->drop();
    // Well before the 30-second wait: the client's own read would give up first.
    const std::string text = "답을 받기 전에 기기의 연결이 끊겼습니다. 명령이 실행됐는지는 알 수 없습니다.";
    // The same code as for a kiosk that was offline from the start, but with another text: here
    // the command was sent and may have been carried out.
    EXPECT_EQ(err(answer(*op)), (proto::ApiError{proto::ErrorCode::Offline, text}));
    EXPECT_EQ(rows_of(server->state(), "reboot").at(0).detail, "Offline: " + text);
}

TEST_F(RelayTest, TwoOperatorsCommandOneKioskAndEachGetsItsOwnReply) {
    auto server = start_with_kiosks("a");
    auto first = logged_in(*server, "one");
    auto second = logged_in(*server, "two");
    auto k = online(*server, *first);
    auto id1 = relay(*first, *k, proto::DeviceCommandRestartApp{});
    auto id2 = relay(*second, *k, proto::DeviceCommandRestartApp{});
    EXPECT_NE(id1, id2);
    // The replies go back in the opposite order to the commands. If the server matched them by
    // arrival and not by ID, the first operator would get "second".
    k->send_result(id2, proto::CommandReplyDone{"second"});
    k->send_result(id1, proto::CommandReplyDone{"first"});
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*ok(answer(*first))).output, "first");
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*ok(answer(*second))).output, "second");
}

TEST_F(RelayTest, LinksOnTheSameLoopAreServedWhileACommandsAuditRowWaitsForItsCommit) {
    // One loop: every link of the server is served by the thread of the relaying request.
    auto server = start_with_kiosks("a", std::chrono::seconds(30), 1);
    auto op = logged_in(*server, "one");
    auto other = logged_in(*server, "two");
    auto k = online(*server, *op);

    // The next commit is held until the test lets it go.
    auto hold = std::make_shared<hv::testing::Gate>();
    // Locals are destroyed in reverse order, so when an ASSERT ends the test early, this opens the
    // gate before the server is torn down. Without it the held commit could block the server's
    // end.
    hv::testing::ReleaseAtExit let_go(hold);
    // Armed only now, after both logins and the approval, whose own commits would otherwise be the
    // ones caught. The next commit is then the one for the command's audit row.
    hold->arm();
    server->state().store.set_commit_hook([hold] { hold->pass(); });

    auto id = relay(*op, *k, proto::DeviceCommandRestartApp{});
    k->send_result(id, proto::CommandReplyDone{"restarted"});
    // The limit only keeps a broken server from hanging the test.
    ASSERT_TRUE(hold->wait_held());

    // While the audit row waits for the disk: another operator is answered, and the kiosk's
    // report is taken in.
    k->send_report(sample_report("7.7.7"));
    bool reported = false;
    // The report and the fleet requests travel on different links, so nothing orders them and the
    // test has to ask repeatedly: up to 200 times with 10 milliseconds between, about two seconds.
    // With the single loop blocked by the commit, the very first request would go unanswered.
    for (int i = 0; i < 200 && !reported; ++i) {
        auto fleet = other->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
        const auto& device = std::get<proto::FleetSnapshot>(*ok(fleet)).devices.at(0);
        ASSERT_TRUE(device.online_since);
        reported = device.report && device.report->value->launcher_version == "7.7.7";
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reported);
    // The gate is still closed, so the row must not be visible yet, and the first operator has had
    // no answer either.
    EXPECT_TRUE(rows_of(server->state(), "restart_app").empty());

    // The answer follows the committed row.
    hold->release();
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*ok(answer(*op))).output, "restarted");
    EXPECT_EQ(rows_of(server->state(), "restart_app").size(), 1u);
    // Takes the hook out again, so commits made while the server shuts down do not pass through
    // the gate.
    server->state().store.set_commit_hook({});
}

TEST_F(RelayTest, AReplyWhoseRowCannotBeWrittenIsStillAnsweredAndTheFailureIsLoggedFirst) {
    auto server = start_with_kiosks("a");
    auto op = logged_in(*server);
    auto k = online(*server, *op);
    // A stored key the row's code cannot be taken from fails that row alone.
    SQLite::Database raw((dir_.path() / "a" / "control.db").string(), SQLite::OPEN_READWRITE);
    // exec returns the number of changed rows, so this makes sure that exactly this kiosk was hit.
    // A single byte is no valid key. The kiosk is already connected and its link goes on, so the
    // command still reaches it and only the audit row fails.
    ASSERT_EQ(raw.exec("UPDATE devices SET public_key = x'00' WHERE kiosk_id = '" + k->id().str() + "'"), 1);
    LogCapture logs;
    auto id = relay(*op, *k, proto::DeviceCommandRestartApp{});
    k->send_result(id, proto::CommandReplyDone{"restarted"});
    // The command has been carried out, so the operator must learn its result even though the
    // audit row could not be written.
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*ok(answer(*op))).output, "restarted");
    // Already there when the answer is read: not waited for.
    const auto failed = logs.matching("ERROR hv_server::operator: 기기 명령을 기록하지 못했다 kiosk=" + k->id().str());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("DB 에 형식이 틀린 기기 키가 있다"), std::string::npos);
    // The failed row is left out altogether; no partial entry stays behind.
    EXPECT_TRUE(rows_of(server->state(), "restart_app").empty());

    // The link goes on: the next relay is answered as before.
    id = relay(*op, *k, proto::DeviceCommandRestartApp{});
    k->send_result(id, proto::CommandReplyDone{std::nullopt});
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*ok(answer(*op))).output, std::nullopt);
}

TEST_F(RelayTest, AServerMoveReachesTheKioskAsSentAndIsAuditedWithItsDestination) {
    auto server = start_with_kiosks("a");
    auto op = logged_in(*server);
    auto k = online(*server, *op);
    // The odd blanks and the line break are deliberate: a server that decoded the order and wrote
    // it out anew would lose them, and the comparison with the text the kiosk received would fail.
    const std::string order = "{ \"server\" : \"wss://next.example/\", \"kiosk\":\"" + k->id().str() +
                              "\", \"device\":\"x\",\n \"issued_at\":1750000000000, \"expires_at\":1750003600000 }";
    // Sent by hand and not through relay, because the test needs the received command itself to
    // look at the order inside.
    op->send_request(proto::OperatorRequest(proto::OperatorRequestCommand{k->id(), move_with(order)}));
    auto sent = k->next_as<proto::DeviceDownCommand>();
    auto& move = std::get<proto::DeviceCommandMoveServer>(sent.command);
    EXPECT_EQ(move.order.order, order);
    k->send_result(sent.id, proto::CommandReplyDone{std::nullopt});
    EXPECT_TRUE(ok(answer(*op)));
    // The audit does read the order, in spite of its spacing, and shows the destination and the
    // time; 1750000000000 milliseconds come out as in the detail test above.
    EXPECT_EQ(rows_of(server->state(), "move_server").at(0).detail,
              "to=wss://next.example/ releases=- issued_at=2025-06-15T15:06:40Z done");
}

TEST_F(RelayTest, AKioskExportedFromOneServerIsWelcomedByTheOneThatImportedIt) {
    auto first = start_with_kiosks("first");
    auto second = start_with_kiosks("second");
    auto a = logged_in(*first);
    auto b = logged_in(*second);
    const auto id = proto::kiosk_id_generate();
    // The client takes its identity over by move, yet two clients must appear as the same kiosk.
    // Keeping the ID and the secret bytes lets the lambda below build an equal identity each time.
    const auto secret = crypto::P256SigningKey::generate().secret_bytes();
    auto identity = [&] { return KioskIdentity(id, *crypto::P256SigningKey::from_bytes(secret)); };
    auto k = online(*first, *a, identity());

    auto exported = export_of(*a, id);
    auto& record = std::get<proto::ApprovedDevice>(*ok(exported));
    EXPECT_EQ(record, (proto::ApprovedDevice{id, identity().public_key(), proto::Channel::Prod}));
    // Only the exported record passes to the second server; the kiosk itself has not spoken to it
    // yet.
    ASSERT_TRUE(is_done(import(*b, record)));

    KioskClient moved(kio_, second->endpoint(), identity());
    // Welcomed at once with no pending step and no operator, on the strength of the imported key
    // alone. The client k is still linked to the first server meanwhile.
    moved.welcome();
    // The target belongs to the server, not to the record. Nothing was set on the second one, so
    // the kiosk is sent an empty target.
    EXPECT_EQ(moved.next_as<proto::DeviceDownTarget>().target, ChannelTarget{});
    auto fleet = b->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    EXPECT_TRUE(std::get<proto::FleetSnapshot>(*ok(fleet)).devices.at(0).online_since);
}

}  // namespace
}  // namespace hv::server::testing
