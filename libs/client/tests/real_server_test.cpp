// The operator client against the real server: in this process on a loopback port, and as the
// hv-server program after `set-password --stdin`, with scripted kiosks on the kiosk link.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hv/client/connection.hpp"
#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/client/session.hpp"
#include "hv/crypto/test_pki.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/run.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/testing/tls_front.hpp"
#include "sealed_file.hpp"

namespace {

using hv::client::testing::unsealed_text;

namespace fs = std::filesystem;
namespace proto = hv::proto;
using namespace hv::client;
using hv::testing::run_until;
using hv::testing::Started;

constexpr const char* password = "correct horse battery";
constexpr const char* label = "hvk 0.1.0 (proto v1)";
const ClientOptions defaults{};

class RealServer : public ::testing::Test {
protected:
    // XDG_DATA_HOME is pointed at the test's own directory, and the last argument of setenv makes
    // it replace an inherited value. The password has to be in place before the first login; when
    // setting it fails, the fatal assertion ends SetUp and GoogleTest skips the test body.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        ASSERT_TRUE(server.set_operator_password(password));
    }
    // Tickets are kept under this text, so checks that look up or remove an entry must pass the
    // same string the login used.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()); }
    fs::path store() const { return dir.path() / "operator" / "sessions"; }

    template <class T>
    T finish(boost::asio::awaitable<T> task) {
        // The task shares one loop with the scripted kiosks. A task that waits for something the
        // test does later must not go through here, as the call would never see it end; such tasks
        // are held as a Started and waited for after that step. The value is moved out because
        // `started` dies with this call.
        Started<T> started(io, std::move(task));
        run_until(io, [&] { return started.done(); });
        return std::move(started.value());
    }

    // Members are destroyed in reverse order: the loop first, then the server, and the directory
    // last, so it outlasts both.
    hv::testing::TempDir dir;
    hv::testing::TestServer server;
    boost::asio::io_context io;
};

TEST_F(RealServer, APasswordLoginStoresTheTicketAndTheTicketLogsInAfterwards) {
    auto c = finish(login_with_password(url(), label, password, store(), defaults));
    ASSERT_TRUE(c) << c.error().text();

    // Masking with 0777 drops the file type bits, and 0600 leaves reading and writing to the owner
    // alone. No sessions.tmp may remain beside the store once the login has returned.
    struct stat st {};
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "operator" / "sessions.tmp"));
    const std::string text = unsealed_text(store());
    // {"ws://127.0.0.1:P":{"token":"<64 hex>","expires_at":N}}
    const std::string head = R"({"ws://127.0.0.1:)" + std::to_string(server.port()) + R"(":{"token":")";
    const std::string middle = R"(","expires_at":)";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with("}}")) << text;
    // The token is cut out at a fixed width. If it were longer or shorter than 64 characters, the
    // text after it would not equal `middle` and the comparison below would fail.
    const std::string token = text.substr(head.size(), 64);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    ASSERT_EQ(text.substr(head.size() + 64, middle.size()), middle) << text;
    // What is left is the number and two closing braces: `1700000000000}}` has 15 characters, and
    // dropping 2 leaves the 13 digits to parse. The expiry is an absolute time in milliseconds,
    // like now_ms().
    const std::string expiry = text.substr(head.size() + 64 + middle.size());
    EXPECT_GT(std::stoll(expiry.substr(0, expiry.size() - 2)), hv::now_ms());

    // Trailing slashes must not lead to another entry: the ticket was stored under the address
    // without them and has to be found again. The fleet request then shows that the link opened by
    // ticket serves requests.
    auto again = finish(connect_with_ticket(url() + "///", label, store(), defaults));
    ASSERT_TRUE(again) << again.error().text();
    auto fleet = finish(request_fleet(*again));
    ASSERT_TRUE(fleet) << fleet.error().text();
    EXPECT_TRUE(fleet->devices.empty());
}

