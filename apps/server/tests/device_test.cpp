// The kiosk link against the real server over real sockets: the handshake and its refusals,
// the wait for an operator's decision, and the session loop with its pushes, reports, replies
// and silence limit. The link's time limits run on a clock the tests move by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/proto/report.hpp"
#include "hv/server/device.hpp"
#include "hv/server/last_seen.hpp"
#include "hv/server/server.hpp"
#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

using namespace std::chrono_literals;
using hv::log::Level;

// The line the kiosk link writes for one event.
std::string device_line(Level level, std::string_view message, std::initializer_list<hv::log::Field> fields = {}) {
    // The target name is fixed here, so a test gives level, text and fields. Lines are mostly
    // compared whole, which makes the order of the fields part of the expectation. Where an error
    // text follows, the tests append " error=" themselves and compare just the start.
    return hv::log::format_event(level, "hv_server::device", message, fields);
}

// Takes a literal that parses, such as "1.2.0" or "m-7", because the result is dereferenced at
// once.
proto::ReleaseVersion version(const char* text) { return *proto::release_version_from_str(text); }

// Both parts must be valid literals: name and URL are dereferenced as soon as they are parsed.
proto::IotApi iot_api(const char* name, const char* url) {
    return proto::IotApi{*proto::iot_api_name_from_str(name), *proto::iot_api_url_new(url)};
}

// Runs one real server per test and gives the test two independent clocks: timers decides when a
// link's limits run out, wall supplies the times that are stored and shown. Moving one leaves the
// other where it was, so a test can tell which of them a result came from. The helpers act on the
// server's state directly, in the place of the operators, while the kiosks talk to it over
// sockets.
class DeviceLinkFixture : public ::testing::Test {
protected:
    TestServer& server() {
        // The server is built on first use, and iot_apis is read at that moment. state(),
        // connect(), approve() and the other helpers all come through here, so a test has to fill
        // iot_apis before it calls any of them.
        if (!server_) {
            Links links = default_links();
            // wall is handed over by address and has to outlive the server; the order of the
            // fixture's members sees to that.
            links.device = device_link(DeviceSettings{.timers = timers, .clock = &wall});
            server_ = std::make_unique<TestServer>(ServerOptions{.iot_apis = iot_apis, .links = links});
        }
        return *server_;
    }
    ServerState& state() { return server().state(); }

    std::unique_ptr<KioskClient> connect(KioskIdentity identity = {}) {
        // Without an argument the kiosk gets a fresh ID and key, so two plain connect() calls are
        // two different kiosks. Pass an identity to come back as the same one. Connecting sends no
        // hello yet: the test or welcome() does that.
        return std::make_unique<KioskClient>(io, server().endpoint(), std::move(identity));
    }

    // Approved, connected, welcomed and past its first target.
    std::unique_ptr<KioskClient> welcomed(const KioskIdentity& identity) {
        // The approval has to be in place before the handshake, or the kiosk would be put on the
        // waiting list instead of being welcomed. Reading the first target here leaves the test
        // with just the messages it causes itself. A kiosk with an IoT API set would still have
        // that message unread.
        approve(identity);
        auto kiosk = connect(identity);
        kiosk->welcome();
        kiosk->next_as<proto::DeviceDownTarget>();
        return kiosk;
    }

    // As the operator's approve would leave it, and the fleet view as if built with it.
    void approve(const KioskIdentity& kiosk, proto::Channel channel = proto::Channel::Prod) {
        // An approval lives in two places, the store and the registry, and both need it. The
        // assertion returns from this helper when the store fails, so the registry is then left
        // unchanged. The channel goes to the registry alone.
        ASSERT_TRUE(
            state().store.approve_device(kiosk.id(), kiosk.public_key(), wall.now_ms(), Actor{"test", "127.0.0.1"}));
        state().registry.lock()->register_approved(kiosk.id(), kiosk.public_key(), channel, wall.now_ms());
    }

    // An operator's decision on a waiting kiosk.
    bool decide(const KioskIdentity& kiosk, PendingDecision decision) {
        // The registry stays locked across the store write and the decision, so no link can look
        // at the registry between the two. An approval is stored first and then announced to the
        // waiting link; a rejection writes nothing to the store.
        auto registry = state().registry.lock();
        if (decision == PendingDecision::Approved) {
            EXPECT_TRUE(state().store.approve_device(kiosk.id(), kiosk.public_key(), wall.now_ms(),
                                                     Actor{"test", "127.0.0.1"}));
        }
        // The code goes along with the kiosk ID, so the decision names the waiting key as well as
        // the ID. That matters when a kiosk ID turns up with another key.
        return registry->decide_pending(kiosk.id(), kiosk.code(), decision, wall.now_ms());
    }

    // The fleet as operators read it from their answer.
    proto::FleetSnapshot snapshot() {
        // The snapshot is encoded and decoded again, so the tests see what survives the wire
        // format and not the registry's own objects. The lock is a temporary that is released at
        // the end of this statement, before the encoding starts.
        auto snapshot = state().registry.lock()->build_fleet_snapshot(wall.now_ms());
        auto text = proto::encode_operator_down(
            proto::OperatorDown(proto::OperatorDownResponse{1, proto::OperatorResponse(std::move(snapshot))}));
        auto down = proto::decode_operator_down(text);
        EXPECT_TRUE(down) << down.error().text();
        auto& response = std::get<proto::OperatorDownResponse>(*down);
        return std::get<proto::FleetSnapshot>(std::get<proto::OperatorResponse>(response.result));
    }

    // Builds a new snapshot on each call, so a view shows one moment and has to be fetched again
    // after a change. A kiosk that merely waits for approval is not among the devices and gives
    // nullopt.
    std::optional<proto::DeviceView> view_of(const proto::KioskId& kiosk) {
        // Binding the loop's range to a member of the temporary keeps the whole snapshot alive
        // until the loop ends.
        for (auto& d : snapshot().devices)
            if (d.kiosk_id == kiosk) return d;
        return std::nullopt;
    }

    // Once the noted times are stored, as the writer's next round would store them.
    std::optional<std::int64_t> stored_last_seen(const proto::KioskId& kiosk) {
        // Last-seen times are noted in memory first. Without this flush the store could still hold
        // an older time, and the tests would depend on when the writer last ran.
        EXPECT_TRUE(state().last_seen.flush(state().store));
        auto rows = state().store.read_fleet_devices();
        EXPECT_TRUE(rows);
        for (auto& r : *rows)
            if (r.kiosk_id == kiosk) return r.last_seen;
        return std::nullopt;
    }

