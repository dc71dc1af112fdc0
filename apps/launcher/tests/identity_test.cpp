// The device identity on disk: made once from the random source, read back unchanged, and
// refused with a text a person can act on when a file is damaged; never replaced.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/atomic_file.hpp"
#include "hv/crypto.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/protect.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/labels.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;

// The decoded result is dereferenced without a check, so the argument must be valid hex.
Bytes hex(std::string_view s) { return *hv::hex_decode(s); }
// Copies the characters without a terminating zero, so what put() writes is as long as the text
// itself, and a byte such as 0xff goes through unchanged.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
constexpr std::string_view rfc_secret = "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990";
// The halves r and s, 32 bytes each, written one after the other. RFC 6979 derives the signing
// nonce from the key and the message, so a signature can be compared with a fixed text.
constexpr std::string_view rfc_signature =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

// Lays out the two identity files and the protection key under one temporary folder, and lets a
// test plant file contents and random draws before it calls load_or_create. The test framework
// builds a new fixture for each test, so no state passes from one to another.
class IdentityFiles : public ::testing::Test {
protected:
    fs::path data() const { return dir_ / "data"; }
    fs::path kiosk_id_file() const { return data() / "state" / "kiosk-id"; }
    fs::path key_file() const { return data() / "state" / "device-key"; }
    // Each account name gets its own key file, which is how a test plays a second account. The key
    // files lie beside data(), not inside it, so a test can remove data() between cases and still
    // unseal with the same key.
    protect::ProtectedStorage storage(std::string_view account = "kiosk") const {
        return protect::ProtectedStorage({dir_ / account / "protect.key"});
    }

    // Fixed draws in turn; a draw beyond them fails the test.
    IdentitySettings settings(std::vector<Bytes> draws = {}) {
        // The queue is held by a shared pointer so that copies of the function below take from one
        // sequence. With a queue captured by value, a copied function would begin again at the
        // first draw.
        auto queue = std::make_shared<std::deque<Bytes>>(draws.begin(), draws.end());
        IdentitySettings s{.random = nullptr, .storage = storage()};
        // An empty list selects the real random source; it does not mean that the first draw
        // fails.
        if (draws.empty())
            s.random = crypto::try_random_bytes;
        else
            s.random = [queue](std::size_t n) -> Result<Bytes> {
                if (queue->empty()) return fail("더 뽑을 값이 없다");
                Bytes b = std::move(queue->front());
                queue->pop_front();
                // The loader must ask for exactly the length planted: five bytes for a kiosk id,
                // 32 for a key. A mismatch is recorded as a failure, but the bytes are still
                // handed over, so the test runs on.
                EXPECT_EQ(b.size(), n);
                return b;
            };
        return s;
    }

    // The stream is a temporary that closes at the end of the statement, so the content is on its
    // way to the file system before the loader opens the file. An existing file is emptied first.
    void put(const fs::path& p, const Bytes& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // Sealing with an account other than the default gives a file that storage() cannot open.
    void put_sealed_key(const Bytes& plain, std::string_view account = "kiosk") {
        put(key_file(), *storage(account).protect_bytes(plain));
    }

    TempDir dir_;
};

TEST_F(IdentityFiles, AFreshFolderGetsBothFilesAndTheNextStartReadsThemBack) {
    auto made = load_or_create(data(), settings());
    ASSERT_TRUE(made) << made.error().text();
    auto id_text = read_file(kiosk_id_file(), std::size_t{1} << 30);
    ASSERT_TRUE(id_text);
    // "KSK-" and eight characters make 12, so the file holds no line end.
    EXPECT_EQ(id_text->size(), 12u);
    EXPECT_EQ(*id_text, made->kiosk_id().str());
    EXPECT_TRUE(fs::exists(key_file()));
    EXPECT_FALSE(fs::exists(data() / "state" / "kiosk-id.tmp"));
    EXPECT_FALSE(fs::exists(data() / "state" / "device-key.tmp"));

    // The contents are compared as well as the values read from them, so a second start that
    // rewrote the same key in another sealed form would be noticed.
    const auto id_before = *read_file(kiosk_id_file(), std::size_t{1} << 30);
    const auto key_before = *read_file(key_file(), std::size_t{1} << 30);
    auto again = load_or_create(data(), settings());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->kiosk_id(), made->kiosk_id());
    EXPECT_EQ(again->public_key(), made->public_key());
    EXPECT_EQ(again->code(), made->code());
    EXPECT_EQ(*read_file(kiosk_id_file(), std::size_t{1} << 30), id_before);
    EXPECT_EQ(*read_file(key_file(), std::size_t{1} << 30), key_before);

