/*
 * Defines the checked identity values of the fleet: kiosk IDs, device keys and their confirmation
 * codes, release versions, channels, IoT endpoints and session tokens. Text passes a format check
 * before a value is built, and a refusal usually carries the rejected text so that its message can
 * quote it. Device keys feed two derivations, a short code for people to compare and the check of
 * a signed challenge. Release versions also have an ordering of their own, which compares digit
 * runs as numbers.
 */
#include "hv/proto/identity.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "hv/crypto.hpp"
#include "hv/proto/labels.hpp"
#include "hv/text.hpp"

namespace hv::proto {
namespace {

using hv::decode_utf8;

bool is_crockford(char c) { return crockford_alphabet.find(c) != std::string_view::npos; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_letter(char c) { return is_ascii_lower(c) || (c >= 'A' && c <= 'Z'); }

// Unicode White_Space.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Finds the first and last characters that are not white space and returns the view between them.
// For "  dev " first becomes 2 and end becomes 5, giving "dev"; if everything is space, first
// stays at the size and end at 0, so the result is empty.
std::string_view trim_unicode_space(std::string_view s) {
    std::size_t first = s.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        auto d = decode_utf8(s, pos);
        // A byte that does not decode counts as one visible character, so malformed input is kept
        // for the later format check and the loop still advances.
        std::size_t len = d ? d->len : 1;
        if (!d || !is_unicode_space(d->cp)) {
            first = std::min(first, pos);
            end = pos + len;
        }
        pos += len;
    }
    return first < end ? s.substr(first, end - first) : std::string_view{};
}

std::string quoted_message(std::string_view first, std::string_view text, std::string_view last) {
    std::string out(first);
    out += quoted_form(text);
    out += last;
    return out;
}

std::string debug_form(std::string_view kind, std::string_view text) {
    return fmt::format("{}({})", kind, quoted_form(text));
}

bool is_kiosk_id(std::string_view s) {
    // The length is tested first, so begin() + 4 stays within the text; four prefix characters and
    // eight Crockford characters make 12.
    return s.size() == 12 && s.starts_with("KSK-") && std::all_of(s.begin() + 4, s.end(), is_crockford);
}

bool is_confirmation_code(std::string_view s) {
    // Three groups of four joined by "-": any other count of "-" leaves a group of another size.
    if (s.size() != 14 || s[4] != '-' || s[9] != '-') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 4 || i == 9) continue;
        if (!is_crockford(s[i])) return false;
    }
    return true;
}

bool is_release_version(std::string_view s) {
    // The empty case must be refused before s[0] is read.
    if (s.empty() || s.size() > 40) return false;
    if (!is_ascii_letter(s[0]) && !is_ascii_digit(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
    });
}

bool is_iot_api_name(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    if (!is_ascii_lower(s[0]) && !is_ascii_digit(s[0])) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
}

// The address without its trailing "/" when it passes, else nothing.
std::optional<std::string_view> checked_iot_api_url(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // The range excludes spaces, control characters and all non-ASCII bytes.
    bool visible = std::all_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x21 && b <= 0x7E;
    });
    if (!visible) return std::nullopt;
    std::size_t prefix = s.starts_with("https://") ? 8 : s.starts_with("http://") ? 7 : 0;
    if (prefix == 0 || s.size() <= prefix || s.size() > 200) return std::nullopt;
    return s;
}

}  // namespace

// Takes milliseconds and returns whole seconds, rounded down: 5999 and 3000 differ by 2999 and
// give 2. If the later time is not after the earlier one, the result is 0 rather than a wrapped
// number.
std::uint64_t elapsed_secs(std::int64_t later, std::int64_t earlier) {
    if (later <= earlier) return 0;
    // The difference of two signed 64-bit values always fits the unsigned range.
    return (static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier)) / 1000;
}

std::string version_text(std::string_view program, std::string_view version) {
    return fmt::format("{} {} (proto v{})", program, version, proto_major);
}

// Writes the low 5 * n bits as n characters, highest group first, padding with '0' and dropping
// any higher bits. With n = 3, the value 70 gives the alphabet entries 0, 2 and 6, since 70 = 2 *
// 32 + 6.
std::string crockford_encode(std::uint64_t value, unsigned n) {
    std::string out(n, '0');
    for (unsigned i = 0; i < n; ++i) {
        unsigned shift = 5 * (n - 1 - i);
        // Shifting a 64-bit value by 64 or more is undefined, so positions beyond its width are
        // filled with '0'.
        out[i] = shift < 64 ? crockford_alphabet[(value >> shift) & 31] : '0';
    }
    return out;
}