    // Relays a command as the operator link does.
    std::optional<SessionTable::SentCommand> send_command(const proto::KioskId& kiosk, proto::DeviceCommand command) {
        // The serial names the link that is online now, so the command goes to that link even when
        // an older one of the same kiosk is still open. An offline kiosk has no serial and gives
        // nullopt. The two locks are taken one after the other and are not held together.
        auto serial = state().registry.lock()->online_serial(kiosk);
        if (!serial) return std::nullopt;
        return state().sessions.lock()->send_command(kiosk, *serial, std::move(command));
    }

    // Reaches the kiosk's session through the session table, as the operator requests do.
    void push_target(const proto::KioskId& kiosk, ChannelTarget target) {
        // Goes straight to the session and leaves the registry's channel targets as they are, so a
        // later connection would not be told this target.
        state().sessions.lock()->push_target(kiosk, std::move(target));
    }

    // The kiosk link's log lines without those of the handshake's end that every test shares.
    std::vector<std::string> device_lines() const { return testing::device_lines(log); }

    LogCapture log;
    // Moves only when a test calls advance(). A limit of 90 seconds therefore takes no real time,
    // and a link that should stay open cannot run out on a slow machine.
    std::shared_ptr<ManualSteadyClock> timers = std::make_shared<ManualSteadyClock>();
    // Tests set this to a new value just before an event and then look for that value in the
    // stored or shown time. This tells them which event the time was taken from.
    ManualClock wall;
    std::vector<proto::IotApi> iot_apis;
    boost::asio::io_context io;

private:
    // Declared last and so destroyed first: the server is gone before the clocks and the log it
    // uses.
    std::unique_ptr<TestServer> server_;
};

// Sleepers are awaited by absolute time, so the expected moments are written as start plus the
// seconds advanced so far.
const auto start = ManualSteadyClock::start;

// ---------------------------------------------------------------------------------------------
// Handshake

class DeviceHandshakeTest : public DeviceLinkFixture {};

TEST_F(DeviceHandshakeTest, ChallengeIsSixtyFourLowerCaseHexDigitsNewForEveryConnection) {
    std::vector<std::string> nonces;
    for (int i = 0; i < 2; ++i) {
        auto kiosk = connect();
        kiosk->send_hello();
        auto text = kiosk->next_text();
        ASSERT_TRUE(text);
        const std::string head = R"({"kind":"challenge","nonce":")", tail = R"("})";
        // Comparing the raw text instead of a decoded message also fixes the order of the keys and
        // the absence of spaces. What is left between head and tail is the nonce.
        ASSERT_TRUE(text->starts_with(head) && text->ends_with(tail)) << *text;
        std::string nonce = text->substr(head.size(), text->size() - head.size() - tail.size());
        EXPECT_EQ(nonce.size(), 64u) << nonce;
        EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
        nonces.push_back(nonce);
    }
    EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(DeviceHandshakeTest, MajorVersionTwoIsRejectedAsIncompatible) {
    auto kiosk = connect();
    kiosk->send_hello({2, 0});
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownRejected>().reason, proto::RejectReason::IncompatibleProtocol);
    kiosk->wait_end();
    // Checked after the end of the link, when nothing more can arrive: the rejection was the
    // server's last message.
    EXPECT_EQ(kiosk->unread(), 0u);
    EXPECT_EQ(device_lines(),
              std::vector{device_line(Level::warn, "프로토콜이 맞지 않는 기기를 거절했다",
                                      {{"kiosk", kiosk->id().str()}, {"proto", proto::ProtoVersion{2, 0}}})});
}

TEST_F(DeviceHandshakeTest, AnyMinorVersionOfMajorOneIsChallenged) {
    auto kiosk = connect();
    // Only the major number decides here. A minor number as high as 65535 still gets the
    // challenge, so later minor versions are not shut out.
    kiosk->send_hello({1, 65535});
    kiosk->expect_challenge();
}

TEST_F(DeviceHandshakeTest, FirstMessageThatIsNotHelloEndsTheLinkUnanswered) {
    KioskIdentity someone;
    // The first three are well-formed messages a kiosk may send later in the link, so they fail
    // for their place and not for their form. The last two carry tags that name no known kind.
    const std::vector<std::string> firsts = {
        json::encode(
            proto::DeviceUp{proto::DeviceUpReport{1, std::make_shared<const proto::LauncherReport>(sample_report())}}),
        json::encode(proto::DeviceUp{proto::DeviceUpProof{proto::DeviceSignature{hv::Bytes(64, 1)}}}),
        json::encode(proto::DeviceUp{proto::DeviceUpCommandResult{1, proto::CommandReplyUnsupported{}}}),
        R"({"kind":"greeting","kiosk_id":"KSK-00000000"})",
        // Tags compare exactly: a capital H is another kind.
        R"({"kind":"Hello"})",
    };
    for (const auto& first : firsts) {
        SCOPED_TRACE(first);
        auto kiosk = connect();
        kiosk->send_text(first);
        kiosk->wait_end();
        EXPECT_EQ(kiosk->unread(), 0u);
    }
    // One equal line for each link, whatever it sent. The line has no kiosk field, since no hello
    // has named a kiosk yet.
    EXPECT_EQ(device_lines(),
              std::vector<std::string>(firsts.size(), device_line(Level::warn, "첫 메시지가 Hello 가 아니다. 끊는다")));
}

TEST_F(DeviceHandshakeTest, UndecodableHelloEndsTheLinkUnanswered) {
    KioskIdentity kiosk_key;
    // Everything except the ID and the key is valid, so each case below fails for the one part it
    // changes.
    auto hello_with = [&](std::string kiosk_id, std::string public_key) {
        return R"({"kind":"hello","proto":{"major":1,"minor":0},"kiosk_id":")" + kiosk_id +
               R"(","launcher_version":"0.1.0","public_key":")" + public_key + R"(","host":{"hostname":"h","os":"o"}})";
    };
    const std::string key = kiosk_key.public_key().to_hex();
    // The key is 33 bytes in hex, 66 digits. Dropping the first two digits leaves 32 bytes.
    // Putting "04" in their place restores the length, so that case fails on the prefix alone.
    const std::vector<std::string> hellos = {
        hello_with("KSK-0000000I", key),                  // I is no Crockford letter
        hello_with("kiosk-1", key),                       // no kiosk ID at all
        hello_with(kiosk_key.id().str(), key.substr(2)),  // 32 bytes
        hello_with(kiosk_key.id().str(), "04" + key.substr(2)),
        "hello",
        hello_with(kiosk_key.id().str(), key) + "x",  // trailing characters
    };
    for (const auto& hello : hellos) {
        SCOPED_TRACE(hello);
        auto kiosk = connect();
        kiosk->send_text(hello);
        kiosk->wait_end();
        EXPECT_EQ(kiosk->unread(), 0u);
    }
    auto lines = device_lines();
    ASSERT_EQ(lines.size(), hellos.size());
    // The error text differs from case to case, so just the part before it is compared.
    for (const auto& l : lines)
        EXPECT_TRUE(l.starts_with(device_line(Level::warn, "본인 확인 메시지를 해석하지 못했다. 끊는다") + " error="))
            << l;
}