    // What it signs, the server's check accepts.
    std::array<std::uint8_t, 32> nonce{};
    nonce.fill(7);
    EXPECT_TRUE(proto::verify_proof(again->public_key(), nonce, again->kiosk_id(),
                                    again->sign(proto::challenge_message(nonce, again->kiosk_id()))));
}

// Forty bits are cut from the top into eight groups of five, and each group becomes one character.
// 0800000000 begins with 00001, hence "10000000"; in 8421084210 each group is 10000, which is 16
// and written G; 31 is written Z.
TEST_F(IdentityFiles, TheKioskIdIsFortyRandomBitsInCrockfordCharacters) {
    struct Case {
        const char* random;
        const char* id;
    } cases[] = {
        {"0000000000", "KSK-00000000"}, {"ffffffffff", "KSK-ZZZZZZZZ"}, {"0000000001", "KSK-00000001"},
        {"0800000000", "KSK-10000000"}, {"8421084210", "KSK-GGGGGGGG"},
    };
    for (const auto& c : cases) {
        // Without this the id stored by the case before would be read back and the new draws left
        // untouched.
        fs::remove_all(data());
        // The order of the draws matters: five bytes for the id come first, then 32 for the key.
        // The repeated 0x11 is a valid private key, so no further draw is asked for.
        auto made = load_or_create(data(), settings({hex(c.random), Bytes(32, 0x11)}));
        ASSERT_TRUE(made) << c.random << ": " << made.error().text();
        EXPECT_EQ(made->kiosk_id().str(), c.id);
        EXPECT_EQ(*read_file(kiosk_id_file(), std::size_t{1} << 30), c.id) << c.random;
    }
}

