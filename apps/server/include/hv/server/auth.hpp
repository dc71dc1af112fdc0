#pragma once
// Operator authentication: the rules for a new operator password, its argon2id hash, session
// tokens and their digests, and the wrong-password lock-out shared by every operator link.
// Nothing here touches the network; only check_operator_password reads the store.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hv/crypto.hpp"
#include "hv/error.hpp"
#include "hv/proto/identity.hpp"

namespace hv::server {

class Store;

using TokenDigest = crypto::Digest;

inline constexpr std::size_t min_password_chars = 12;
inline constexpr std::int64_t session_lifetime_ms = 2'592'000'000;  // 30 days, not extended by use
inline constexpr std::int64_t lockout_window_ms = 60'000;
inline constexpr std::size_t lockout_threshold = 5;

// The rules for a new password; the error is the sentence shown to the person who typed it.
Status check_password_rules(std::string_view password);
// argon2id v19, m=19456 t=2 p=1, fresh 16-byte salt, in PHC string form.
Result<std::string> hash_password(std::string_view password);
// True only for a well-formed argon2 PHC string that the password matches. CPU- and
// memory-heavy: run it on a blocking worker thread, never on a network thread.
bool verify_password(std::string_view password, std::string_view stored);

Result<proto::SessionToken> random_token();
// SHA-256 of the 32 raw token bytes (not of their hexadecimal text).
TokenDigest token_digest(const proto::SessionToken& token);

// The wrong-password list as the lock-out rules see it: times in the order recorded.
using FailureList = std::deque<std::int64_t>;
void record_login_failure(FailureList& list, std::int64_t now);
// Drops entries 60 s old or older from the front; true when 5 or more remain.
bool login_locked_out(FailureList& list, std::int64_t now);

// The server's one wrong-password list behind its own lock, together with the password
// verifications in progress. A login goes on to verify only while the verifications in progress
// cannot, all found wrong, use up the limit; otherwise it waits for one of them to settle. So
// logins verifying at the same time never get past the lock-out, and a right password is
// refused only when wrong ones already recorded lock password logins. The lock is never held
// across a verification.
class LoginFailures {
public:
    // A password verification in progress. Settle it with wrong() or right(); release() ends it
    // without a verdict (no password set, store failure). One left unsettled when it ends
    // (the worker failed) counts as a wrong password.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        ~Attempt();

        void wrong();  // records the login time as a wrong password
        void right();
        void release();

    private:
        friend class LoginFailures;
        Attempt(LoginFailures& owner, std::int64_t now) : owner_(&owner), now_(now) {}
        void settle(bool failed);

        LoginFailures* owner_;
        std::int64_t now_;
    };

    // Where a password login stands at its login time.
    enum class Turn {
        Go,      // it may verify
        Wait,    // the verifications in progress could still use up the limit
        Locked,  // recorded wrong passwords lock password logins
    };
    // Without waiting: the attempt when the turn is Go, else the turn.
    std::expected<Attempt, Turn> try_begin_attempt(std::int64_t now);
    // Waits while the turn is Wait; none when password logins are locked at `now`. It blocks
    // its thread: call it on a worker, never on a network loop.
    std::optional<Attempt> begin_attempt(std::int64_t now);
    // True when the recorded wrong passwords lock password logins at `now`.
    bool locked_out(std::int64_t now);
    std::size_t in_progress() const;

private:
    Turn turn(std::int64_t now);  // the caller holds mutex_

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    FailureList failures_;
    std::size_t in_progress_ = 0;
};

// Checks the password rules (the error is then the rule's sentence), hashes and stores the
// new operator password; every operator session ends with it.
Status set_operator_password(Store& store, std::string_view password);

enum class PasswordVerdict { Locked, NotConfigured, Wrong, Right };

// One password login up to the verdict, as a blocking call for a worker pool: the lock-out
// check (waiting its turn behind verifications in progress), the stored hash, the argon2 verification and the recording
// of a wrong password, all at the one login time `now`. The error is the store's, when the hash cannot be read.
Result<PasswordVerdict> check_operator_password(LoginFailures& failures, Store& store, std::string_view password,
                                                std::int64_t now);

}  // namespace hv::server