TEST_F(DeviceHandshakeTest, AHugeKioskIdInAnUnprovenHelloCostsOneShortLogLine) {
    // Supplies a valid public key, which leaves the ID as the one thing wrong with this hello.
    KioskIdentity kiosk_key;
    // Large, yet below any limit on what an unproven peer may send.
    const std::string huge_id(60'000, 'K');
    auto kiosk = connect();
    kiosk->send_text(R"({"kind":"hello","proto":{"major":1,"minor":0},"kiosk_id":")" + huge_id +
                     R"(","launcher_version":"0.1.0","public_key":")" + kiosk_key.public_key().to_hex() +
                     R"(","host":{"hostname":"h","os":"o"}})");
    kiosk->wait_end();
    auto lines = device_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The ID shows its first 200 characters, then its whole length.
    const std::string shown = "키오스크 ID 형식이 아니다: \\\"" + std::string(200, 'K') + "\\\"…(60000 바이트)";
    // The error field is itself quoted in the log line, which is why the quotes around the ID
    // appear escaped in the expected text.
    EXPECT_TRUE(lines[0].starts_with(device_line(Level::warn, "본인 확인 메시지를 해석하지 못했다. 끊는다") +
                                     " error=\"" + shown))
        << lines[0].substr(0, 400);
    // The size counts bytes, and a Korean syllable takes three of them in UTF-8. The bound leaves
    // room for that text and the 200 shown characters, yet is far below the 60,000 characters
    // sent.
    EXPECT_LT(lines[0].size(), 500u);
}

TEST_F(DeviceHandshakeTest, WrongProofIsRejectedAsBadSignature) {
    struct Case {
        const char* name;
        // Gets the kiosk's own identity and the nonce it was sent, and returns the bytes to send
        // as its proof.
        std::function<hv::Bytes(const KioskIdentity&, const proto::ChallengeNonce&)> sign;
    };
    const std::vector<Case> cases = {
        {"another nonce",
         [](const KioskIdentity& k, const proto::ChallengeNonce& n) {
             auto other = n;
             // One flipped bit is enough: the signature is genuine, but for a nonce the server did
             // not send.
             other.bytes[0] ^= 1;
             return k.sign(other);
         }},
        {"another kiosk ID", [](const KioskIdentity& k,
                                const proto::ChallengeNonce& n) { return k.sign_for(n, proto::kiosk_id_generate()); }},
        {"63 bytes",
         [](const KioskIdentity& k, const proto::ChallengeNonce& n) {
             // The right signature cut by one byte, so the length alone makes it wrong.
             auto s = k.sign(n);
             s.pop_back();
             return s;
         }},
        {"65 bytes",
         [](const KioskIdentity& k, const proto::ChallengeNonce& n) {
             auto s = k.sign(n);
             // The right signature with a zero byte after it. A check that read the first 64 bytes
             // and ignored the rest would let this pass.
             s.push_back(0);
             return s;
         }},
        {"no bytes", [](const KioskIdentity&, const proto::ChallengeNonce&) { return hv::Bytes{}; }},
        {"another key", [](const KioskIdentity&, const proto::ChallengeNonce& n) { return KioskIdentity().sign(n); }},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case comes from a new, unknown kiosk, so its proof is checked against the key in
        // its own hello. The IDs differ, which is why the expected lines are collected in the
        // loop. Waiting for each link to end keeps them in the order of the cases.
        auto kiosk = connect();
        kiosk->send_hello();
        kiosk->send_signature(c.sign(kiosk->identity(), kiosk->expect_challenge()));
        EXPECT_EQ(kiosk->next_as<proto::DeviceDownRejected>().reason, proto::RejectReason::BadSignature);
        kiosk->wait_end();
        expected.push_back(
            device_line(Level::warn, "서명이 공개키와 맞지 않는 기기를 거절했다", {{"kiosk", kiosk->id().str()}}));
    }
    EXPECT_EQ(device_lines(), expected);
}

// An approved kiosk's proof is checked against the decoded point of its approved key: the
// same proofs fail there, and the right one is welcomed.
TEST_F(DeviceHandshakeTest, ProofOfAnApprovedKioskIsCheckedAsStrictly) {
    KioskIdentity identity;
    approve(identity);
    const std::vector<std::function<hv::Bytes(const proto::ChallengeNonce&)>> wrong = {
        [&](const proto::ChallengeNonce& n) {
            auto other = n;
            // The highest bit of the last byte. The test above flips the lowest bit of the first,
            // so between them both ends of the nonce are shown to count.
            other.bytes[31] ^= 0x80;
            return identity.sign(other);
        },
        [&](const proto::ChallengeNonce& n) { return identity.sign_for(n, proto::kiosk_id_generate()); },
        [](const proto::ChallengeNonce& n) { return KioskIdentity().sign(n); },
        [&](const proto::ChallengeNonce& n) {
            auto s = identity.sign(n);
            // The length stays right and the nonce is the one sent; a single changed bit inside
            // the signature has to be enough.
            s[10] ^= 1;
            return s;
        },
    };
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        SCOPED_TRACE(i);
        auto kiosk = connect(identity);
        kiosk->send_hello();
        kiosk->send_signature(wrong[i](kiosk->expect_challenge()));
        EXPECT_EQ(kiosk->next_as<proto::DeviceDownRejected>().reason, proto::RejectReason::BadSignature);
        kiosk->wait_end();
    }
    // Comes after the four refused proofs, so it also shows that failures under this kiosk's ID do
    // not cost it its approval.
    auto kiosk = connect(identity);
    kiosk->send_hello();
    kiosk->send_signature(identity.sign(kiosk->expect_challenge()));
    kiosk->next_as<proto::DeviceDownWelcome>();
}

TEST_F(DeviceHandshakeTest, ProofFromAnEarlierConnectionNeverPasses) {
    KioskIdentity identity;
    hv::Bytes earlier;
    {
        auto kiosk = connect(identity);
        kiosk->send_hello();
        // A correct proof for this connection's nonce. It is kept instead of sent, and the link is
        // dropped at the end of the block.
        earlier = identity.sign(kiosk->expect_challenge());
    }
    auto kiosk = connect(identity);
    kiosk->send_hello();
    // Read to get the message out of the way; its nonce is ignored on purpose. The next message is
    // then the answer to the old proof.
    kiosk->expect_challenge();
    kiosk->send_signature(earlier);
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownRejected>().reason, proto::RejectReason::BadSignature);
}