TEST_F(IdentityFiles, ADrawThatIsNoPrivateKeyIsDrawnAgain) {
    // The order n of the P-256 group. A private key must lie from 1 to n - 1, so n itself is the
    // smallest number that is too large, as zero is just too small.
    const Bytes order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // The id takes the first draw; zero and the order are passed over, and the fourth draw becomes
    // the key. The queue is then empty, so one draw too many would fail the load.
    auto made = load_or_create(data(), settings({hex("0000000000"), Bytes(32, 0), order, hex(rfc_secret)}));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(hex_encode(made->sign(bytes("sample"))), rfc_signature);
    // Unsealing the file shows that the key kept on disk is the accepted draw as its bare 32
    // bytes, not just that the object in memory signs with it.
    auto plain = storage().unprotect_bytes(bytes(*read_file(key_file(), std::size_t{1} << 30)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, hex(rfc_secret));
}

TEST_F(IdentityFiles, ASignatureIsTheRfc6979Answer) {
    put(kiosk_id_file(), bytes("KSK-0123ABCD"));
    put_sealed_key(hex(rfc_secret));
    auto loaded = load_or_create(data(), settings());
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(hex_encode(loaded->sign(bytes("sample"))), rfc_signature);
    // The compressed form of the public key: one byte that tells whether y is odd (03) or even
    // (02), then the 32 bytes of x.
    EXPECT_EQ(hex_encode(loaded->public_key().bytes()),
              "0360fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
}

TEST_F(IdentityFiles, AShortScalarReadsAsTheSameNumberWithLeadingZeros) {
    // Eight zero bytes and then 24 others, so up to eight leading bytes can be dropped without
    // changing the number.
    const Bytes full =
        hex("0000000000000000"
            "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b12");
    put(kiosk_id_file(), bytes("KSK-0123ABCD"));
    // The planted keys are 32, 31 and 24 bytes long. The lower side is bounded too: a 16-byte key
    // is refused in the test of damaged files.
    for (std::size_t drop : {0u, 1u, 8u}) {
        put_sealed_key(Bytes(full.begin() + static_cast<std::ptrdiff_t>(drop), full.end()));
        auto loaded = load_or_create(data(), settings());
        ASSERT_TRUE(loaded) << drop << ": " << loaded.error().text();
        EXPECT_EQ(
            loaded->public_key().bytes(),
            proto::public_key_from_bytes(crypto::P256SigningKey::from_bytes(full)->public_key_compressed())->bytes());
    }
}

TEST_F(IdentityFiles, AKioskIdWithWhiteSpaceAroundIsThatId) {
    // The last text begins with an ideographic space, three bytes in UTF-8, so trimming has to
    // know more than the ASCII blanks.
    for (std::string_view text : {"KSK-0123ABCD\n", "  KSK-0123ABCD", "\r\nKSK-0123ABCD\r\n", "\u3000KSK-0123ABCD"}) {
        fs::remove_all(data());
        put(kiosk_id_file(), bytes(text));
        auto loaded = load_or_create(data(), settings());
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded->kiosk_id().str(), "KSK-0123ABCD");
        EXPECT_EQ(*read_file(kiosk_id_file(), std::size_t{1} << 30), text);  // read, never rewritten
    }
}

TEST_F(IdentityFiles, DamagedFilesStopTheLoadWithTheirTextAndStayAsTheyAre) {
    const std::string id_path = kiosk_id_file().string();
    const std::string key_path = key_file().string();
    const std::string unseal_text =
        key_path +
        " 의 기기 키를 풀지 못했다. 이 파일은 만든 PC 의 만든 계정에서만 풀린다. 다른 PC 에서 복사했거나 실행 계정이 "
        "바뀌었다면 이 파일을 지우고 다시 승인받아야 한다";
    const std::string not_a_key = key_path + " 의 내용이 기기 키가 아니다. 파일을 직접 확인해야 한다";
    // The chain runs from the outside in: first the file and what to do about it, then the cause
    // with the refused text quoted.
    auto not_an_id = [&](std::string_view refused) {
        return std::vector<std::string>{
            id_path + " 의 내용이 키오스크 ID 가 아니다. 파일을 직접 확인해야 한다",
            "키오스크 ID 형식이 아니다: " + proto::quoted_form(refused) + " (예: KSK-7QF2K3M9)"};
    };
    // At most one of the two keys is set in a case. With neither there is no key file, and a
    // refused id must not lead to one being made.
    struct Case {
        const char* name;
        std::optional<std::string> kiosk_id;
        std::optional<Bytes> plain_key;    // sealed under the kiosk's account
        std::optional<Bytes> foreign_key;  // sealed under another account
        std::vector<std::string> chain;
    } cases[] = {
        {"lower case", "ksk-0123abcd", {}, {}, not_an_id("ksk-0123abcd")},
        {"an I", "KSK-0123ABCI", {}, {}, not_an_id("KSK-0123ABCI")},
        {"an L", "KSK-L123ABCD", {}, {}, not_an_id("KSK-L123ABCD")},
        {"an O", "KSK-0O23ABCD", {}, {}, not_an_id("KSK-0O23ABCD")},
        {"a U", "KSK-0123UBCD", {}, {}, not_an_id("KSK-0123UBCD")},
        {"an empty kiosk-id", "", {}, {}, not_an_id("")},
        {"32 zero bytes", "KSK-0123ABCD", Bytes(32, 0), {}, {not_a_key}},
        {"16 bytes", "KSK-0123ABCD", Bytes(16, 1), {}, {not_a_key}},
        {"sealed under another key file",
         "KSK-0123ABCD",
         {},
         hex(rfc_secret),
         {unseal_text, "Windows 보호 저장이 실패했다: Bad message (os error 74)"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(data());
        put(kiosk_id_file(), bytes(*c.kiosk_id));
        if (c.plain_key) put_sealed_key(*c.plain_key);
        if (c.foreign_key) put_sealed_key(*c.foreign_key, "someone-else");
        // Keeps "no such file" as a value of its own, so the comparison after the load covers both
        // a key left unchanged and a key that was absent and stayed so.
        const auto key_before = read_file_if_present(key_file(), std::size_t{1} << 30);
        auto loaded = load_or_create(data(), settings());
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().chain(), c.chain) << c.name << ": " << loaded.error().text();
        EXPECT_EQ(*read_file(kiosk_id_file(), std::size_t{1} << 30), *c.kiosk_id) << c.name;
        EXPECT_EQ(read_file_if_present(key_file(), std::size_t{1} << 30), key_before) << c.name;
        // Not even a temporary file: the load stopped before it began to write.
        EXPECT_FALSE(fs::exists(data() / "state" / "kiosk-id.tmp")) << c.name;
    }
}

TEST_F(IdentityFiles, AFileThatCannotBeReadIsNamedWithTheSystemError) {
    // A folder under the file's name is an error, not a missing file; taken as missing, it would
    // lead to a new id being drawn.
    fs::create_directories(kiosk_id_file());
    auto loaded = load_or_create(data(), settings());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().chain(),
              std::vector<std::string>{kiosk_id_file().string() + " 를 읽지 못했다: 파일이 아니라 폴더다"});

    fs::remove_all(data());
    // The byte 0xff does not occur in UTF-8. The text is 12 bytes long like a good id, and the
    // error names the encoding rather than the id's form.
    put(kiosk_id_file(), bytes("KSK-0123ABC\xff"));
    loaded = load_or_create(data(), settings());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), kiosk_id_file().string() + " 를 읽지 못했다: UTF-8 이 아닌 바이트가 있다");

    fs::remove_all(data());
    // A good id lets the load get as far as the key.
    put(kiosk_id_file(), bytes("KSK-0123ABCD"));
    fs::create_directories(key_file());
    loaded = load_or_create(data(), settings());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), key_file().string() + " 를 읽지 못했다: 파일이 아니라 폴더다");
}