// ---- Refusals ----

std::string InvalidKioskId::message() const {
    return quoted_message("키오스크 ID 형식이 아니다: ", text, " (예: KSK-7QF2K3M9)");
}
std::string InvalidKioskId::debug_text() const { return debug_form("InvalidKioskId", text); }

std::string InvalidPublicKey::message() const { return "기기 공개키 형식이 아니다 (P-256 SEC1 압축 33바이트, 16진수)"; }
std::string InvalidPublicKey::debug_text() const { return "InvalidPublicKey"; }

std::string InvalidFingerprint::message() const {
    return quoted_message("확인 코드 형식이 아니다: ", text, " (예: M4T8-W2QD-9KXR)");
}
std::string InvalidFingerprint::debug_text() const { return debug_form("InvalidFingerprint", text); }

std::string InvalidVersion::message() const {
    return quoted_message("릴리스 버전 형식이 아니다: ", text,
                          " (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: "
                          "2026.11.09-1)");
}
std::string InvalidVersion::debug_text() const { return debug_form("InvalidVersion", text); }

std::string InvalidChannel::message() const { return quoted_message("채널은 dev 나 prod 다: ", text, ""); }
std::string InvalidChannel::debug_text() const { return debug_form("InvalidChannel", text); }

std::string InvalidIotApiName::message() const {
    return quoted_message("iot-api 이름 형식이 아니다: ", text,
                          " (영문 소문자·숫자·`-`·`_`, 영문 소문자나 숫자로 시작, 20자까지. "
                          "예: dev)");
}
std::string InvalidIotApiName::debug_text() const { return debug_form("InvalidIotApiName", text); }

std::string InvalidIotApiUrl::message() const {
    return quoted_message("iot-api 주소 형식이 아니다: ", text, " (https:// 나 http:// 로 시작하는 주소, 200자까지)");
}
std::string InvalidIotApiUrl::debug_text() const { return debug_form("InvalidIotApiUrl", text); }

std::string InvalidIotApiSpec::message() const {
    if (auto* e = std::get_if<NoEquals>(&reason))
        return quoted_message("`이름=주소` 꼴이 아니다: ", e->text, " (예: dev=https://iot.example.com)");
    if (auto* e = std::get_if<Name>(&reason)) return e->message();
    // With the other two reasons ruled out, the variant must hold Url; a new reason needs its own
    // branch above, or std::get would throw.
    return std::get<Url>(reason).message();
}
std::string InvalidIotApiSpec::debug_text() const {
    if (auto* e = std::get_if<NoEquals>(&reason)) return debug_form("InvalidIotApiSpec::NoEquals", e->text);
    if (auto* e = std::get_if<Name>(&reason)) return "InvalidIotApiSpec::Name(" + e->debug_text() + ")";
    return "InvalidIotApiSpec::Url(" + std::get<Url>(reason).debug_text() + ")";
}

// ---- Kiosk ID ----

std::expected<KioskId, InvalidKioskId> kiosk_id_new(std::string text) {
    // The text is moved only after the check, into either the refusal or the ID, so no copy is
    // made on either path.
    if (!is_kiosk_id(text)) return std::unexpected(InvalidKioskId(std::move(text)));
    return KioskId(std::move(text));
}

std::expected<KioskId, InvalidKioskId> kiosk_id_from_str(std::string_view text) {
    return kiosk_id_new(std::string(text));
}

KioskId kiosk_id_generate() {
    std::array<std::uint8_t, 5> random{};
    hv::crypto::random_bytes(random);
    std::uint64_t v = 0;
    // Packs the five bytes with the first one highest, filling the low 40 bits.
    for (auto b : random) v = v << 8 | b;
    // 40 bits make exactly 8 Crockford characters, so the check cannot fail.
    return *kiosk_id_new("KSK-" + crockford_encode(v, 8));
}

std::string app_pipe_name(const KioskId& kiosk) { return "\\\\.\\pipe\\halvora-kiosk-" + kiosk.str(); }

// ---- Device key and confirmation code ----

std::string DevicePublicKey::to_hex() const { return hv::hex_encode(bytes_); }

std::expected<DevicePublicKey, InvalidPublicKey> public_key_from_bytes(std::span<const std::uint8_t> bytes) {
    // The size test comes first so that an empty span never reaches bytes[0]. The bytes 0x02 and
    // 0x03 are the two SEC1 prefixes for a compressed point.
    if (bytes.size() != DevicePublicKey::size || (bytes[0] != 0x02 && bytes[0] != 0x03))
        return std::unexpected(InvalidPublicKey{});
    std::array<std::uint8_t, DevicePublicKey::size> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return DevicePublicKey(key);
}

