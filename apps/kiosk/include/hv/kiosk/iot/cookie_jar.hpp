#pragma once
// The IoT login's cookie store, as RFC 6265 has a user agent keep cookies: Set-Cookie values
// parsed leniently (section 5.2), stored with their host-only or domain rule, default or given
// path, expiry and flags (5.3), and sent back to the requests they match (5.4). A Domain
// attribute that names a public suffix (libpsl's list) is refused, so one service cannot set
// cookies for a whole registry. Expired cookies and cookies that end with the session are
// kept, never sent: the jar's text form holds every cookie, and a stored login restarts with
// the cookies it had.
//
// The jar is the HTTP client's cookie hook; its lock is held only while cookies are read or
// stored, never across a wait.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hv/http/client.hpp"
#include "hv/time.hpp"

namespace hv::kiosk::iot {

// Which requests a cookie's domain admits. NotPresent and Empty come only from a stored text
// and admit none.
enum class CookieDomainRule { HostOnly, Suffix, NotPresent, Empty };

struct Cookie {
    std::string name;
    std::string value;
    CookieDomainRule rule = CookieDomainRule::HostOnly;
    std::string domain;  // lower case, no leading "."
    std::string path;
    bool path_from_attribute = false;    // false: the default path of the setting address
    std::optional<std::int64_t> expiry;  // Unix seconds; none: ends with the session
    bool secure = false;
    bool http_only = false;
    std::optional<std::string> same_site;  // as given
    bool partitioned = false;
    // The attributes as the Set-Cookie value carried them, written back in the raw form.
    std::optional<std::int64_t> max_age;     // seconds
    std::optional<std::int64_t> expires_at;  // Unix seconds of the Expires date

    friend bool operator==(const Cookie&, const Cookie&) = default;
};

// RFC 6265 5.1.1: a cookie-date into Unix seconds; none when it is no date.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds);
// Name, value and attributes of one Set-Cookie value in the stored order: "HttpOnly",
// "SameSite=", "Partitioned", "Secure", "Path=" (a given path only), "Domain=" (a domain
// cookie only), "Max-Age=", "Expires=".
std::string raw_cookie(const Cookie& cookie);

class CookieJar final : public http::CookieHook {
public:
    explicit CookieJar(const hv::Clock& clock = hv::Clock::system()) : clock_(&clock) {}

    // Stores the cookie of one Set-Cookie value received from `url`; false when it is
    // ignored (no name=value, a Domain the address is not in, a public suffix, no http(s)
    // address). A cookie of the same name, domain and path is replaced in its place.
    bool store(std::string_view url, std::string_view set_cookie);
    // "a=1; b=2": the unexpired cookies that match `url`, longer paths first, then older
    // first; none when no cookie matches.
    std::optional<std::string> cookie_header(std::string_view url) override;
    void store_set_cookies(std::string_view url, std::span<const std::string> values) override;

    // Every cookie, in the order they were first stored.
    std::vector<Cookie> cookies() const;
    // Adds a cookie as stored (a later one with the same name, domain and path replaces it).
    void insert(Cookie cookie);

private:
    mutable std::mutex mu_;
    const hv::Clock* clock_;
    std::vector<Cookie> cookies_;
};

// The jar's text form (an indented JSON array of stored cookies, one line feed at the end):
// every cookie, expired and session cookies included. The empty text if it cannot be written.
std::string save_cookie_jar(const CookieJar& jar);
// The jar of a text from save_cookie_jar; an empty jar for any other text (the empty text, a
// record that is no cookie), without a word.
std::shared_ptr<CookieJar> load_cookie_jar(std::string_view text, const hv::Clock& clock = hv::Clock::system());

}  // namespace hv::kiosk::iot