TEST_F(DeviceHandshakeTest, KeyThatIsNoCurvePointIsChallengedThenRefused) {
    auto kiosk = connect();
    // 0x02 and an x beyond the field: it passes the key rule but names no point.
    const std::string hello = R"({"kind":"hello","proto":{"major":1,"minor":0},"kiosk_id":")" + kiosk->id().str() +
                              R"(","launcher_version":"0.1.0","public_key":"02)" + std::string(64, 'f') +
                              R"(","host":{"hostname":"h","os":"o"}})";
    kiosk->send_text(hello);
    kiosk->expect_challenge();
    // 64 bytes is the right length, so the refusal does not come from the size. The key names no
    // point, so no bytes could be a matching signature.
    kiosk->send_signature(hv::Bytes(64, 7));
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownRejected>().reason, proto::RejectReason::BadSignature);
}

TEST_F(DeviceHandshakeTest, AnswerToTheChallengeThatIsNotProofEndsTheLink) {
    auto kiosk = connect();
    kiosk->send_hello();
    kiosk->expect_challenge();
    // A readable message of a known kind, but out of place: after the challenge just a proof is
    // accepted. The link ends without a rejection. The log line can name the kiosk now, because
    // the first hello was read.
    kiosk->send_hello();
    kiosk->wait_end();
    EXPECT_EQ(kiosk->unread(), 0u);
    EXPECT_EQ(device_lines(), std::vector{device_line(Level::warn, "Challenge 의 답이 Proof 가 아니다. 끊는다",
                                                      {{"kiosk", kiosk->id().str()}})});
}

TEST_F(DeviceHandshakeTest, TenSilentSecondsBeforeHelloEndTheLinkAndPingsDoNotExtendThem) {
    auto kiosk = connect();
    // Waits until the server sleeps towards this moment. If the clock moved before the limit was
    // set, the ten seconds would be counted from a later start and the link would outlive the
    // steps below.
    timers->wait_for_sleeper(start + 10s);
    timers->advance(9s);
    // Sent at nine seconds. If a ping extended the limit, the next second would not end the link.
    kiosk->ping();
    timers->advance(1s);
    kiosk->wait_end();
    EXPECT_EQ(kiosk->unread(), 0u);
    EXPECT_TRUE(device_lines().empty());
}

TEST_F(DeviceHandshakeTest, TenSilentSecondsAfterTheChallengeEndTheLink) {
    auto kiosk = connect();
    timers->wait_for_sleeper(start + 10s);
    // One second is spent before the hello so that the two limits fall on different moments: the
    // hello's on start + 10s, the proof's on start + 11s.
    timers->advance(1s);
    kiosk->send_hello();
    kiosk->expect_challenge();
    // The proof's read has a limit of its own, counted from the challenge.
    timers->wait_for_sleeper(start + 11s);
    // This reaches start + 10s, where the hello's limit would have run out. The link must still be
    // open here, and it ends one second later.
    timers->advance(9s);
    kiosk->ping();
    EXPECT_FALSE(kiosk->ended());
    timers->advance(1s);
    kiosk->wait_end();
    EXPECT_EQ(kiosk->unread(), 0u);
    EXPECT_TRUE(device_lines().empty());
}

TEST_F(DeviceHandshakeTest, BinaryMessagesAndPingsBetweenHelloAndProofAreDropped) {
    auto kiosk = connect();
    // Sent even before the hello, where a text message of the wrong kind would end the link. A
    // binary one is passed over and does not use up the step.
    kiosk->send_binary("\x01\x02");
    kiosk->send_hello();
    auto nonce = kiosk->expect_challenge();
    kiosk->send_binary("binary");
    kiosk->ping();
    kiosk->send_proof(nonce);
    // The first message after the challenge is the result of the proof, so none of the dropped
    // frames was answered.
    kiosk->next_as<proto::DeviceDownPending>();
}

// ---------------------------------------------------------------------------------------------
// Waiting for an operator's decision

class DeviceWaitingTest : public DeviceLinkFixture {};

TEST_F(DeviceWaitingTest, UnknownKioskIsPendingAndListedForOperators) {
    auto kiosk = connect();
    auto answer = kiosk->handshake();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(answer)) << json::encode(answer);
    EXPECT_EQ(device_lines(), std::vector{device_line(Level::info, "승인을 기다리는 기기",
                                                      {{"kiosk", kiosk->id().str()},
                                                       {"code", kiosk->identity().code()},
                                                       {"remote", "127.0.0.1"},
                                                       {"replaces_approved", false}})});
    auto snap = snapshot();
    EXPECT_TRUE(snap.devices.empty());
    ASSERT_EQ(snap.pending.size(), 1u);
    const auto& p = snap.pending[0];
    EXPECT_EQ(p.kiosk_id, kiosk->id());
    // The fingerprint shown to operators equals the code of the kiosk's own identity. It is also
    // what decide() hands back to pick this entry.
    EXPECT_EQ(p.fingerprint, kiosk->identity().code());
    // wall has not moved since the connection, so the time now is the time of arrival.
    EXPECT_EQ(p.since, wall.now_ms());
    EXPECT_EQ(p.remote_addr, "127.0.0.1");
    EXPECT_EQ(p.launcher_version, "0.1.0");
    EXPECT_EQ(p.host, (proto::HostInfo{"kiosk-host", "Windows 11 Pro 23H2"}));
    EXPECT_FALSE(p.replaces_approved);
}

TEST_F(DeviceWaitingTest, ApprovedKioskIdWithAnotherKeyWaitsAsReplacingTheApprovedOne) {
    KioskIdentity approved;
    approve(approved);
    // Keeps the kiosk ID and changes the key, as the checks against the approved ID below rely on.
    auto kiosk = connect(approved.with_new_key());
    auto answer = kiosk->handshake();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(answer)) << json::encode(answer);
    EXPECT_EQ(device_lines(), std::vector{device_line(Level::info, "승인을 기다리는 기기",
                                                      {{"kiosk", approved.id().str()},
                                                       {"code", kiosk->identity().code()},
                                                       {"remote", "127.0.0.1"},
                                                       {"replaces_approved", true}})});
    auto snap = snapshot();
    ASSERT_EQ(snap.pending.size(), 1u);
    EXPECT_TRUE(snap.pending[0].replaces_approved);
    EXPECT_EQ(snap.pending[0].fingerprint, kiosk->identity().code());
    ASSERT_EQ(snap.devices.size(), 1u);
    // The approved kiosk stays in the list but is not online: a waiting link under its ID does not
    // count as its own.
    EXPECT_FALSE(snap.devices[0].online_since);
    // The stored key stays the approved one until an operator decides.
    EXPECT_EQ(*state().store.approved_key(approved.id()), approved.public_key());
}

