/*
 * Takes apart Set-Cookie values, keeps the resulting cookies in one vector behind a mutex, builds
 * the Cookie header for a URL, and turns the jar into stored text and back. A received value goes
 * through parse_set_cookie, and store then applies the request address, the clock and the public
 * suffix list. A stored cookie goes through the same parser, but its path, domain rule and expiry
 * come from the separate stored fields. The order of the vector stands for creation time: a
 * replaced cookie keeps its place, trimming cuts from the front, and the header's sort depends on
 * it.
 */
#include "hv/kiosk/iot/cookie_jar.hpp"

#include <libpsl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "hv/kiosk/records/stored.hpp"
#include "hv/overloaded.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::iot {
namespace {

// The latest time a text of the stored form can hold: 9999-12-31T23:59:59Z.
constexpr std::int64_t latest_second = 253'402'300'799;
// Past this many cookies the oldest go first, expired ones before any other: a service that
// sets a new name on every answer must not grow the stored login without end.
constexpr std::size_t most_cookies = 3000;

// Lower case because parse_cookie_date lowers a token's first three letters before the search. The
// index plus one is the month number, so the order must stay.
constexpr std::array<std::string_view, 12> month_names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
// RFC 6265 trims only space and tab.
std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The delimiter set of RFC 6265 5.1.1. The colon (0x3A) falls in the gap between two ranges, so
// "10:18:14" stays one token for hms_time.
bool date_delimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// 1*max digits at the front of `s`, followed by nothing or a non-digit; the value and the
// number of digits.
std::optional<std::pair<int, std::size_t>> leading_digits(std::string_view s, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && is_digit(s[n])) {
        // A digit beyond `max` refuses the whole token instead of cutting it: with a max of 2,
        // "123" gives nothing, while "12th" gives 12 and a count of 2. This also keeps a
        // four-digit year from being taken for a day.
        if (n == max) return std::nullopt;
        v = v * 10 + (s[n] - '0');
        ++n;
    }
    if (n < min) return std::nullopt;
    return std::pair{v, n};
}

// Three fields of one or two digits: "8:05:09" gives {8, 5, 9}. Text after the last field is
// ignored when it starts with a non-digit. Ranges are not checked here, so "99:99:99" passes and
// parse_cookie_date must refuse it.
std::optional<std::array<int, 3>> hms_time(std::string_view token) {
    std::array<int, 3> parts{};
    std::string_view rest = token;
    for (int i = 0; i < 3; ++i) {
        auto d = leading_digits(rest, 1, 2);
        if (!d) return std::nullopt;
        parts[static_cast<std::size_t>(i)] = d->first;
        rest.remove_prefix(d->second);
        if (i < 2) {
            if (rest.empty() || rest.front() != ':') return std::nullopt;
            rest.remove_prefix(1);
        }
    }
    return parts;
}

// Days since 1970-01-01, negative before it: 1970-01-02 gives 1. The date must exist, so both
// callers check ymd.ok() first.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

// Keeps a time within what a four-digit year can write, with 1970 as the lower end. http_date
// depends on the result not being negative.
std::int64_t clamp_second(std::int64_t s) { return std::clamp<std::int64_t>(s, 0, latest_second); }

std::int64_t now_seconds(const hv::Clock& clock) {
    const std::int64_t ms = clock.now_ms();
    return ms < 0 ? 0 : ms / 1000;
}

// Guards the upper end only. store passes a time of zero or more and a positive age, so the sum
// cannot fall below the range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// RFC 6265 5.2.2: an optional "-" then digits; saturates rather than wraps.
std::optional<std::int64_t> parse_max_age(std::string_view v) {
    if (v.empty()) return std::nullopt;
    const bool negative = v.front() == '-';
    std::string_view digits = negative ? v.substr(1) : v;
    // A lone "-", "+5" and "1.5" all end here, and the caller then ignores the attribute but keeps
    // the cookie.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    std::int64_t n = 0;
    for (char c : digits) {
        // Tested before multiplying, since signed overflow is undefined: n * 10 + digit fits
        // exactly when n is no larger than (max - digit) / 10.
        if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            n = std::numeric_limits<std::int64_t>::max();
            break;
        }
        n = n * 10 + (c - '0');
    }
    // n is at most the largest 64-bit value, so negating it cannot overflow.
    return negative ? -n : n;
}

// What the cookie rules need from a request URL. The host is in lower case so that it can be
// compared byte by byte with a cookie's domain, and the path stays percent-encoded as in the URL.
struct Address {
    bool secure = false;
    bool ip = false;
    std::string host;
    std::string path;
};