TEST_F(RealServer, AFleetOfTwoKiosksApprovedAndCommanded) {
    hv::testing::KioskClient first(io, server.endpoint());
    hv::testing::KioskClient second(io, server.endpoint());
    // Neither kiosk is approved yet, so each handshake ends in Pending, and the fleet requested
    // below lists both as waiting instead of as devices.
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(first.handshake()));
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(second.handshake()));

    auto c = finish(login_with_password(url(), label, password, store(), defaults));
    ASSERT_TRUE(c) << c.error().text();
    auto waiting = finish(request_fleet(*c));
    ASSERT_TRUE(waiting) << waiting.error().text();
    EXPECT_EQ(waiting->pending.size(), 2u);

    for (auto* kiosk : {&first, &second}) {
        // An approval has two effects, a welcome to the kiosk and an answer to the operator. It is
        // started without waiting, so that the test can take the welcome first and then run the
        // loop until the answer is in.
        Started<hv::Status> approve(io, request_approve(*c, kiosk->id(), kiosk->identity().code()));
        kiosk->next_as<proto::DeviceDownWelcome>();
        run_until(io, [&] { return approve.done(); });
        ASSERT_TRUE(approve.value()) << approve.value().error().text();
    }
    auto fleet = finish(request_fleet(*c));
    ASSERT_TRUE(fleet) << fleet.error().text();
    ASSERT_EQ(fleet->devices.size(), 2u);
    EXPECT_TRUE(fleet->pending.empty());

    // send_command ends with the kiosk's reply, which this test sends further down. Waiting for it
    // here with finish() would stall, since nobody would answer the command.
    Started<hv::Result<std::optional<std::string>>> sent(io,
                                                         send_command(*c, first.id(), proto::DeviceCommandReboot{}));
    proto::DeviceDownCommand command;
    for (;;) {
        // Messages of other kinds may reach the kiosk before the command; they are taken and
        // dropped.
        auto down = first.next();
        if (auto* got = std::get_if<proto::DeviceDownCommand>(&down)) {
            command = *got;
            break;
        }
    }
    EXPECT_TRUE(std::holds_alternative<proto::DeviceCommandReboot>(command.command));
    // The reply carries the id of the received command, which ties it to the waiting send_command.
    // Its text becomes the operator's result.
    first.send_result(command.id, proto::CommandReplyDone{"rebooting"});
    run_until(io, [&] { return sent.done(); });
    ASSERT_TRUE(sent.value()) << sent.value().error().text();
    EXPECT_EQ(*sent.value(), "rebooting");

    // The first kiosk's id is paired with the second one's code, and after the approvals nobody is
    // waiting any more. The refusal arrives as an error value with the code NotFound.
    auto unknown = finish(request_approve(*c, first.id(), second.identity().code()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(refused_code(unknown.error()), proto::ErrorCode::NotFound) << unknown.error().text();
}

TEST_F(RealServer, ADeviceMovesToAnotherServerAndTheOperatorLogsOut) {
    hv::testing::KioskClient kiosk(io, server.endpoint());
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(kiosk.handshake()));
    auto c = finish(login_with_password(url(), label, password, store(), defaults));
    ASSERT_TRUE(c) << c.error().text();
    Started<hv::Status> approve(io, request_approve(*c, kiosk.id(), kiosk.identity().code()));
    kiosk.next_as<proto::DeviceDownWelcome>();
    run_until(io, [&] { return approve.done(); });
    ASSERT_TRUE(approve.value()) << approve.value().error().text();

    auto exported = finish(request_export_device(*c, kiosk.id()));
    ASSERT_TRUE(exported) << exported.error().text();
    EXPECT_EQ(exported->kiosk_id, kiosk.id());
    EXPECT_EQ(exported->public_key, kiosk.identity().public_key());

    // The second server has its own directory and password, but its ticket goes into the same
    // store. The two entries must stay apart by address, hence the size of 2 below.
    hv::testing::TempDir other_dir;
    hv::testing::ServerProgram other(HV_SERVER_BIN, other_dir.path(), "another horse battery");
    const std::string other_url = "ws://127.0.0.1:" + std::to_string(other.port());
    auto d = finish(login_with_password(other_url, label, "another horse battery", store(), defaults));
    ASSERT_TRUE(d) << d.error().text();
    auto imported = finish(request_import_device(*d, *exported));
    ASSERT_TRUE(imported) << imported.error().text();
    // Exporting again from the second server and comparing the whole values shows that the import
    // kept everything the first export held.
    auto again = finish(request_export_device(*d, kiosk.id()));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *exported);
    EXPECT_EQ(read_store(store()).size(), 2u);

    auto out = finish(request_done(*c, proto::OperatorRequestLogout{}));
    ASSERT_TRUE(out) << out.error().text();
    // The logout request ends the ticket at the server, while the stored copy is removed by this
    // separate call. With no entry left for the address, connecting by ticket has to report that a
    // login is needed.
    ASSERT_TRUE(remove_ticket(store(), url()));
    auto after = finish(connect_with_ticket(url(), label, store(), defaults));
    ASSERT_FALSE(after);
    EXPECT_TRUE(is_login_required(after.error()));
    // The other server's ticket still logs in.
    auto still = finish(connect_with_ticket(other_url, label, store(), defaults));
    EXPECT_TRUE(still) << still.error().text();
}

TEST_F(RealServer, ALoggedOutTicketIsRefusedAndRemoved) {
    auto c = finish(login_with_password(url(), label, password, store(), defaults));
    ASSERT_TRUE(c) << c.error().text();
    // Here the stored ticket stays in place after the logout, so the next connection presents it
    // and is refused. The client must report that a login is needed and also drop the dead entry.
    ASSERT_TRUE(finish(request_done(*c, proto::OperatorRequestLogout{})));
    auto refused = finish(connect_with_ticket(url(), label, store(), defaults));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_login_required(refused.error()));
    EXPECT_FALSE(read_store(store()).contains(url()));
}

TEST_F(RealServer, AWssLinkThroughATlsFrontWithATestCa) {
    hv::crypto::testing::TestCa ca{"hv test root"};
    hv::testing::TlsFront front(io, server.endpoint(),
                                hv::crypto::testing::server_context(ca.issue({.dns_names = {"localhost"}})));
    ClientOptions options;
    // The test CA is in no system store, so its root has to be handed to the client for the
    // certificate check to pass.
    options.extra_roots_pem = ca.cert_pem();
    // The host must be `localhost`, the one name in the certificate; the numeric loopback address
    // would not match it.
    const std::string address = "wss://localhost:" + std::to_string(front.port());
    auto c = finish(login_with_password(address, label, password, store(), options));
    ASSERT_TRUE(c) << c.error().text();
    auto fleet = finish(request_fleet(*c));
    EXPECT_TRUE(fleet) << fleet.error().text();
    // The ticket is filed under the wss address the operator used, not under the address of the
    // plain server behind the front.
    EXPECT_TRUE(load_ticket(store(), address).has_value());
}

}  // namespace