TEST_F(DeviceWaitingTest, FiftyFirstNewKioskIsBusyWhileOneOfTheFiftyMayComeBack) {
    // Each element has its own ID and key, so they take up max_waiting_devices separate entries
    // and fill the list.
    std::vector<KioskIdentity> identities(max_waiting_devices);
    std::vector<std::unique_ptr<KioskClient>> waiting;
    for (auto& identity : identities) {
        waiting.push_back(connect(identity));
        ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(waiting.back()->handshake()));
    }
    auto late = connect();
    EXPECT_EQ(std::get<proto::DeviceDownRejected>(late->handshake()).reason, proto::RejectReason::Busy);
    late->wait_end();
    EXPECT_EQ(
        log.matching("승인 대기 목록이 가득 차서"),
        std::vector{device_line(Level::warn, "승인 대기 목록이 가득 차서 돌려보냈다", {{"kiosk", late->id().str()}})});

    // The same kiosk ID and key again: it takes over its own entry, and the earlier link ends
    // without a word.
    auto again = connect(identities[7]);
    // A full list does not turn this kiosk away as it did the late one. Its entry changes hands,
    // so the number of entries stays at the limit, as checked below.
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(again->handshake()));
    waiting[7]->wait_end();
    EXPECT_EQ(waiting[7]->unread(), 0u);
    auto snap = snapshot();
    EXPECT_EQ(snap.pending.size(), max_waiting_devices);
    EXPECT_EQ(std::count_if(snap.pending.begin(), snap.pending.end(),
                            [&](const auto& p) { return p.kiosk_id == identities[7].id(); }),
              1);

    // The entry belongs to the new link: it is the one welcomed.
    ASSERT_TRUE(decide(identities[7], PendingDecision::Approved));
    again->next_as<proto::DeviceDownWelcome>();
}

TEST_F(DeviceWaitingTest, RejectionIsAnsweredDenied) {
    auto kiosk = connect();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(kiosk->handshake()));
    ASSERT_TRUE(decide(kiosk->identity(), PendingDecision::Rejected));
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownRejected>().reason, proto::RejectReason::Denied);
    kiosk->wait_end();
    // A rejected kiosk leaves the waiting list and does not join the devices.
    auto snap = snapshot();
    EXPECT_TRUE(snap.pending.empty());
    EXPECT_TRUE(snap.devices.empty());
}

TEST_F(DeviceWaitingTest, ApprovalIsAnsweredWelcomeWithTheLastSeenTimeStored) {
    auto kiosk = connect();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(kiosk->handshake()));
    // A report while waiting is not kept; the pong tells that the server has read it.
    kiosk->send_report(sample_report("9.9.9"));
    kiosk->ping();
    // Moved after the kiosk began to wait and before the decision, so the welcome must carry the
    // time of the approval and not that of the arrival.
    wall.set(1'760'000'000'000);
    ASSERT_TRUE(decide(kiosk->identity(), PendingDecision::Approved));
    auto welcome = kiosk->next_as<proto::DeviceDownWelcome>();
    EXPECT_EQ(welcome.server_time, 1'760'000'000'000);
    // No target was set for the channel, and the kiosk is still told so with an empty one directly
    // after the welcome.
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownTarget>().target, ChannelTarget{});
    EXPECT_EQ(stored_last_seen(kiosk->id()), welcome.server_time);
    auto view = view_of(kiosk->id());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->online_since, welcome.server_time);
    EXPECT_FALSE(view->report);
    EXPECT_TRUE(snapshot().pending.empty());
    EXPECT_EQ(
        log.matching("기기 접속"),
        std::vector{device_line(Level::info, "기기 접속", {{"kiosk", kiosk->id().str()}, {"launcher", "0.1.0"}})});
}

TEST_F(DeviceWaitingTest, WaitingKioskSilentForNinetySecondsIsDroppedQuietly) {
    auto kiosk = connect();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(kiosk->handshake()));
    // The two steps add up to 90 seconds, and reaching the limit exactly is enough to end the
    // link. The next test shows that gaps of 89 seconds are not.
    timers->advance(89s);
    timers->advance(1s);
    kiosk->wait_end();
    EXPECT_EQ(kiosk->unread(), 0u);
    EXPECT_EQ(device_lines().size(), 1u);  // only its arrival on the list
    // The entry goes with its link, so a kiosk that has left cannot be approved from the list.
    EXPECT_TRUE(snapshot().pending.empty());
}

TEST_F(DeviceWaitingTest, WaitingKioskThatPingsEvery89SecondsWaitsOn) {
    auto kiosk = connect();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(kiosk->handshake()));
    // Four rounds make 356 seconds, and the step after the loop brings it to 445. That is well
    // past 90 in total, while no single gap reaches it.
    for (int i = 0; i < 4; ++i) {
        timers->advance(89s);
        kiosk->ping();
    }
    // Any frame counts, a text one too.
    timers->advance(89s);
    // A waiting link drops text it cannot read instead of ending over it, unlike the handshake
    // before.
    kiosk->send_text("not even JSON");
    kiosk->ping();
    ASSERT_TRUE(decide(kiosk->identity(), PendingDecision::Approved));
    kiosk->next_as<proto::DeviceDownWelcome>();
}

// ---------------------------------------------------------------------------------------------
// The session after the welcome

class DeviceSessionTest : public DeviceLinkFixture {};

TEST_F(DeviceSessionTest, ApprovedKioskIsWelcomedThenToldItsTargetThenItsIotApiBeforeLaterCommands) {
    // The kiosk is assigned the second entry, so a server that simply sent the first one would be
    // noticed.
    iot_apis = {iot_api("main", "http://iot.example/api"), iot_api("spare", "http://spare.example")};
    KioskIdentity identity;
    approve(identity, proto::Channel::Dev);
    // Targets belong to a channel. The kiosk was approved on Dev, so it gets what is set there,
    // and both are in place before it connects.
    state().registry.lock()->set_channel_targets(proto::Channel::Dev, ChannelTarget{version("1.2.0"), version("m-7")});
    state().registry.lock()->set_device_iot_api(identity.id(), *proto::iot_api_name_from_str("spare"));

    auto kiosk = connect(identity);
    wall.set(1'760'000'000'000);
    EXPECT_EQ(kiosk->welcome().server_time, 1'760'000'000'000);
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownTarget>().target, (ChannelTarget{version("1.2.0"), version("m-7")}));
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownIotApi>().iot_api, iot_api("spare", "http://spare.example"));

    // Sent after the three opening messages were read one by one, so the command is the fourth
    // message of the link.
    auto sent = send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandRestartApp{}});
    ASSERT_TRUE(sent);
    auto command = kiosk->next_as<proto::DeviceDownCommand>();
    EXPECT_EQ(command.id, sent->id);
    EXPECT_EQ(command.command, proto::DeviceCommand{proto::DeviceCommandRestartApp{}});
    EXPECT_EQ(
        log.matching("기기 접속"),
        std::vector{device_line(Level::info, "기기 접속", {{"kiosk", identity.id().str()}, {"launcher", "0.1.0"}})});
}