std::optional<Address> address_of(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return std::nullopt;
    Address a;
    if (u->scheme_id() == boost::urls::scheme::https)
        a.secure = true;
    else if (u->scheme_id() != boost::urls::scheme::http)
        return std::nullopt;
    // Only a name or an IP address can own cookies here. The `ip` flag later limits domain_matches
    // to an exact match, because the tail of an address is no parent domain.
    switch (u->host_type()) {
        case boost::urls::host_type::name: a.host = lower(u->host()); break;
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            a.ip = true;
            a.host = lower(u->encoded_host());
            break;
        default: return std::nullopt;
    }
    if (a.host.empty()) return std::nullopt;
    a.path = std::string(u->encoded_path());
    return a;
}

// RFC 6265 5.1.4.
std::string default_path(std::string_view uri_path) {
    if (uri_path.empty() || uri_path.front() != '/') return "/";
    // Everything before the last slash: "/a/b" gives "/a", "/a/" gives "/a", and "/a" gives "/".
    const std::size_t last = uri_path.rfind('/');
    if (last == 0) return "/";
    return std::string(uri_path.substr(0, last));
}

// A cookie path covers itself and whatever lies below it at a slash: "/docs" matches "/docs" and
// "/docs/x" but not "/docsx".
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
    if (request_path.empty() || request_path.front() != '/') request_path = "/";
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // The index is in range: the request path starts with the cookie path and is not equal to it,
    // so it is longer.
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

bool domain_matches(const Address& a, std::string_view domain) {
    if (a.host == domain) return true;
    // The byte before the suffix must be a dot, so "a.example.com" matches "example.com" and
    // "badexample.com" does not. The strict size comparison keeps that index from going below
    // zero.
    return !a.ip && a.host.size() > domain.size() && a.host.ends_with(domain) &&
           a.host[a.host.size() - domain.size() - 1] == '.';
}

bool public_suffix(const std::string& domain) {
    // Loaded once, on the first call, and kept for the life of the process; the language makes
    // this initialisation safe between threads. The built-in list is the fallback when psl_latest
    // gives none.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list != nullptr && psl_is_public_suffix(list, domain.c_str()) != 0;
}

// A Set-Cookie value taken apart (RFC 6265 5.2), before the request address is applied.
struct Parsed {
    Cookie cookie;
    std::optional<std::string> domain_attribute;  // lower case, leading "." dropped
    std::optional<std::string> path_attribute;
};

// Serves both store and load_cookie_jar, so a change in what it accepts also changes which saved
// jars can be read back. Attributes it does not know are skipped, and a repeated attribute is
// overwritten by its later usable value.
std::optional<Parsed> parse_set_cookie(std::string_view text) {
    const std::size_t semi = text.find(';');
    const std::string_view pair = text.substr(0, semi);
    const std::size_t eq = pair.find('=');
    // A pair without "=" is refused, and so is an empty name further down. Only the first "="
    // splits, so "a=b=c" is the name "a" with the value "b=c".
    if (eq == std::string_view::npos) return std::nullopt;
    Parsed p;
    p.cookie.name = trim_wsp(pair.substr(0, eq));
    p.cookie.value = trim_wsp(pair.substr(eq + 1));
    if (p.cookie.name.empty()) return std::nullopt;
    // At the top of each pass `rest` is either empty or starts with a ";", which is why the loop
    // can drop one character without looking.
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ";"
        const std::size_t next = rest.find(';');
        const std::string_view av = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
        const std::size_t aeq = av.find('=');
        const std::string_view name = trim_wsp(av.substr(0, aeq));
        const std::string_view value =
            aeq == std::string_view::npos ? std::string_view{} : trim_wsp(av.substr(aeq + 1));
        Cookie& c = p.cookie;
        if (iequals(name, "expires")) {
            // A date that cannot be read leaves any earlier Expires standing; Max-Age behaves the
            // same way.
            if (auto at = parse_cookie_date(value)) c.expires_at = *at;
        } else if (iequals(name, "max-age")) {
            if (auto age = parse_max_age(value)) c.max_age = *age;
        } else if (iequals(name, "domain")) {
            // An empty Domain is ignored as an attribute, not as a cookie.
            if (value.empty()) continue;
            std::string_view d = value;
            if (d.front() == '.') d.remove_prefix(1);
            // A Domain of just "." becomes an empty text here, which store treats like no Domain
            // at all.
            p.domain_attribute = lower(d);
        } else if (iequals(name, "path")) {
            // Unlike Expires, an unusable Path clears an earlier one, so store falls back to
            // default_path.
            p.path_attribute =
                (value.empty() || value.front() != '/') ? std::nullopt : std::optional(std::string(value));
        } else if (iequals(name, "secure")) {
            c.secure = true;
        } else if (iequals(name, "httponly")) {
            c.http_only = true;
        } else if (iequals(name, "samesite")) {
            c.same_site = std::string(value);
        } else if (iequals(name, "partitioned")) {
            c.partitioned = true;
        }
    }
    return p;
}