TEST_F(IdentityFiles, OneFileMissingIsMadeAndTheOtherKept) {
    auto first = load_or_create(data(), settings());
    ASSERT_TRUE(first);

    fs::remove(key_file());
    auto new_key = load_or_create(data(), settings());
    ASSERT_TRUE(new_key);
    EXPECT_EQ(new_key->kiosk_id(), first->kiosk_id());
    EXPECT_NE(new_key->public_key(), first->public_key());

    fs::remove(kiosk_id_file());
    // A single draw is planted, enough for the id. If the load also tried to make a key, the empty
    // queue would fail it.
    auto new_id = load_or_create(data(), settings({hex("0000000001")}));
    ASSERT_TRUE(new_id) << new_id.error().text();
    EXPECT_EQ(new_id->kiosk_id().str(), "KSK-00000001");
    EXPECT_EQ(new_id->public_key(), new_key->public_key());
}

TEST_F(IdentityFiles, LeftoverTemporaryFilesAreOverwritten) {
    // Both leftovers are longer than what replaces them, so a write that did not empty the file
    // first would leave a tail: the id file would have 100 bytes instead of 12.
    put(data() / "state" / "kiosk-id.tmp", Bytes(100, 'x'));
    put(data() / "state" / "device-key.tmp", Bytes(5000, 'y'));
    auto made = load_or_create(data(), settings());
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(fs::exists(data() / "state" / "kiosk-id.tmp"));
    EXPECT_FALSE(fs::exists(data() / "state" / "device-key.tmp"));
    EXPECT_EQ(read_file(kiosk_id_file(), std::size_t{1} << 30)->size(), 12u);
    // A second load proves that the sealed key has no old bytes behind it either.
    EXPECT_TRUE(load_or_create(data(), settings()));
}