std::expected<DevicePublicKey, InvalidPublicKey> public_key_from_hex(std::string_view text) {
    auto bytes = hv::hex_decode(text);
    // Undecodable hex and a wrongly shaped key give the same refusal, which carries no text.
    if (!bytes) return std::unexpected(InvalidPublicKey{});
    return public_key_from_bytes(*bytes);
}

// Hashes the tag, a zero byte and the key, then shows the start of the digest as three groups of
// four characters. Any change to these steps changes the code of every key, so codes noted earlier
// would no longer match.
Fingerprint key_fingerprint(const DevicePublicKey& key) {
    hv::Bytes message(labels::fingerprint_tag.begin(), labels::fingerprint_tag.end());
    message.push_back(0);
    message.insert(message.end(), key.bytes().begin(), key.bytes().end());
    auto d = hv::crypto::sha256(message);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | d[i];
    // The first 8 digest bytes give 64 bits; dropping the lowest 4 leaves 60, exactly 12
    // characters of 5 bits.
    std::string t = crockford_encode(v >> 4, 12);
    return Fingerprint(t.substr(0, 4) + "-" + t.substr(4, 4) + "-" + t.substr(8, 4));
}

// The text is taken as it stands, without trimming, so callers must remove surrounding space
// themselves.
std::expected<Fingerprint, InvalidFingerprint> confirmation_code_from_str(std::string_view text) {
    if (!is_confirmation_code(text)) return std::unexpected(InvalidFingerprint(std::string(text)));
    return Fingerprint(std::string(text));
}

// ---- Challenge and proof ----

hv::Result<hv::Bytes> signature_from_hex(std::string_view text) { return hv::hex_decode(text); }

// Builds the signed bytes as tag, zero byte, 32-byte nonce and kiosk ID. The signer must produce
// the same sequence, or verification fails. The fixed nonce length marks where the ID begins, and
// including the ID ties a proof to one kiosk.
hv::Bytes challenge_message(std::span<const std::uint8_t, 32> nonce, const KioskId& kiosk) {
    hv::Bytes message(labels::challenge_tag.begin(), labels::challenge_tag.end());
    message.push_back(0);
    message.insert(message.end(), nonce.begin(), nonce.end());
    message.insert(message.end(), kiosk.str().begin(), kiosk.str().end());
    return message;
}

bool verify_proof(const DevicePublicKey& key, std::span<const std::uint8_t, 32> nonce, const KioskId& kiosk,
                  std::span<const std::uint8_t> signature) {
    // signature_from_hex accepts other lengths, so the 64-byte rule is enforced here, before the
    // crypto call.
    if (signature.size() != 64) return false;
    return hv::crypto::p256_verify(key.bytes(), challenge_message(nonce, kiosk), signature);
}

std::optional<KeyPoint> key_point(const DevicePublicKey& key) { return hv::crypto::p256_uncompressed(key.bytes()); }

// Checks the same message as the overload above, but takes a point already expanded by key_point,
// so a caller checking one key repeatedly need not expand it each time.
bool verify_proof(const KeyPoint& point, std::span<const std::uint8_t, 32> nonce, const KioskId& kiosk,
                  std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    return hv::crypto::p256_verify(point, challenge_message(nonce, kiosk), signature);
}

// ---- Release version, channel ----

std::expected<ReleaseVersion, InvalidVersion> release_version_new(std::string text) {
    if (!is_release_version(text)) return std::unexpected(InvalidVersion(std::move(text)));
    return ReleaseVersion(std::move(text));
}

std::expected<ReleaseVersion, InvalidVersion> release_version_from_str(std::string_view text) {
    return release_version_new(std::string(text));
}

std::string debug_text(const ReleaseVersion& version) { return debug_form("ReleaseVersion", version.str()); }