TEST_F(DeviceSessionTest, KioskWithoutTargetGetsAnEmptyOneAndNoEndpointThatIsNotConfigured) {
    iot_apis = {iot_api("main", "http://iot.example/api")};
    KioskIdentity identity;
    approve(identity);
    // This name is not among the configured APIs, so there is no URL to send for it.
    state().registry.lock()->set_device_iot_api(identity.id(), *proto::iot_api_name_from_str("gone"));

    auto kiosk = connect(identity);
    kiosk->welcome();
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownTarget>().target, ChannelTarget{});
    // The command serves as a probe. Had an IoT API message been sent after the target, it would
    // be read here first and the next read would find the wrong kind.
    ASSERT_TRUE(send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandReboot{}}));
    kiosk->next_as<proto::DeviceDownCommand>();
}

TEST_F(DeviceSessionTest, ReportsAreKeptForTheSnapshotWhateverTheirSequence) {
    KioskIdentity identity;
    auto kiosk = welcomed(identity);

    wall.set(1'760'000'001'000);
    kiosk->send_report(sample_report("1.0.0"), 5);
    // The pong comes back after the server has handled what was sent before the ping. From here on
    // the report must be in the snapshot, with no need to wait or retry.
    kiosk->ping();
    auto view = view_of(identity.id());
    ASSERT_TRUE(view && view->report);
    EXPECT_EQ(*view->report->value, sample_report("1.0.0"));
    EXPECT_EQ(view->report->received_at, 1'760'000'001'000);
    EXPECT_EQ(view->last_seen, 1'760'000'001'000);

    wall.set(1'760'000'002'000);
    // The sequence falls from 5 to 3 and the report still replaces the earlier one: the order of
    // arrival decides.
    kiosk->send_report(sample_report("1.0.1", 55.0f), 3);  // a lower seq changes nothing
    kiosk->ping();
    view = view_of(identity.id());
    ASSERT_TRUE(view && view->report);
    EXPECT_EQ(*view->report->value, sample_report("1.0.1", 55.0f));
    EXPECT_EQ(view->report->received_at, 1'760'000'002'000);

    // Offline, the last report stays for the snapshot.
    wall.set(1'760'000'003'000);
    kiosk->close();
    // The server notices the close on its own side and in its own time. The log line marks the
    // point from which the offline state can be read.
    log.wait_for("기기 연결 끊김");
    view = view_of(identity.id());
    ASSERT_TRUE(view && view->report);
    EXPECT_FALSE(view->online_since);
    EXPECT_EQ(*view->report->value, sample_report("1.0.1", 55.0f));
    // The time of the disconnect, one second after the last report. The report itself keeps its
    // own time of receipt.
    EXPECT_EQ(view->last_seen, 1'760'000'003'000);
    EXPECT_EQ(stored_last_seen(identity.id()), 1'760'000'003'000);
    EXPECT_EQ(log.matching("기기 연결 끊김"),
              std::vector{device_line(Level::info, "기기 연결 끊김", {{"kiosk", identity.id().str()}})});
}

TEST_F(DeviceSessionTest, ReportWithANonFiniteNumberIsRefusedAndTheLastGoodOneKept) {
    KioskIdentity identity;
    auto kiosk = welcomed(identity);
    wall.set(1'760'000'001'000);
    kiosk->send_report(sample_report("1.0.0"));
    kiosk->ping();

    // Beyond the float range: it reads as infinity.
    std::string text = json::encode(proto::DeviceUp{
        proto::DeviceUpReport{2, std::make_shared<const proto::LauncherReport>(sample_report("2.0.0"))}});
    const std::string plain = R"("cpu_pct":12.5)";
    // The replacement below depends on how the sample report is written out. If its value or
    // format changes, the test stops here with the full text.
    ASSERT_NE(text.find(plain), std::string::npos) << text;
    // The largest float is about 3.4e38, so 1e39 is a valid JSON number that does not fit.
    text.replace(text.find(plain), plain.size(), R"("cpu_pct":1e39)");
    wall.set(1'760'000'002'000);
    kiosk->send_text(text);
    kiosk->ping();

    auto view = view_of(identity.id());
    ASSERT_TRUE(view && view->report);
    EXPECT_EQ(*view->report->value, sample_report("1.0.0"));
    // The clock had moved on by a second before the refused report, so the old time shows that
    // neither the content nor the time of receipt was touched.
    EXPECT_EQ(view->report->received_at, 1'760'000'001'000);
    EXPECT_TRUE(proto::report_is_finite(*view->report->value));
    EXPECT_EQ(log.matching("보고에"),
              std::vector{device_line(Level::warn,
                                      "보고에 유한하지 않은 수가 있어 버렸다. 마지막으로 받은 보고를 그대로 둔다",
                                      {{"kiosk", identity.id().str()}})});
    EXPECT_FALSE(kiosk->ended());
}

TEST_F(DeviceSessionTest, KioskSilentForNinetySecondsIsDropped) {
    KioskIdentity identity;
    approve(identity);
    auto kiosk = connect(identity);
    auto welcome = kiosk->welcome();
    kiosk->next_as<proto::DeviceDownTarget>();
    // The welcome alone already counts as a sign of life, before the kiosk has sent any report.
    EXPECT_EQ(stored_last_seen(identity.id()), welcome.server_time);

    timers->advance(89s);
    // Set before the last second, so the end of the link has a time of its own. The stored
    // last-seen time below must be this one and not the welcome's.
    wall.set(1'760'000'090'000);
    timers->advance(1s);
    kiosk->wait_end();
    EXPECT_EQ(kiosk->unread(), 0u);
    auto lines = device_lines();
    // The connection, the silence warning and the disconnect, in that order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], device_line(Level::warn, "90초 동안 소식이 없어 끊는다", {{"kiosk", identity.id().str()}}));
    EXPECT_EQ(lines[2], device_line(Level::info, "기기 연결 끊김", {{"kiosk", identity.id().str()}}));
    EXPECT_EQ(stored_last_seen(identity.id()), 1'760'000'090'000);
    auto view = view_of(identity.id());
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->online_since);
}

