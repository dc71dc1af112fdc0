/*
 * Signs move orders, passes them to verify_signed_move as one particular kiosk and device, and
 * compares the accepted order or the exact refusal. The signature is checked first, over a fixed
 * label followed by the order's raw bytes; only then is the text read, and then the kiosk and the
 * device key are compared, in that order. The fixture holds the receiving side's identity, and its
 * check method is the route by which the tests reach the verifier.
 */
#include <gtest/gtest.h>

#include <string>

#include "hv/proto/labels.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/move_order.hpp"

namespace hv::release {
namespace {

using test::dev_key;
using test::dev_public;
using test::other_key;

// Makes a new random P-256 key on each call. Expected texts that hold a key or its fingerprint
// therefore have to be computed from the fixture's members and cannot be written as literals.
proto::DevicePublicKey device_key() {
    return *proto::public_key_from_bytes(crypto::P256SigningKey::generate().public_key_compressed());
}

// GoogleTest builds a new fixture for each test, so keys are not shared between tests.
struct MoveOrderTest : ::testing::Test {
    proto::KioskId kiosk = *proto::kiosk_id_new("KSK-7QF2K3M9");
    proto::KioskId other_kiosk = *proto::kiosk_id_new("KSK-00000001");
    proto::DevicePublicKey device = device_key();
    proto::DevicePublicKey other_device = device_key();

    // Gives the order as the writer forms it. Tests that need a missing key, a wrong type or other
    // spelling write the JSON by hand.
    std::string order_text(const proto::KioskId& k, const proto::DevicePublicKey& d) const {
        return json::encode(MoveOrder{k, d, "wss://new.example/", std::string("https://store.example/r"), 1000, 2000});
    }
    // Always verifies as this fixture's own kiosk and device with the development key. A test
    // varies the signed order, never the receiver.
    Result<MoveOrder> check(const SignedMove& m) const { return verify_signed_move(m, dev_public(), kiosk, device); }
};

TEST_F(MoveOrderTest, SignedMessageIsTheLabelThenTheOrder) {
    EXPECT_EQ(proto::labels::server_move_tag.size(), 30u);
    EXPECT_EQ(proto::labels::server_move_tag.back(), '\n');
    Bytes m = server_move_message("{}");
    // The 30 label bytes plus the two of "{}" make 32, so no length or separator stands between
    // them; the label's own line feed divides the two.
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 30), proto::labels::server_move_tag);
    EXPECT_EQ(std::string(m.begin() + 30, m.end()), "{}");
}

TEST_F(MoveOrderTest, WriterForm) {
    // An absent releases address is written as null and its key is kept, which differs from
    // leaving the key out. The reader takes both forms.
    EXPECT_EQ(json::encode(MoveOrder{kiosk, device, "wss://a", std::nullopt, -1, 2}),
              R"({"kiosk":"KSK-7QF2K3M9","device":")" + device.to_hex() +
                  R"(","server":"wss://a","releases":null,"issued_at":-1,"expires_at":2})");
}

TEST_F(MoveOrderTest, AGoodOrderPasses) {
    auto m = check(sign_move_order(dev_key(), order_text(kiosk, device)));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->kiosk, kiosk);
    EXPECT_EQ(m->device, device);
    EXPECT_EQ(m->server, "wss://new.example/");
    EXPECT_EQ(m->releases, "https://store.example/r");
    EXPECT_EQ(m->issued_at, 1000);
    EXPECT_EQ(m->expires_at, 2000);
}

// The four refusals in checking order: each row also breaks every later check.
TEST_F(MoveOrderTest, FourRefusalsInOrder) {
    // The refusal for a wrong device names both keys by fingerprint, so both codes are worked out
    // from the generated keys.
    const std::string own_code = proto::key_fingerprint(device).str();
    const std::string other_code = proto::key_fingerprint(other_device).str();
    // Signed below by the right key, but over the order's bytes alone. It has to fail exactly like
    // a foreign key, because the verifier puts the label in front before checking.
    SignedMove without_label{order_text(other_kiosk, other_device), ""};
    {
        auto sig = crypto::ed25519_sign(
            dev_key(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(without_label.order.data()),
                                                     without_label.order.size()));
        without_label.signature = hex_encode(sig);
    }
    struct Case {
        std::string name;
        SignedMove input;
        std::string text;
    };
    // The first row is not even JSON and still gets the signature refusal, so nothing is read
    // before the signature holds. The fourth row is wrong in kiosk and device, and only the kiosk
    // is named.
    const std::vector<Case> cases = {
        {"another key", sign_move_order(other_key(), "not json"),
         "서명이 맞지 않는다. 이 런처가 믿는 열쇠로 서명한 명령이 아니다"},
        {"signed without the label", without_label, "서명이 맞지 않는다. 이 런처가 믿는 열쇠로 서명한 명령이 아니다"},
        {"unreadable", sign_move_order(dev_key(), "not json"), "명령을 해석할 수 없다: "},
        {"another kiosk and device", sign_move_order(dev_key(), order_text(other_kiosk, other_device)),
         "KSK-00000001 에 내린 명령이다. 이 기기(KSK-7QF2K3M9)의 것이 아니다"},
        {"another device", sign_move_order(dev_key(), order_text(kiosk, other_device)),
         "다른 기기 키(" + other_code + ")에 내린 명령이다. 이 기기의 키는 " + own_code + " 다"},
    };
    for (const auto& c : cases) {
        auto r = check(c.input);
        ASSERT_FALSE(r) << c.name;
        // The JSON reader's own wording follows the prefix, so only the beginning is compared for
        // this row.
        if (c.name == "unreadable") {
            EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), c.text) << c.name;
        }
    }
}

