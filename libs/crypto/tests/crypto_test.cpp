/*
 * Compares the hv::crypto functions with published test vectors and with each other: what one call
 * hashes, signs or seals, another must reproduce, verify or open. Negative cases start from good
 * input and change one thing, such as a bit, a length or a prefix, so a refusal can be traced to
 * that change. The P-256 tests share one RFC key, its public point and its signature as hex
 * constants, joined into whatever encoding a case needs. The locked pool tests depend on process
 * state, so they look at the locked size first and skip when it is not zero.
 */
#include <gtest/gtest.h>

#include <botan/argon2.h>
#include <botan/system_rng.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hv/crypto.hpp"
#include "hv/hex.hpp"

namespace {

namespace c = hv::crypto;
using hv::Bytes;

// For well-formed literals only: value() is taken without looking at whether the decoding worked.
Bytes hex(std::string_view s) { return hv::hex_decode(s).value(); }
// A view of the characters without a copy, so the text behind it must outlive the call that gets
// it; string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(hv::hex_encode(c::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A default string_view has a null data pointer, so this covers a null pointer with length 0
    // as well as the empty message.
    EXPECT_EQ(hv::hex_encode(c::sha256(std::string_view{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, StreamingMatchesOneShotAndStartsOver) {
    std::string million(1'000'000, 'a');
    c::Sha256 h;
    // 4093 is no multiple of SHA-256's 64-byte block (it leaves 61), so the pieces end at shifting
    // places within a block and the carry-over between updates is exercised. substr clamps the
    // last piece: 244 full ones cover 998692 bytes, leaving 1308.
    for (std::size_t at = 0; at < million.size(); at += 4093) h.update(std::string_view(million).substr(at, 4093));
    EXPECT_EQ(hv::hex_encode(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The same object is used after finish() without a reset. Were any of the million bytes left
    // in its state, this digest would differ from the one-shot one.
    h.update("a");
    h.update(bytes("bc"));
    EXPECT_EQ(h.finish(), c::sha256("abc"));
    // Moved after a finish(), so the new object has to start from an empty state too. The old one
    // is not used again.
    c::Sha256 moved = std::move(h);
    moved.update("abc");
    EXPECT_EQ(moved.finish(), c::sha256("abc"));
}

TEST(Random, GivesFreshBytes) {
    Bytes a = c::random_bytes(32), b = c::random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte values coincide with a chance of 2^-256, so equality here means that
    // the generator repeats itself.
    EXPECT_NE(a, b);
    auto t = c::try_random_bytes(16);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 16u);
}

TEST(Equal, ComparesContentsAndLength) {
    // d has the length of a and differs in the last byte alone; e begins with all of a and is
    // longer. A comparison that stopped at the shorter length would take e for equal.
    Bytes a = hex("0102"), b = hex("0102"), d = hex("0103"), e = hex("010203");
    EXPECT_TRUE(c::equal(a, b));
    EXPECT_FALSE(c::equal(a, d));
    EXPECT_FALSE(c::equal(a, e));
    EXPECT_TRUE(c::equal({}, {}));
}

// RFC 6979 A.2.5, P-256 with SHA-256, message "sample".
constexpr std::string_view kRfcSecret = "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990";
// The public point of kRfcSecret, each coordinate 32 bytes in 64 hex digits. The tests build 04 +
// x + y (65 bytes) or 03 + x (33 bytes) from them.
constexpr std::string_view kRfcUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr std::string_view kRfcUy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The two halves of the expected signature. Joined r first they are the 64 raw bytes that sign()
// returns and p256_verify() takes, with no DER around them.
constexpr std::string_view kRfcR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
constexpr std::string_view kRfcS = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(P256, SignsTheRfc6979Vector) {
    auto key = c::P256SigningKey::from_bytes(hex(kRfcSecret));
    ASSERT_TRUE(key);
    Bytes sig = key->sign(bytes("sample"));
    // An exact comparison works because RFC 6979 derives the nonce from the key and the message;
    // with a random nonce each signature would be another one.
    EXPECT_EQ(hv::hex_encode(sig), std::string(kRfcR) + std::string(kRfcS));
    EXPECT_EQ(hv::hex_encode(key->secret_bytes()), kRfcSecret);
    // Uy is odd, so the compressed form starts with 03.
    EXPECT_EQ(hv::hex_encode(key->public_key_compressed()), "03" + std::string(kRfcUx));
}

TEST(P256, SigningIsDeterministicAndOpenSslAccepts) {
    auto key = c::P256SigningKey::generate();
    Bytes msg = hex("00112233445566778899");
    // Signed twice with one key: equal results show that no randomness enters the signature, here
    // for a fresh key and not just for the RFC's.
    Bytes a = key.sign(msg), b = key.sign(msg);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(c::p256_verify(key.public_key_compressed(), msg, a));
    EXPECT_NE(key.sign(bytes("other")), a);
}

// The process's locked memory in KiB, as /proc shows it.
long locked_kib() {
    // The line reads like "VmLck:      16 kB". The prefix is 6 characters long, and stol skips the
    // blanks and stops before the unit, giving 16.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    // No such line was found. As -1 is not 0, the pool tests then skip instead of comparing sizes.
    return -1;
}

// The sanitizers make mlock do nothing, so there the locked size is not seen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool mlock_seen = false;
#else
// Guards the size expectations alone; the checks of the environment and of signing run in either
// build.
constexpr bool mlock_seen = true;
#endif

// Each case runs in a process of its own; the pool is made once per process.
TEST(LockedKeyPool, IsTheSizeAskedForAndTheEnvironmentIsLeftAsItWas) {
    // A pool that already exists keeps its size, so the expectations below could not hold in a
    // process where another case came first.
    if (locked_kib() != 0) GTEST_SKIP() << "an earlier case in this process made the pool";
    ::unsetenv("BOTAN_MLOCK_POOL_SIZE");
    // With the variable unset, the size passed here decides: 16 KiB.
    c::make_locked_key_pool(16);
    if (mlock_seen) {
        EXPECT_EQ(locked_kib(), 16);
    }
    // The variable must still be absent after the call, whatever the call did with the environment
    // in between.
    EXPECT_EQ(std::getenv("BOTAN_MLOCK_POOL_SIZE"), nullptr);
    // Keys have to work with the pool in place: the RFC vector is signed once more after it was
    // made.
    auto key = c::P256SigningKey::from_bytes(hex(kRfcSecret));
    ASSERT_TRUE(key);
    EXPECT_EQ(hv::hex_encode(key->sign(bytes("sample"))), std::string(kRfcR) + std::string(kRfcS));
}

TEST(LockedKeyPool, TheOperatorsSizeStands) {
    if (locked_kib() != 0) GTEST_SKIP() << "an earlier case in this process made the pool";
    ::setenv("BOTAN_MLOCK_POOL_SIZE", "8", 1);
    // The variable was set to 8 before this call, and it must win over the 16 passed here.
    c::make_locked_key_pool(16);
    if (mlock_seen) {
        EXPECT_EQ(locked_kib(), 8);
    }
    EXPECT_STREQ(std::getenv("BOTAN_MLOCK_POOL_SIZE"), "8");
    ::unsetenv("BOTAN_MLOCK_POOL_SIZE");
}

TEST(P256, VerifiesBothKeyForms) {
    Bytes sig = hex(std::string(kRfcR) + std::string(kRfcS));
    Bytes uncompressed = hex("04" + std::string(kRfcUx) + std::string(kRfcUy));
    Bytes compressed = hex("03" + std::string(kRfcUx));
    EXPECT_TRUE(c::p256_verify(uncompressed, bytes("sample"), sig));
    EXPECT_TRUE(c::p256_verify(compressed, bytes("sample"), sig));
    EXPECT_FALSE(c::p256_verify(compressed, bytes("test"), sig));
    Bytes bad = sig;
    // Byte 63 is the last byte of s: a8 becomes a9. The length stays 64, so only the signature
    // equation can refuse it.
    bad[63] ^= 1;
    EXPECT_FALSE(c::p256_verify(compressed, bytes("sample"), bad));
}

TEST(P256, RefusesWhatIsNoKeyOrSignature) {
    Bytes sig = hex(std::string(kRfcR) + std::string(kRfcS));
    Bytes off_curve = hex("04" + std::string(kRfcUx) + std::string(kRfcUy));
    // For a given x only y and p - y lie on the curve. Turning the last byte of y from 99 to 98
    // gives neither, while the length and the 04 prefix stay right.
    off_curve.back() ^= 1;
    Bytes wrong_prefix = hex("05" + std::string(kRfcUx));
    Bytes compressed = hex("03" + std::string(kRfcUx));
    EXPECT_FALSE(c::p256_verify(off_curve, bytes("sample"), sig));
    EXPECT_FALSE(c::p256_verify(wrong_prefix, bytes("sample"), sig));
    EXPECT_FALSE(c::p256_verify({}, bytes("sample"), sig));
    // One byte short of the 64 that r and s take.
    EXPECT_FALSE(c::p256_verify(compressed, bytes("sample"), std::span(sig).first(63)));
    // Right length, but r and s are both zero, and ECDSA allows only values from 1 to the group
    // order minus 1.
    EXPECT_FALSE(c::p256_verify(compressed, bytes("sample"), Bytes(64, 0)));
}

TEST(P256, APublicKeyMustNameACurvePoint) {
    Bytes off_curve = hex("04" + std::string(kRfcUx) + std::string(kRfcUy));
    off_curve.back() ^= 1;
    // No point of the curve has x = 1, whichever y parity the prefix asks for.
    Bytes no_such_x = hex("02" + std::string(63, '0') + "1");
    // One table for good and bad keys; the name is printed when an expectation fails, as the key
    // bytes alone would not tell which case it was.
    struct Case {
        const char* name;
        Bytes key;
        bool valid;
    } cases[] = {
        {"compressed", hex("03" + std::string(kRfcUx)), true},
        {"uncompressed", hex("04" + std::string(kRfcUx) + std::string(kRfcUy)), true},
        {"generated", c::P256SigningKey::generate().public_key_compressed(), true},
        {"uncompressed off the curve", off_curve, false},
        {"compressed x without a point", no_such_x, false},
        {"wrong prefix", hex("05" + std::string(kRfcUx)), false},
        {"one byte short", hex("03" + std::string(kRfcUx).substr(2)), false},
        {"empty", {}, false},
    };
    // "one byte short" drops two hex digits of x, leaving 32 bytes behind a valid 03 prefix, so
    // its length is what has to be noticed.
    for (const auto& k : cases) EXPECT_EQ(c::p256_public_key_valid(k.key), k.valid) << k.name;
}

// The uncompressed form is the point the compressed key names, for both y parities, and a
// key that names no point has none.
TEST(P256, UncompressingGivesTheSamePoint) {
    const Bytes uncompressed = hex("04" + std::string(kRfcUx) + std::string(kRfcUy));
    auto from_compressed = c::p256_uncompressed(hex("03" + std::string(kRfcUx)));
    ASSERT_TRUE(from_compressed);
    // Rebuilt as Bytes from its iterators, so that it can be compared with the decoded hex.
    EXPECT_EQ(Bytes(from_compressed->begin(), from_compressed->end()), uncompressed);
    auto from_uncompressed = c::p256_uncompressed(uncompressed);
    ASSERT_TRUE(from_uncompressed);
    // An uncompressed key is accepted as input too and comes back as the same point.
    EXPECT_EQ(*from_uncompressed, *from_compressed);
    // The other parity names the mirrored point: another y, and the RFC signature fails.
    auto mirrored = c::p256_uncompressed(hex("02" + std::string(kRfcUx)));
    ASSERT_TRUE(mirrored);
    // 02 and 03 with the same x name the points with y and p - y. Ignoring the prefix would make
    // these two equal.
    EXPECT_NE(*mirrored, *from_compressed);
    const Bytes sig = hex(std::string(kRfcR) + std::string(kRfcS));
    EXPECT_TRUE(c::p256_verify(*from_compressed, bytes("sample"), sig));
    EXPECT_FALSE(c::p256_verify(*mirrored, bytes("sample"), sig));

    // Fresh keys have an even or odd y with about equal chance, so eight of them nearly surely
    // cover both prefixes; all alike happens about once in 128 runs.
    for (int i = 0; i < 8; ++i) {
        auto key = c::P256SigningKey::generate();
        auto point = c::p256_uncompressed(key.public_key_compressed());
        ASSERT_TRUE(point);
        EXPECT_TRUE(c::p256_verify(*point, bytes("m"), key.sign(bytes("m"))));
    }

    Bytes off_curve = uncompressed;
    off_curve.back() ^= 1;
    EXPECT_FALSE(c::p256_uncompressed(off_curve));
    EXPECT_FALSE(c::p256_uncompressed(hex("02" + std::string(63, '0') + "1")));
    EXPECT_FALSE(c::p256_uncompressed(hex("05" + std::string(kRfcUx))));
    EXPECT_FALSE(c::p256_uncompressed({}));
}

TEST(P256, RefusesSecretsOutOfRange) {
    // A private key is a number from 1 to the group order minus 1 in exactly 32 bytes. Zero fails
    // by its value, the next one by its length.
    EXPECT_FALSE(c::P256SigningKey::from_bytes(Bytes(32, 0)));
    EXPECT_FALSE(c::P256SigningKey::from_bytes(Bytes(31, 1)));
    // The group order itself is no private key.
    EXPECT_FALSE(
        c::P256SigningKey::from_bytes(hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")));
    // The order minus 1 (last byte 50 instead of 51) is the greatest valid secret, so the bound is
    // tested from both sides.
    EXPECT_TRUE(c::P256SigningKey::from_bytes(hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550")));
}

// RFC 8032 section 7.1, test 1 (empty message).
TEST(Ed25519, RfcVectorOne) {
    auto pair = c::ed25519_from_seed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(hv::hex_encode(pair->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // The empty braces are the vector's message: a message of length 0 is signed and verified like
    // any other.
    auto sig = c::ed25519_sign(*pair, {});
    EXPECT_EQ(
        hv::hex_encode(sig),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(c::ed25519_verify(pair->public_key, {}, sig));
    EXPECT_FALSE(c::ed25519_verify(pair->public_key, bytes("x"), sig));
    // Flips a bit in the first half of the 64 bytes, which encodes the point R; the second half
    // holds the scalar S.
    sig[0] ^= 1;
    EXPECT_FALSE(c::ed25519_verify(pair->public_key, {}, sig));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
    auto pair = c::ed25519_generate();
    auto sig = c::ed25519_sign(pair, bytes("release"));
    EXPECT_TRUE(c::ed25519_verify(pair.public_key, bytes("release"), sig));
    // A valid signature under a key that did not make it.
    EXPECT_FALSE(c::ed25519_verify(c::ed25519_generate().public_key, bytes("release"), sig));
    // A public key cut to 31 bytes must give false instead of being read past its end.
    EXPECT_FALSE(c::ed25519_verify(std::span(pair.public_key).first(31), bytes("release"), sig));
    EXPECT_FALSE(c::ed25519_from_seed(Bytes(31, 0)));
}

TEST(AesGcm, RoundTripAndFormat) {
    Bytes key = c::random_bytes(32);
    Bytes sealed = c::aes256gcm_seal(key, bytes("aad"), bytes("secret"));
    // 12 bytes of nonce, 6 of ciphertext (as many as "secret" has) and 16 of tag: 34 in all.
    EXPECT_EQ(sealed.size(), 12u + 6u + 16u);
    auto opened = c::aes256gcm_open(key, bytes("aad"), sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Bytes(bytes("secret").begin(), bytes("secret").end()));
    EXPECT_NE(c::aes256gcm_seal(key, bytes("aad"), bytes("secret")), sealed);  // fresh nonce

    Bytes empty = c::aes256gcm_seal(key, {}, {});
    // An empty plaintext still opens to a present result that holds no bytes, which differs from
    // the absent result of a failure.
    auto opened_empty = c::aes256gcm_open(key, {}, empty);
    ASSERT_TRUE(opened_empty);
    EXPECT_TRUE(opened_empty->empty());
}

TEST(AesGcm, OtherKeyAadOrBytesFail) {
    Bytes key = c::random_bytes(32);
    Bytes sealed = c::aes256gcm_seal(key, bytes("aad"), bytes("secret"));
    EXPECT_FALSE(c::aes256gcm_open(c::random_bytes(32), bytes("aad"), sealed));
    EXPECT_FALSE(c::aes256gcm_open(key, bytes("aae"), sealed));
    EXPECT_FALSE(c::aes256gcm_open(key, {}, sealed));
    // Positions 0 and 12 are the start and the first byte past the nonce's length, the last one is
    // the end. GCM authenticates all of them, so one flipped bit anywhere must fail.
    for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
        Bytes bad = sealed;
        bad[i] ^= 0x80;
        EXPECT_FALSE(c::aes256gcm_open(key, bytes("aad"), bad)) << i;
    }
    // Nonce and tag alone need 12 + 16 = 28 bytes, so 27 can hold no sealed text at all.
    EXPECT_FALSE(c::aes256gcm_open(key, bytes("aad"), std::span(sealed).first(27)));
    EXPECT_FALSE(c::aes256gcm_open(std::span(key).first(16), bytes("aad"), sealed));
    // A 16-byte key is refused in both directions, but differently: opening gives no result,
    // sealing throws.
    EXPECT_THROW(c::aes256gcm_seal(std::span(key).first(16), {}, {}), std::invalid_argument);
}

TEST(Argon2, HashHasThePhcShapeAndRoundTrips) {
    auto a = c::argon2id_hash("correct horse battery");
    auto b = c::argon2id_hash("correct horse battery");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    ASSERT_TRUE(a->starts_with(prefix)) << *a;
    std::string rest = a->substr(prefix.size());
    auto dollar = rest.find('$');
    ASSERT_NE(dollar, std::string::npos);
    // Base64 without padding: 22 characters carry a 16-byte salt, and the 43 after the next '$' a
    // 32-byte hash.
    EXPECT_EQ(dollar, 22u);
    EXPECT_EQ(rest.size() - dollar - 1, 43u);
    EXPECT_NE(*a, *b);  // fresh salts
    EXPECT_TRUE(c::argon2_verify("correct horse battery", *a));
    EXPECT_TRUE(c::argon2_verify("correct horse battery", *b));
    EXPECT_FALSE(c::argon2_verify("correct horse batterz", *a));
    EXPECT_FALSE(c::argon2_verify("", *a));
}

// The reference implementation's argon2id vector ("password", salt "somesalt").
TEST(Argon2, VerifiesReferenceVector) {
    constexpr std::string_view phc =
        "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
    // The string asks for m=65536, not the 19456 our own hashes use, so verifying has to take its
    // settings from the text.
    EXPECT_TRUE(c::argon2_verify("password", phc));
    EXPECT_FALSE(c::argon2_verify("passwore", phc));
}

TEST(Argon2, VerifiesOtherFamiliesAndSettings) {
    Botan::System_RNG rng;
    const std::string pw = "다른 설정의 비밀번호";
    struct Case {
        std::uint8_t family;
        // Memory in KiB, passes and lanes, in the order the text form writes them; Botan's
        // function takes them as p, m, t. In family, 0 is argon2d, 1 argon2i and 2 argon2id.
        std::size_t m, t, p;
    } cases[] = {{1, 4096, 3, 1}, {0, 1024, 1, 2}, {2, 2048, 1, 1}};
    for (const Case& k : cases) {
        std::string phc = Botan::argon2_generate_pwhash(pw.data(), pw.size(), rng, k.p, k.m, k.t, k.family);
        EXPECT_TRUE(c::argon2_verify(pw, phc)) << phc;
        EXPECT_FALSE(c::argon2_verify(pw + "!", phc)) << phc;
        // Without a version the string means version 19.
        std::string no_version = phc;
        // Cuts the five characters "$v=19", so "$argon2i$v=19$m=..." becomes "$argon2i$m=...". Had
        // Botan written none, erase would throw for the missing position.
        no_version.erase(no_version.find("$v=19"), 5);
        EXPECT_TRUE(c::argon2_verify(pw, no_version)) << no_version;
    }
    // Chosen settings must show up in the text, or the hash could not be verified later. 512 KiB
    // is well above Argon2's minimum of 8 KiB per lane, here 16.
    auto ours = c::argon2id_hash(pw, {.memory_kib = 512, .iterations = 1, .parallelism = 2});
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ours->starts_with("$argon2id$v=19$m=512,t=1,p=2$")) << *ours;
    EXPECT_TRUE(c::argon2_verify(pw, *ours));
}

TEST(Argon2, MalformedTextNeverVerifies) {
    const std::string good = "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
    // After three short texts, each entry changes the good one in a single place. The one ending
    // in "d" is subtle: 43 characters hold 258 bits and a hash uses 256, so "c" to "d" alters only
    // an unused bit. A lenient decoder would get the same hash and accept it.
    const char* cases[] = {
        "",
        "garbage",
        "$argon2id$",
        "$scrypt$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=18$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$t=2,m=65536,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$m=65536,t=2$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$m=65536,t=0,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$m=1,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$m=-1,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$m=65536,t=2,p=1$$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$",
        "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ=$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
        "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPd",
        "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc$x",
        "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
    };
    // The control: the unchanged text verifies, so each refusal below comes from its own change
    // and not from the password or the settings.
    ASSERT_TRUE(c::argon2_verify("password", good));
    for (const char* phc : cases) EXPECT_FALSE(c::argon2_verify("password", phc)) << phc;
}

// Botan computes argon2 version 19 only, so version 16 strings parse but do not verify.
TEST(Argon2, Version16IsNotComputed) {
    EXPECT_FALSE(c::argon2_verify(
        "password", "$argon2i$v=16$m=65536,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY"));
}

}  // namespace