TEST_F(IdentityFiles, ARandomSourceThatFailsIsNamed) {
    auto s = settings({});
    s.random = [](std::size_t) -> Result<Bytes> { return fail("RAND_bytes failed"); };
    auto loaded = load_or_create(data(), s);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "OS 에서 무작위 값을 얻지 못했다: RAND_bytes failed");
    EXPECT_FALSE(fs::exists(kiosk_id_file()));

    // With the id in place the first thing drawn is the key, so this reaches the other draw.
    put(kiosk_id_file(), bytes("KSK-0123ABCD"));
    loaded = load_or_create(data(), s);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "OS 에서 무작위 값을 얻지 못했다: RAND_bytes failed");
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(IdentityFiles, WritesThatCannotHappenAreNamed) {
    // A bare file name has an empty parent path, so there is no folder to create.
    EXPECT_EQ(write_identity_file("kiosk-id", bytes("x")).error().text(), "신원 파일 경로에 폴더가 없다");

    put(data() / "state", bytes("a file where the folder goes"));
    auto loaded = load_or_create(data(), settings());
    ASSERT_FALSE(loaded);
    // Reading through a file gives its own error before any write is tried.
    EXPECT_EQ(loaded.error().text(), kiosk_id_file().string() + " 를 읽지 못했다: Not a directory (os error 20)");
    auto written = write_identity_file(kiosk_id_file(), bytes("KSK-0123ABCD"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(), (std::vector<std::string>{(data() / "state").string() + " 폴더를 만들지 못했다",
                                                                 "Not a directory (os error 20)"}));

    fs::remove(data() / "state");
    fs::create_directories(kiosk_id_file());  // a folder where the file goes: the rename fails
    written = write_identity_file(kiosk_id_file(), bytes("KSK-0123ABCD"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(), (std::vector<std::string>{kiosk_id_file().string() + " 로 옮기지 못했다",
                                                                 "Is a directory (os error 21)"}));
    EXPECT_TRUE(fs::exists(data() / "state" / "kiosk-id.tmp"));  // left for the next write to empty

    // Here the temporary file cannot be opened, so the error names that path and not the final one
    // as the failed rename did.
    fs::create_directories(data() / "state" / "device-key.tmp");
    written = write_identity_file(key_file(), bytes("sealed"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(),
              (std::vector<std::string>{(data() / "state" / "device-key.tmp").string() + " 에 쓰지 못했다",
                                        "Is a directory (os error 21)"}));
}

TEST(ChallengeMessage, IsTheLabelAZeroTheNonceAndTheKioskId) {
    std::array<std::uint8_t, 32> nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    auto id = *proto::kiosk_id_new("KSK-0123ABCD");
    Bytes m = proto::challenge_message(nonce, id);
    // 34 bytes of label, one zero, 32 of nonce and 12 of id make 79. The nonce has a fixed length
    // and the id comes last, so the parts need no further separator.
    ASSERT_EQ(m.size(), 79u);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 34), proto::labels::challenge_tag);
    EXPECT_EQ(m[34], 0);
    EXPECT_EQ(Bytes(m.begin() + 35, m.begin() + 67), Bytes(nonce.begin(), nonce.end()));
    EXPECT_EQ(std::string(m.begin() + 67, m.end()), "KSK-0123ABCD");
}

}  // namespace
}  // namespace hv::launcher::testing