// Reads the expiry text of a stored cookie. A failure returns 0, which is also the valid time
// 1970-01-01T00:00:00Z, so the caller must look at `ok` and not at the value.
std::int64_t parse_utc_text(std::string_view t, bool& ok) {
    // YYYY-MM-DDTHH:MM:SSZ
    ok = false;
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return 0;
    auto num = [&](std::size_t at, std::size_t n, int& out) {
        auto r = std::from_chars(t.data() + at, t.data() + at + n, out);
        // from_chars accepts a leading minus, so "-1" would fill a two-character field; the digit
        // check refuses it. Comparing the end pointer refuses a field that is only partly digits,
        // such as "1x".
        return r.ec == std::errc{} && r.ptr == t.data() + at + n && is_digit(t[at]);
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
        return 0;
    using namespace std::chrono;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return 0;
    ok = true;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

// A cookie is identified by name, domain and path. The domain rule is not compared, so a host-only
// cookie and a suffix cookie for the same domain share one place. Callers hold the jar's lock.
void replace_or_add(std::vector<Cookie>& cookies, Cookie cookie) {
    for (Cookie& old : cookies) {
        // The old cookie's place stands for its creation time, which the new one takes over.
        if (old.name == cookie.name && old.domain == cookie.domain && old.path == cookie.path) {
            old = std::move(cookie);
            return;
        }
    }
    cookies.push_back(std::move(cookie));
}

void keep_within_limit(std::vector<Cookie>& cookies, std::int64_t now) {
    if (cookies.size() <= most_cookies) return;
    // Expired cookies otherwise stay in the vector, where cookie_header passes over them; this is
    // the step that removes them. A cookie without an expiry is not touched by it.
    std::erase_if(cookies, [&](const Cookie& c) { return c.expiry && *c.expiry <= now; });
    // The front holds the oldest cookies: with 3002 left, the first 2 go.
    if (cookies.size() > most_cookies)
        cookies.erase(cookies.begin(), cookies.begin() + static_cast<std::ptrdiff_t>(cookies.size() - most_cookies));
}

}  // namespace

// Follows RFC 6265 5.1.1: each token fills the first field that is still empty and that it fits,
// so the order of the tests matters. In "Wed, 09 Jun 2021 10:18:14 GMT", "Wed" fits nothing, "09"
// becomes the day, "Jun" month 6, "2021" the year, the next token the time, and "GMT" is dropped.
// All four fields are required.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
    std::optional<std::array<int, 3>> time;
    std::optional<int> day_of_month, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        const std::string_view token = text.substr(start, i - start);
        // Only delimiters at the end of the text give an empty token, and the loop then ends.
        if (token.empty()) continue;
        if (!time) {
            if (auto t = hms_time(token)) {
                time = t;
                continue;
            }
        }
        if (!day_of_month) {
            if (auto d = leading_digits(token, 1, 2)) {
                day_of_month = d->first;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            const std::string prefix = lower(token.substr(0, 3));
            auto it = std::find(month_names.begin(), month_names.end(), prefix);
            if (it != month_names.end()) {
                month = static_cast<int>(it - month_names.begin()) + 1;
                continue;
            }
        }
        if (!year) {
            if (auto y = leading_digits(token, 2, 4)) {
                year = y->first;
                continue;
            }
        }
    }
    if (!time || !day_of_month || !month || !year) return std::nullopt;
    int y = *year;
    // Two-digit years: 94 becomes 1994 and 21 becomes 2021. The first step leaves nothing below
    // 1970, so the second cannot add to the same year again.
    if (y >= 70 && y <= 99) y += 1900;
    if (y >= 0 && y <= 69) y += 2000;
    if (*day_of_month < 1 || *day_of_month > 31 || y < 1601 || (*time)[0] > 23 || (*time)[1] > 59 || (*time)[2] > 59)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(*month)),
                             std::chrono::day(static_cast<unsigned>(*day_of_month))};
    // The range check above lets 31 February through; this refuses days that the month does not
    // have.
    if (!ymd.ok()) return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day_of_month)) * 86400 +
           (*time)[0] * 3600 + (*time)[1] * 60 + (*time)[2];
}

