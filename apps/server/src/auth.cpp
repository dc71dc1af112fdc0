/*
 * Sets and checks the operator password, makes session tokens and their digests, and limits
 * password guessing. A check first takes an Attempt from LoginFailures, then reads the stored
 * hash, verifies, and settles the attempt as wrong, right or released. Recorded failures and
 * attempts in progress are counted together under one mutex, so parallel guesses cannot slip past
 * the threshold.
 */
#include "hv/server/auth.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "hv/server/store.hpp"
#include "hv/time.hpp"

namespace hv::server {
namespace {

// Used for hashing alone: verify_password passes no parameters, just the stored string. 19456 KiB
// is 19 MiB.
constexpr crypto::Argon2Params password_params{.memory_kib = 19456, .iterations = 2, .parallelism = 1};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Unicode scalar values, not bytes: 12 Hangul syllables are 12 characters.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += is_continuation(c) ? 0 : 1;
    return n;
}

// The code point that starts at s[0], or none for a broken sequence.
std::optional<char32_t> decode_at(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto c0 = static_cast<unsigned char>(s[0]);
    // The lead byte's high bits give the length; a continuation byte or 0xF8 and above gives 0.
    // For ED 95 9C, 0xED >> 4 is 0xE, so three bytes.
    std::size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || s.size() < len) return std::nullopt;
    if (len == 1) return c0;
    // Keeps the lead byte's payload bits. With length 3 the mask is 0x0F: 0xED gives 0xD, then
    // 0x355, then U+D55C.
    char32_t cp = c0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!is_continuation(c)) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    return cp;
}

std::optional<char32_t> first_char(std::string_view s) { return decode_at(s); }

std::optional<char32_t> last_char(std::string_view s) {
    std::size_t i = s.size();
    while (i > 0 && is_continuation(static_cast<unsigned char>(s[i - 1]))) --i;
    // Empty text, or nothing but continuation bytes: there is no lead byte to decode from.
    if (i == 0) return std::nullopt;
    return decode_at(s.substr(i - 1));
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

Status check_password_rules(std::string_view password) {
    if (count_chars(password) < min_password_chars)
        return fail(fmt::format("비밀번호는 {}자 이상이어야 합니다.", min_password_chars));
    auto first = first_char(password);
    auto last = last_char(password);
    if ((first && is_white_space(*first)) || (last && is_white_space(*last)))
        return fail("비밀번호의 앞뒤에 공백을 둘 수 없습니다.");
    return {};
}

Result<std::string> hash_password(std::string_view password) {
    return with_context(crypto::argon2id_hash(password, password_params), "비밀번호 해시를 만들지 못했다");
}

bool verify_password(std::string_view password, std::string_view stored) {
    return crypto::argon2_verify(password, stored);
}

Result<proto::SessionToken> random_token() {
    auto bytes = crypto::try_random_bytes(proto::SessionToken::size);
    if (!bytes) return fail(std::move(bytes).error().context("OS 에서 무작위 값을 얻지 못했다"));
    std::array<std::uint8_t, proto::SessionToken::size> raw{};
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    return proto::SessionToken(raw);
}

TokenDigest token_digest(const proto::SessionToken& token) { return crypto::sha256(token.bytes()); }

void record_login_failure(FailureList& list, std::int64_t now) { list.push_back(now); }

bool login_locked_out(FailureList& list, std::int64_t now) {
    if (list.empty()) return false;
    // Entries are appended in time order, so ageing out only ever happens at the front; one
    // later than now (a clock set back) counts as recent.
    while (!list.empty() && now - list.front() >= lockout_window_ms) list.pop_front();
    return list.size() >= lockout_threshold;
}

// Moving takes the owner away from the source, so one reserved place is settled once.
LoginFailures::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), now_(other.now_) {}

// An attempt dropped without a verdict, as when an exception unwinds, counts as a failure.
LoginFailures::Attempt::~Attempt() { settle(true); }

void LoginFailures::Attempt::wrong() { settle(true); }
void LoginFailures::Attempt::right() { settle(false); }

void LoginFailures::Attempt::release() { settle(false); }

void LoginFailures::Attempt::settle(bool failed) {
    // Besides repeated settling, this covers the moved-from temporary in the begin functions: it
    // is destroyed while mutex_ is still held, and locking again there would deadlock.
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        // The place is given up and the failure recorded under one lock, so turn cannot run
        // between them and miss this attempt.
        --owner_->in_progress_;
        if (failed) record_login_failure(owner_->failures_, now_);
    }
    // All waiters wake, since one outcome may free a place or lock everybody out.
    owner_->settled_.notify_all();
    owner_ = nullptr;
}

// Needs mutex_ held by the caller.
LoginFailures::Turn LoginFailures::turn(std::int64_t now) {
    // Called for its pruning of aged entries; the size is compared next.
    login_locked_out(failures_, now);
    if (failures_.size() >= lockout_threshold) return Turn::Locked;
    // Attempts in progress are treated as possible failures. With a threshold of 5, three failures
    // and two attempts running make the next caller wait until one settles.
    if (failures_.size() + in_progress_ >= lockout_threshold) return Turn::Wait;
    return Turn::Go;
}

std::expected<LoginFailures::Attempt, LoginFailures::Turn> LoginFailures::try_begin_attempt(std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (Turn t = turn(now); t != Turn::Go) return std::unexpected(t);
    ++in_progress_;
    return Attempt(*this, now);
}

std::optional<LoginFailures::Attempt> LoginFailures::begin_attempt(std::int64_t now) {
    std::unique_lock lock(mutex_);
    // Every attempt in progress is verifying on a thread of its own, so the wait ends.
    Turn t;
    settled_.wait(lock, [&] { return (t = turn(now)) != Turn::Wait; });
    if (t == Turn::Locked) return std::nullopt;
    ++in_progress_;
    return Attempt(*this, now);
}

bool LoginFailures::locked_out(std::int64_t now) {
    std::lock_guard lock(mutex_);
    return turn(now) == Turn::Locked;
}

std::size_t LoginFailures::in_progress() const {
    std::lock_guard lock(mutex_);
    return in_progress_;
}

Result<PasswordVerdict> check_operator_password(LoginFailures& failures, Store& store, std::string_view password,
                                                std::int64_t now) {
    auto attempt = failures.begin_attempt(now);
    if (!attempt) return PasswordVerdict::Locked;
    auto stored = store.password_hash();
    if (!stored) {
        // A store error says nothing about the password, so the place is returned without a
        // failure; the destructor would have recorded one.
        attempt->release();
        return fail(std::move(stored).error());
    }
    if (!*stored) {
        attempt->release();
        return PasswordVerdict::NotConfigured;
    }
    if (!verify_password(password, **stored)) {
        attempt->wrong();
        return PasswordVerdict::Wrong;
    }
    attempt->right();
    return PasswordVerdict::Right;
}

Status set_operator_password(Store& store, std::string_view password) {
    // Rules and hashing come before the write, so a refusal leaves the stored password as it was.
    HV_TRY_VOID(check_password_rules(password));
    auto hash = HV_TRY(hash_password(password));
    return store.set_password(hash, now_ms());
}

}  // namespace hv::server