namespace {

// The run that starts at `at`: all digits or all other characters.
std::string_view run_at(std::string_view text, std::size_t at) {
    // The position must be inside the text. The run then holds at least one character, which keeps
    // the loop in release_version_newer moving; "1.10-2" splits into "1", ".", "10", "-" and "2".
    const bool digits = is_ascii_digit(text[at]);
    std::size_t end = at;
    while (end < text.size() && is_ascii_digit(text[end]) == digits) ++end;
    return text.substr(at, end - at);
}

// Gives nothing for a run that is not digits, and also for digits too large for 64 bits;
// compare_runs then treats both as text.
std::optional<std::uint64_t> run_number(std::string_view run) {
    if (run.empty() || !is_ascii_digit(run[0])) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    if (ec != std::errc{} || end != run.data() + run.size()) return std::nullopt;
    return value;
}

// Negative, zero or positive as run `a` orders before, with or after run `b`.
int compare_runs(std::string_view a, std::string_view b) {
    const auto na = run_number(a);
    const auto nb = run_number(b);
    // Numeric order decides first, so "9" comes before "10" although its byte is larger.
    if (na && nb && *na != *nb) return *na < *nb ? -1 : 1;
    // A run with a number orders before one without, whatever their bytes are.
    if (na.has_value() != nb.has_value()) return na ? -1 : 1;
    // Equal numbers may be spelled differently, so bytes settle the tie: "007" orders before "7".
    const int bytes = a.compare(b);
    return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

}  // namespace

// Walks both versions run by run and lets the first difference decide. For "1.10" against "1.9"
// the runs "1" and "." match, then 10 beats 9, so the result is true. Identical versions give
// false, and the format is not checked here.
bool release_version_newer(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::string_view ra = run_at(a, i);
        const std::string_view rb = run_at(b, j);
        if (const int c = compare_runs(ra, rb); c != 0) return c > 0;
        i += ra.size();
        j += rb.size();
    }
    // Equal so far: the one with runs left over has more of them.
    return i < a.size();
}

std::expected<Channel, InvalidChannel> channel_from_str(std::string_view text) {
    if (text == "dev") return Channel::Dev;
    if (text == "prod") return Channel::Prod;
    return std::unexpected(InvalidChannel(std::string(text)));
}

// Every value other than Dev reads as "prod", so a new channel needs its own case here.
std::string_view channel_text(Channel channel) { return channel == Channel::Dev ? "dev" : "prod"; }

// ---- IoT endpoints ----

std::expected<IotApiName, InvalidIotApiName> iot_api_name_new(std::string text) {
    if (!is_iot_api_name(text)) return std::unexpected(InvalidIotApiName(std::move(text)));
    return IotApiName(std::move(text));
}

std::expected<IotApiName, InvalidIotApiName> iot_api_name_from_str(std::string_view text) {
    return iot_api_name_new(std::string(text));
}

std::expected<IotApiUrl, InvalidIotApiUrl> iot_api_url_new(std::string text) {
    auto stripped = checked_iot_api_url(text);
    if (!stripped) return std::unexpected(InvalidIotApiUrl(std::move(text)));
    // Only trailing slashes were removed, so the accepted address is a prefix of the text and
    // shortening in place is enough. A refusal instead keeps the text as given, slashes included.
    text.resize(stripped->size());
    return IotApiUrl(std::move(text));
}

// Splits at the first '=', so the address may contain more of them. Space around both parts is
// trimmed, making " dev " the name "dev". The name is checked first, so when both parts are wrong
// only the name is reported.
std::expected<IotApi, InvalidIotApiSpec> parse_iot_api_spec(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos)
        return std::unexpected(InvalidIotApiSpec(InvalidIotApiSpec::NoEquals{std::string(text)}));
    auto name = iot_api_name_from_str(trim_unicode_space(text.substr(0, eq)));
    if (!name) return std::unexpected(InvalidIotApiSpec(std::move(name).error()));
    auto url = iot_api_url_new(std::string(trim_unicode_space(text.substr(eq + 1))));
    if (!url) return std::unexpected(InvalidIotApiSpec(std::move(url).error()));
    return IotApi{std::move(*name), std::move(*url)};
}

// ---- Session token ----

std::string SessionToken::to_hex() const { return hv::hex_encode(bytes_); }

bool operator==(const SessionToken& a, const SessionToken& b) { return hv::crypto::equal(a.bytes_, b.bytes_); }

hv::Result<SessionToken> session_token_from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return hv::fail("Odd number of digits");
    // Decoding writes into a fixed array, so the text must hold exactly two digits for each byte.
    if (text.size() != 2 * SessionToken::size) return hv::fail("Invalid string length");
    std::array<std::uint8_t, SessionToken::size> bytes{};
    HV_TRY_VOID(hv::hex_decode_into(text, bytes));
    return SessionToken(bytes);
}

// Leaves the bytes out, so debug output that includes a session does not reveal its token.
std::string debug_text(const SessionToken&) { return "SessionToken(…)"; }

}  // namespace hv::proto