std::string http_date(std::int64_t unix_seconds) {
    // Starts at Thursday because day 0, 1970-01-01, was one. The clamp below keeps the day count
    // from being negative, so `days % 7` is a valid index.
    static constexpr std::array<std::string_view, 7> weekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const std::int64_t s = clamp_second(unix_seconds);
    const std::int64_t days = s / 86400;
    const std::int64_t in_day = s % 86400;
    const year_month_day ymd{sys_days(std::chrono::days(days))};
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", weekdays[static_cast<std::size_t>(days % 7)],
                       static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), in_day / 3600, in_day % 3600 / 60, in_day % 60);
}

// Writes a cookie in the form parse_set_cookie reads. Path and Domain appear only when they came
// from an attribute; the defaults taken from the request address travel in the separate stored
// fields.
std::string raw_cookie(const Cookie& c) {
    std::string out = c.name + "=" + c.value;
    if (c.http_only) out += "; HttpOnly";
    if (c.same_site) out += "; SameSite=" + *c.same_site;
    if (c.partitioned) out += "; Partitioned";
    if (c.secure) out += "; Secure";
    if (c.path_from_attribute) out += "; Path=" + c.path;
    if (c.rule == CookieDomainRule::Suffix) out += "; Domain=" + c.domain;
    if (c.max_age) out += fmt::format("; Max-Age={}", *c.max_age);
    if (c.expires_at) out += "; Expires=" + http_date(*c.expires_at);
    return out;
}

// Returns false when the URL or the value cannot be used, or when the Domain does not fit the
// host; the jar is then unchanged. True also covers a cookie that has already expired on arrival.
bool CookieJar::store(std::string_view url, std::string_view set_cookie) {
    auto address = address_of(url);
    if (!address) return false;
    auto parsed = parse_set_cookie(set_cookie);
    if (!parsed) return false;
    Cookie& c = parsed->cookie;
    const std::int64_t now = now_seconds(*clock_);
    // Max-Age wins over Expires (RFC 6265 5.3 step 3).
    if (c.max_age)
        c.expiry = *c.max_age <= 0 ? 0 : clamp_second(saturating_add(now, *c.max_age));
    else if (c.expires_at)
        c.expiry = clamp_second(*c.expires_at);
    c.expires_at = c.expires_at ? std::optional(clamp_second(*c.expires_at)) : std::nullopt;
    std::string domain = parsed->domain_attribute.value_or("");
    // A cookie for a whole public suffix would reach unrelated hosts, so "shop.com" may not set
    // Domain=com. Only a host that is itself the suffix may name it, and the cookie then becomes
    // host-only.
    if (!domain.empty() && public_suffix(domain)) {
        if (domain != address->host) return false;
        domain.clear();
    }
    if (!domain.empty()) {
        if (!domain_matches(*address, domain)) return false;
        c.rule = CookieDomainRule::Suffix;
        c.domain = std::move(domain);
    } else {
        c.rule = CookieDomainRule::HostOnly;
        c.domain = address->host;
    }
    c.path_from_attribute = parsed->path_attribute.has_value();
    c.path = parsed->path_attribute ? *parsed->path_attribute : default_path(address->path);
    // Taken only once parsing is done, and held over both steps so that no reader sees the jar
    // above its limit in between.
    std::lock_guard lock(mu_);
    replace_or_add(cookies_, std::move(c));
    keep_within_limit(cookies_, now);
    return true;
}