TEST_F(DeviceSessionTest, PingEverySixtySecondsKeepsTheKioskConnected) {
    KioskIdentity identity;
    auto kiosk = welcomed(identity);
    // 240 seconds pass in all, far more than the limit, but each ping comes 30 seconds before it
    // would run out.
    for (int i = 0; i < 4; ++i) {
        timers->advance(60s);
        kiosk->ping();
    }
    // A command that arrives shows that the session still works, which an empty log alone would
    // not.
    ASSERT_TRUE(send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandReboot{}}));
    kiosk->next_as<proto::DeviceDownCommand>();
    EXPECT_TRUE(log.matching("소식이 없어").empty());
}

TEST_F(DeviceSessionTest, PushSentToTheKioskStartsTheSilenceLimitAgain) {
    KioskIdentity identity;
    auto kiosk = welcomed(identity);

    // The first limit would end the link at start + 90s. The push goes out at start + 60s and
    // moves that to start + 150s.
    timers->advance(60s);
    push_target(identity.id(), ChannelTarget{version("2.0.0"), std::nullopt});
    EXPECT_EQ(kiosk->next_as<proto::DeviceDownTarget>().target.app, version("2.0.0"));
    // Past the first 90 seconds, the limit now counts from the push.
    timers->advance(60s);
    timers->wait_for_sleeper(start + 150s);
    EXPECT_TRUE(log.matching("소식이 없어").empty());
    // The clock stands at start + 120s, so this step reaches start + 150s exactly.
    timers->advance(30s);
    kiosk->wait_end();
    EXPECT_EQ(log.count("90초 동안 소식이 없어 끊는다"), 1u);
}

TEST_F(DeviceSessionTest, CommandResultIsHandedToTheWaitingRequestOnce) {
    KioskIdentity identity;
    auto kiosk = welcomed(identity);

    auto sent = send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandFetchLog{
                                                20, proto::LogSource::App, std::nullopt, std::nullopt}});
    ASSERT_TRUE(sent);
    auto command = kiosk->next_as<proto::DeviceDownCommand>();
    EXPECT_EQ(command.id, sent->id);
    kiosk->send_result(command.id, proto::CommandReplyDone{"line 1\nline 2"});
    kiosk->ping();
    // Does not wait: the pong above shows that the server has already read the result and handed
    // it on.
    auto reply = sent->reply.try_receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, proto::CommandReply{proto::CommandReplyDone{"line 1\nline 2"}});
    EXPECT_TRUE(log.matching("기다리지 않는").empty());

    // A second answer, and one to a command never sent.
    kiosk->send_result(command.id, proto::CommandReplyFailed{"again"});
    // The first answer used up the waiting entry, so the second answer to the same command is
    // treated just like one to an ID that was never sent. Both are dropped with a warning and the
    // link goes on.
    kiosk->send_result(424242, proto::CommandReplyUnsupported{});
    kiosk->ping();
    EXPECT_EQ(log.matching("기다리지 않는"),
              (std::vector{device_line(Level::warn, "기다리지 않는 명령의 답이 왔다. 버린다",
                                       {{"kiosk", identity.id().str()}, {"id", command.id}}),
                           device_line(Level::warn, "기다리지 않는 명령의 답이 왔다. 버린다",
                                       {{"kiosk", identity.id().str()}, {"id", 424242}})}));
    // Neither an answered command nor a stray answer may leave an entry behind.
    EXPECT_EQ(state().sessions.lock()->awaited_count(), 0u);
}

TEST_F(DeviceSessionTest, ReplyToACommandSentToAnotherKioskIsRefusedAndThatKioskMayStillAnswer) {
    KioskIdentity a_id, b_id;
    approve(a_id);
    approve(b_id);
    auto a = connect(a_id);
    a->welcome();
    a->next_as<proto::DeviceDownTarget>();
    auto b = connect(b_id);
    b->welcome();
    b->next_as<proto::DeviceDownTarget>();

    auto sent = send_command(b_id.id(), proto::DeviceCommand{proto::DeviceCommandReboot{}});
    ASSERT_TRUE(sent);
    b->next_as<proto::DeviceDownCommand>();
    // The ID is a real one and is being waited for, but the command went to the other kiosk. The
    // ID alone must not be enough to answer it.
    a->send_result(sent->id, proto::CommandReplyDone{});
    a->ping();
    EXPECT_FALSE(sent->reply.try_receive());
    EXPECT_EQ(log.count("기다리지 않는 명령의 답이 왔다. 버린다 kiosk=" + a_id.id().str()), 1u);
    // The refused reply has not used up the entry, so the right kiosk's answer still reaches the
    // request.
    b->send_result(sent->id, proto::CommandReplyDone{"ok"});
    b->ping();
    auto reply = sent->reply.try_receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, proto::CommandReply{proto::CommandReplyDone{"ok"}});
}

TEST_F(DeviceSessionTest, IdentityMessagesAndUnreadableFramesAfterTheWelcomeAreLoggedAndTheLinkStays) {
    KioskIdentity identity;
    auto kiosk = welcomed(identity);

    kiosk->send_signature(hv::Bytes(64, 3));
    kiosk->send_hello();
    kiosk->send_text("{not json");
    kiosk->send_text(R"({"kind":"surprise","x":[1,2,3]})");
    kiosk->send_binary("\x00\x01");
    // Sent after all the misplaced and unreadable frames, so its arrival in the snapshot shows
    // that they did not end the session.
    kiosk->send_report(sample_report("3.0.0"));
    kiosk->ping();

    auto lines = device_lines();
    // The connection line and three more for five unwanted frames: one each for the proof and the
    // hello, and a single one for the rest.
    ASSERT_EQ(lines.size(), 4u);
    const auto again =
        device_line(Level::warn, "본인 확인 메시지가 다시 왔다. 무시한다", {{"kiosk", identity.id().str()}});
    EXPECT_EQ(lines[1], again);
    EXPECT_EQ(lines[2], again);
    EXPECT_TRUE(lines[3].starts_with(
        device_line(Level::warn, "해석할 수 없는 메시지를 버렸다", {{"kiosk", identity.id().str()}}) + " error="))
        << lines[3];
    auto view = view_of(identity.id());
    ASSERT_TRUE(view && view->report);
    EXPECT_EQ(*view->report->value, sample_report("3.0.0"));
    EXPECT_EQ(kiosk->unread(), 0u);
}