TEST_F(MoveOrderTest, ReadingRefusalsAreInsideTheStepThreeText) {
    const std::string key_hex = device.to_hex();
    // The releases argument is raw text with its own leading comma. An empty argument leaves the
    // key out altogether.
    auto order = [&](std::string kiosk_text, std::string releases) {
        return R"({"kiosk":")" + kiosk_text + R"(","device":")" + key_hex + R"(","server":"wss://a")" + releases +
               R"(,"issued_at":1,"expires_at":2})";
    };
    auto lower = check(sign_move_order(dev_key(), order("ksk-7qf2k3m9", "")));
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().text(), "명령을 해석할 수 없다: " + proto::kiosk_id_new("ksk-7qf2k3m9").error().message());
    auto number = check(sign_move_order(dev_key(), order("KSK-7QF2K3M9", R"(,"releases":5)")));
    ASSERT_FALSE(number);
    EXPECT_TRUE(number.error().text().starts_with("명령을 해석할 수 없다: invalid type")) << number.error().text();
    // "02ab" is well-formed hex but only two bytes, where a compressed P-256 key has 33.
    auto bad_key = check(sign_move_order(
        dev_key(), R"({"kiosk":"KSK-7QF2K3M9","device":"02ab","server":"s","issued_at":1,"expires_at":2})"));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().text(),
              "명령을 해석할 수 없다: 기기 공개키 형식이 아니다 (P-256 SEC1 압축 33바이트, 16진수)");

    auto absent = check(sign_move_order(dev_key(), order("KSK-7QF2K3M9", "")));
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_EQ(absent->releases, std::nullopt);
    auto null = check(sign_move_order(dev_key(), order("KSK-7QF2K3M9", R"(,"releases":null)")));
    ASSERT_TRUE(null) << null.error().text();
    EXPECT_EQ(null->releases, std::nullopt);
}

TEST_F(MoveOrderTest, DeviceKeysAreComparedAsBytes) {
    std::string hex = device.to_hex();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string text =
        R"({"kiosk":"KSK-7QF2K3M9","device":")" + hex + R"(","server":"wss://a","issued_at":1,"expires_at":2})";
    // The order now spells the key differently from the writer's form, yet passes, because the hex
    // is decoded before the keys are compared.
    EXPECT_TRUE(check(sign_move_order(dev_key(), text)));
}

// An order with expires_at 2 still passes. Acceptance by verify_signed_move therefore says nothing
// about whether the order has expired.
TEST_F(MoveOrderTest, NoClockIsLookedAt) {
    const std::string expired = R"({"kiosk":"KSK-7QF2K3M9","device":")" + device.to_hex() +
                                R"(","server":"wss://a","issued_at":1,"expires_at":2})";
    EXPECT_TRUE(check(sign_move_order(dev_key(), expired)));
}

TEST_F(MoveOrderTest, TrailingLineFeedCountsOnlyWhenSigned) {
    // Here the line feed is part of the signed bytes, and the JSON reader takes it as trailing
    // white space. Added after signing, as below, the same byte changes the message and the
    // signature fails.
    const std::string text = order_text(kiosk, device) + "\n";
    EXPECT_TRUE(check(sign_move_order(dev_key(), text)));
    SignedMove unsigned_feed = sign_move_order(dev_key(), order_text(kiosk, device));
    unsigned_feed.order += "\n";
    EXPECT_EQ(check(unsigned_feed).error().text(), "서명이 맞지 않는다. 이 런처가 믿는 열쇠로 서명한 명령이 아니다");
}

TEST_F(MoveOrderTest, AManifestSignatureIsNoMoveSignature) {
    // The same bytes signed the way a manifest is signed do not make a move order.
    const std::string text = order_text(kiosk, device);
    // The key and the bytes are right and only the way of signing differs. This keeps a signature
    // made for one kind of document from being carried over to the other.
    SignedManifest as_manifest = sign_manifest_text(dev_key(), text);
    EXPECT_FALSE(check(SignedMove{text, as_manifest.signature}));
}

TEST_F(MoveOrderTest, SignedMoveRoundTripsItsTexts) {
    // The order text is not a usable move order. Encoding and decoding the envelope does not look
    // inside it, so its spaces, quotes and line feed must come back unchanged.
    SignedMove m = sign_move_order(dev_key(), "  {\"odd\": \"text\"}\n");
    auto back = json::decode<SignedMove>(json::encode(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace hv::release