// Gives no value, rather than an empty header, when the URL is unusable or no cookie matches. The
// lock is held to the end because `matched` points into the vector.
std::optional<std::string> CookieJar::cookie_header(std::string_view url) {
    auto address = address_of(url);
    if (!address) return std::nullopt;
    const std::int64_t now = now_seconds(*clock_);
    std::string header;
    std::lock_guard lock(mu_);
    // The jar is in creation order, so a stable sort by path length keeps older cookies first.
    std::vector<const Cookie*> matched;
    matched.reserve(cookies_.size());
    std::size_t length = 0;
    for (const Cookie& c : cookies_) {
        // The expiry second itself already counts as expired.
        if (c.expiry && *c.expiry <= now) continue;
        if (c.secure && !address->secure) continue;
        if (!path_matches(address->path, c.path)) continue;
        // Cookies with the NotPresent or Empty rule match no host. store does not create them, but
        // a loaded jar may hold them, and they are kept for the next save.
        const bool domain_ok = c.rule == CookieDomainRule::HostOnly ? address->host == c.domain
                               : c.rule == CookieDomainRule::Suffix ? domain_matches(*address, c.domain)
                                                                    : false;
        if (!domain_ok) continue;
        matched.push_back(&c);
        // Three more for "=" and "; ", two more than needed in total as the first cookie has no
        // separator.
        length += c.name.size() + c.value.size() + 3;
    }
    if (matched.empty()) return std::nullopt;
    // Longer paths go first, so a cookie for "/a/b" stands before one for "/a".
    std::stable_sort(matched.begin(), matched.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    header.reserve(length);
    for (const Cookie* c : matched) {
        if (!header.empty()) header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
    }
    return header;
}

void CookieJar::store_set_cookies(std::string_view url, std::span<const std::string> values) {
    // A refused value does not stop the ones after it. Order counts: of two values for the same
    // cookie, the later one stays.
    for (const std::string& v : values) store(url, v);
}

// Returns a copy made under the lock, so save_cookie_jar can walk it while other threads change
// the jar.
std::vector<Cookie> CookieJar::cookies() const {
    std::lock_guard lock(mu_);
    return cookies_;
}

// Takes the cookie as it is, without the address checks or the size limit of store.
// load_cookie_jar calls it in stored order, which keeps the creation order.
void CookieJar::insert(Cookie cookie) {
    std::lock_guard lock(mu_);
    replace_or_add(cookies_, std::move(cookie));
}

std::string save_cookie_jar(const CookieJar& jar) {
    std::vector<StoredCookie> stored;
    for (const Cookie& c : jar.cookies()) {
        // The expiry starts as the end of the session and is replaced below only when the cookie
        // has one. Cookies that have already expired are written too.
        StoredCookie s{raw_cookie(c), CookiePath{c.path, c.path_from_attribute}, cookie::NotPresent{},
                       cookie::SessionEnd{}};
        switch (c.rule) {
            case CookieDomainRule::HostOnly: s.domain = cookie::HostOnly{c.domain}; break;
            case CookieDomainRule::Suffix: s.domain = cookie::Suffix{c.domain}; break;
            case CookieDomainRule::NotPresent: s.domain = cookie::NotPresent{}; break;
            case CookieDomainRule::Empty: s.domain = cookie::Empty{}; break;
        }
        if (c.expiry) s.expires = cookie::AtUtc{format_utc_ms(*c.expiry * 1000)};
        stored.push_back(std::move(s));
    }
    std::string text = write_stored_cookies(stored);
    // Names and values come from outside; a text that is no UTF-8 would not read back.
    if (!hv::is_utf8(text)) return {};
    return text;
}

// All or nothing: one entry that cannot be read gives an empty jar instead of a partial login. The
// result is never null, so callers need no check for it.
std::shared_ptr<CookieJar> load_cookie_jar(std::string_view text, const hv::Clock& clock) {
    auto jar = std::make_shared<CookieJar>(clock);
    auto stored = read_stored_cookies(text);
    if (!stored) return jar;
    std::vector<Cookie> cookies;
    for (const StoredCookie& s : *stored) {
        auto parsed = parse_set_cookie(s.raw_cookie);
        if (!parsed) return std::make_shared<CookieJar>(clock);
        Cookie c = std::move(parsed->cookie);
        // The stored path wins over whatever the raw text says, because a default path does not
        // appear there. The raw text's Domain is likewise not used.
        c.path = s.path.path;
        c.path_from_attribute = s.path.flag;
        std::visit(hv::Overloaded{
                       [&](const cookie::HostOnly& h) {
                           c.rule = CookieDomainRule::HostOnly;
                           c.domain = h.host;
                       },
                       [&](const cookie::Suffix& d) {
                           c.rule = CookieDomainRule::Suffix;
                           c.domain = d.domain;
                       },
                       [&](const cookie::NotPresent&) { c.rule = CookieDomainRule::NotPresent; },
                       [&](const cookie::Empty&) { c.rule = CookieDomainRule::Empty; },
                   },
                   static_cast<const CookieDomain::variant&>(s.domain));
        // The saved expiry is an absolute time and Max-Age is not applied again, so reading a jar
        // back does not prolong its cookies.
        if (const auto* at = std::get_if<cookie::AtUtc>(&s.expires)) {
            bool ok = false;
            c.expiry = parse_utc_text(at->at, ok);
            if (!ok) return std::make_shared<CookieJar>(clock);
        }
        cookies.push_back(std::move(c));
    }
    // Filled only after the last entry has been read without an error.
    for (Cookie& c : cookies) jar->insert(std::move(c));
    return jar;
}

}  // namespace hv::kiosk::iot