TEST_F(DeviceSessionTest, SecondLinkOfAKioskTakesOverAndTheFirstEndsWithoutTrace) {
    KioskIdentity identity;
    approve(identity);
    wall.set(1'760'000'001'000);
    auto first = connect(identity);
    first->welcome();
    first->next_as<proto::DeviceDownTarget>();
    wall.set(1'760'000'002'000);
    auto second = connect(identity);
    EXPECT_EQ(second->welcome().server_time, 1'760'000'002'000);
    second->next_as<proto::DeviceDownTarget>();

    // Commands go to the second link only.
    auto sent = send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandReboot{}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(second->next_as<proto::DeviceDownCommand>().id, sent->id);
    // Anything the server had sent to the first link would have arrived ahead of this pong, so an
    // empty queue now means that the command did not go there.
    first->ping();
    EXPECT_EQ(first->unread(), 0u);

    // Reports of the first link are dropped; its replies to this kiosk's commands still count.
    wall.set(1'760'000'003'000);
    first->send_report(sample_report("old"));
    first->send_result(sent->id, proto::CommandReplyDone{"from the first"});
    first->ping();
    auto view = view_of(identity.id());
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->report);
    EXPECT_EQ(view->online_since, 1'760'000'002'000);
    auto reply = sent->reply.try_receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, proto::CommandReply{proto::CommandReplyDone{"from the first"}});
    second->send_report(sample_report("new"));
    second->ping();
    view = view_of(identity.id());
    ASSERT_TRUE(view && view->report);
    EXPECT_EQ(*view->report->value, sample_report("new"));

    // The first link falls silent and ends: nothing of it is written or logged as the end.
    timers->advance(89s);
    // Restarts the limit of the second link at 89 seconds, so the last second below ends the first
    // link alone.
    second->ping();
    // A new time just before the first link ends. If that end were noted as the kiosk's, this
    // value would turn up in the store.
    wall.set(1'760'000'004'000);
    timers->advance(1s);
    first->wait_end();
    EXPECT_EQ(log.count("기기 연결 끊김"), 0u);
    EXPECT_EQ(stored_last_seen(identity.id()), 1'760'000'002'000);  // the second link's welcome
    view = view_of(identity.id());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->online_since, 1'760'000'002'000);
    // The end of the first link must not remove the session, which by now belongs to the second.
    ASSERT_TRUE(send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandReboot{}}));
    second->next_as<proto::DeviceDownCommand>();

    // The second link's end is the kiosk's end.
    wall.set(1'760'000'005'000);
    second->close();
    log.wait_for("기기 연결 끊김");
    EXPECT_EQ(log.matching("기기 연결 끊김"),
              std::vector{device_line(Level::info, "기기 연결 끊김", {{"kiosk", identity.id().str()}})});
    EXPECT_EQ(stored_last_seen(identity.id()), 1'760'000'005'000);
    view = view_of(identity.id());
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->online_since);
}

TEST_F(DeviceSessionTest, ACloseFromTheKioskEndsItsSessionAtOnceThoughItKeepsTheConnection) {
    KioskIdentity identity;
    approve(identity);
    // A kiosk that can send a close frame and leave the connection underneath open, as the last
    // checks need.
    PlainKiosk kiosk(io, server().endpoint(), identity);
    kiosk.welcome();
    ASSERT_TRUE(view_of(identity.id())->online_since);

    // The silence limit's clock never moves here: only the close can end the session.
    wall.set(1'760'000'007'000);
    kiosk.send_close_frame_only();
    log.wait_for("기기 연결 끊김");
    EXPECT_FALSE(view_of(identity.id())->online_since);
    EXPECT_EQ(stored_last_seen(identity.id()), 1'760'000'007'000);
    EXPECT_FALSE(state().sessions.lock()->has_session(identity.id()));
    // The connection still stands, so it was the close frame and not a broken socket that ended
    // the session.
    EXPECT_TRUE(kiosk.connection_open());
    EXPECT_TRUE(log.matching("소식이 없어").empty());
}

TEST_F(DeviceSessionTest, AStoppingServerEndsEveryKioskLinkAndLeavesTheStopAsItsLastSeenTime) {
    std::vector<KioskIdentity> identities(3);
    std::vector<std::unique_ptr<KioskClient>> kiosks;
    // Three links in session and one still waiting, so the stop has to reach both kinds.
    for (auto& identity : identities) kiosks.push_back(welcomed(identity));
    auto waiting = connect();
    ASSERT_TRUE(std::holds_alternative<proto::DeviceDownPending>(waiting->handshake()));

    wall.set(1'760'000'009'000);
    // Has to come before the links are stopped. It gives all kiosks the same last-seen time, and
    // when their links end later they find themselves offline already and change nothing. With the
    // order turned round, each link would note an end of its own at a later time.
    take_fleet_offline(state(), wall.now_ms());
    wall.set(1'760'000'010'000);  // the links end later than the stop
    state().links.stop();
    for (auto& kiosk : kiosks) kiosk->wait_end();
    waiting->wait_end();
    for (auto& identity : identities) {
        SCOPED_TRACE(identity.id().str());
        EXPECT_EQ(stored_last_seen(identity.id()), 1'760'000'009'000);
        EXPECT_FALSE(view_of(identity.id())->online_since);
    }
    // The waiting kiosk has no last-seen time to keep; its entry simply goes.
    EXPECT_EQ(state().registry.lock()->waiting_count(), 0u);
    // The stop has already taken them offline: their links leave no line of their own.
    EXPECT_TRUE(log.matching("기기 연결 끊김").empty());
    // A kiosk that comes while the server stops is ended too.
    auto late = connect();
    late->wait_end();
}

TEST_F(DeviceSessionTest, EndOfTheLinkTellsAWaitingRequestThatNoReplyWillCome) {
    KioskIdentity identity;
    auto kiosk = welcomed(identity);
    auto sent = send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandReboot{}});
    ASSERT_TRUE(sent);
    kiosk->next_as<proto::DeviceDownCommand>();
    // Breaks the link without a reply to the command, so the waiting request has to learn of it
    // from the server.
    kiosk->drop();
    log.wait_for("기기 연결 끊김");
    // Closed and not merely empty: the request can give up at once instead of waiting for its own
    // time to run out.
    EXPECT_TRUE(sent->reply.is_closed());
    EXPECT_FALSE(state().sessions.lock()->has_session(identity.id()));
    // Nothing reaches a kiosk whose link is gone.
    EXPECT_FALSE(send_command(identity.id(), proto::DeviceCommand{proto::DeviceCommandReboot{}}));
}

}  // namespace
}  // namespace hv::server::testing
