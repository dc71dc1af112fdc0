#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"
#include "hv/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace hv::json {
namespace {

// From `p` past plain string bytes, sixteen at a time while sixteen remain: quotes, escapes,
// control characters and the bytes of longer UTF-8 sequences are rare in most texts. The rest
// is the caller's to read byte by byte.
inline const char* skip_plain(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed: bytes from 0x80 up count as below the space too.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                         _mm_cmplt_epi8(x, below_space));
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    return p;
}

std::size_t skip_plain(std::string_view t, std::size_t p) {
    return static_cast<std::size_t>(skip_plain(t.data() + p, t.data() + t.size()) - t.data());
}

// The names of one object by a few of their bytes: most objects name no two members alike
// there, so a name is looked for among the earlier ones only when its bits were seen.
class KeySeen {
public:
    bool maybe_again(std::string_view key) {
        std::uint32_t h = static_cast<std::uint32_t>(key.size()) * 0x9E3779B1u;
        if (!key.empty()) {
            h ^= static_cast<unsigned char>(key.front()) * 0x85EBCA77u;
            h ^= static_cast<unsigned char>(key.back()) * 0xC2B2AE3Du;
            h ^= static_cast<unsigned char>(key[key.size() / 2]) * 0x27D4EB2Fu;
        }
        h ^= h >> 15;
        const std::uint64_t bit = std::uint64_t{1} << (h & 63);
        std::uint64_t& word = bits_[(h >> 6) & 3];
        const bool seen = (word & bit) != 0;
        word |= bit;
        return seen;
    }

private:
    std::uint64_t bits_[4] = {};
};

class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options, Document& doc)
        : t_(text),
          max_depth_(options.max_depth),
          tree_depth_(options.tree_depth),
          keep_ends_(options.keep_ends),
          as_read_(options.texts_as_read),
          doc_(doc) {}
    // Only checks: no value is kept, no decoded string stored.
    Parser(std::string_view text, const ParseOptions& options, Document& doc, bool discard)
        : Parser(text, options, doc) {
        discard_ = discard;
    }
    std::size_t at() const { return p_; }
    void move_to(std::size_t p) { p_ = p; }

    Status value(Value& out);
    // A value that records where it ends, when asked. The containers record their items'
    // ends, so the value reader itself stays as lean as when nothing is kept.
    Status kept_value(Value& out) {
        HV_TRY_VOID(value(out));
        if (keep_ends_) out.with_end(p_);
        return {};
    }
    Status tagged(const TagSpec& spec, TaggedDocument& out);
    // The tag value of a top-level message: a string, or the "variant identifier" failure.
    Status tag_string(std::string_view& out);
    Status finish() {
        skip_ws();
        if (p_ < t_.size()) return fail(at("trailing characters", p_));
        return {};
    }

private:
    Error at(std::string_view msg, std::size_t i) const { return Error(std::string(msg) + text_position(t_, i)); }
    Error eof(std::string_view msg) const { return Error(std::string(msg) + text_position(t_, t_.size())); }

    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_ws() {
        if (p_ >= t_.size() || !is_ws(t_[p_])) return;
        ++marks_;
        do ++p_;
        while (p_ < t_.size() && is_ws(t_[p_]));
    }
    Status literal(std::string_view word, Value v, Value& out) {
        if (t_.substr(p_, word.size()) == word) {
            p_ += word.size();
            out = std::move(v);
            return {};
        }
        // The first character that does not match decides.
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (p_ + k >= t_.size()) return fail(eof("EOF while parsing a value"));
            if (t_[p_ + k] != word[k]) return fail(at("expected ident", p_ + k));
        }
        return fail(at("expected ident", p_));
    }
    Status enter(std::size_t bracket) {
        if (++depth_ > max_depth_) return fail(at("recursion limit exceeded", bracket));
        return {};
    }
    Status string(std::string_view& out);
    Status number(Value& out);
    Status array(Value& out);
    Status object(Value& out);
    // An array or object past the tree depth, kept as its writer's form only. The text between
    // the marks is that form already; only white space and numbers written otherwise are
    // patched. What the skim below leaves to the tree (a failure, a member named twice, an
    // escape written otherwise) is read again by array() or object(), which fail alike.
    Status unread(Value& out);
    // The skim: true past a well-formed value with none of those; no Value is made. One loop
    // with a stack of its own, in place of a call per value: most of a large text is read here.
    bool skim_value();
    // A string from its opening quote at `p`; the end past its closing quote, none when the
    // skim leaves it to the tree.
    const char* skim_string(const char* p) const;
    // A number at `p`: its end, none when it is no number. One written otherwise is patched.
    const char* skim_number(const char* p);
    [[gnu::noinline]] const char* skim_ws_at(const char* p) {
        p_ = static_cast<std::size_t>(p - t_.data());
        skim_ws();
        return t_.data() + p_;
    }
    void skim_ws() {
        if (p_ >= t_.size() || !is_ws(t_[p_])) return;
        ++marks_;
        const std::size_t from = p_;
        do ++p_;
        while (p_ < t_.size() && is_ws(t_[p_]));
        patches_.push_back(Patch{from, p_, patch_texts_.size(), 0});
    }
    // A value's writer form in place of its characters from `from` to p_.
    void patch_value(std::size_t from, const Value& v) {
        Writer w(std::move(scratch_));
        write_value(w, v);
        patches_.push_back(Patch{from, p_, patch_texts_.size(), w.text().size()});
        patch_texts_ += w.text();
        scratch_ = w.take();
    }
    // The unread text from `start` to p_ with its patches applied, made in one copy.
    std::string_view patched_text(std::size_t start);
    // An object member's key, then the colon after it; a caller may check the key between.
    Status member_key(std::string_view& key);
    Status member_colon();
    // After an item of a list (closer `]`) or an object (`}`): true past a separating comma,
    // false at the closer, which is left for the caller.
    Result<bool> another(char closer);

    std::string_view t_;
    std::size_t p_ = 0;
    int depth_ = 0;
    // How many things so far the writer would write otherwise (white space, an escape or a
    // number in another form, a member named twice): a container during which it stays the
    // same keeps its text as its source text.
    std::size_t marks_ = 0;
    int max_depth_;
    int tree_depth_;
    bool keep_ends_;
    // Containers keep their text as it stood; only a member named twice, counted in repeats_,
    // takes it from them.
    bool as_read_;
    bool discard_ = false;
    std::string discarded_;  // the decoded string of the moment, while only checking
    std::size_t repeats_ = 0;
    bool keeps_source(std::size_t marks, std::size_t repeats) const {
        return as_read_ ? repeats_ == repeats : marks_ == marks;
    }
    // While a container past the tree depth is read: where its writer form differs from the
    // text, in text order, each with its replacement in patch_texts_.
    struct Patch {
        std::size_t from, to;  // the characters replaced
        std::size_t at, size;  // their replacement
    };
    std::vector<Patch> patches_;
    std::string patch_texts_;
    std::string scratch_;
    std::vector<std::string_view> skim_keys_;  // the names of the objects open while skimming
    // The containers open while skimming, innermost last: for an object, where its names
    // start in skim_keys_ and which it holds by a few bytes.
    static constexpr std::size_t few_names = 8;
    struct SkimLevel {
        std::size_t keys_from = 0;
        bool object = false;
        KeySeen seen;
    };
    std::vector<SkimLevel> skim_levels_;
    Document& doc_;
    // Items of the containers still open, innermost last: each container takes its own off
    // the top in one allocation of the exact size, instead of growing a vector by doubling.
    std::vector<Value> open_items_;

    // Whether an open object's members from `from` on hold one named `key`.
    bool named_before(std::size_t from, std::string_view key) const {
        for (std::size_t i = from; i < open_items_.size(); ++i)
            if (open_items_[i].key() == key) return true;
        return false;
    }

    std::vector<Value> take_items(std::size_t from) {
        std::vector<Value> items(std::make_move_iterator(open_items_.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(open_items_.end()));
        open_items_.resize(from);
        return items;
    }
};

// Whether `\\u` + `hex` (code point `cp`) is how the writer writes that character: only
// control characters without a short escape, as 00 and two lower-case digits.
bool writer_escape(std::string_view hex, std::uint32_t cp) {
    if (cp >= 0x20 || cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return false;
    constexpr char digits[] = "0123456789abcdef";
    return hex[0] == '0' && hex[1] == '0' && hex[2] == digits[cp >> 4] && hex[3] == digits[cp & 0xF];
}

// Whether a float's text is how the writer writes its value (the shortest digits that read
// back as it, plain or with an exponent, whichever is shorter, plain on a tie; ".0" after an
// integral value). Judged from the text alone for plain decimals of up to 15 significant
// digits, which any double tells apart; anything else counts as written otherwise.
// `whole` and `fraction` are the digits before and after the point (the parser has checked
// them), without sign or exponent.
inline bool writer_float(std::string_view whole, std::string_view fraction) {
    // The common case: a plain decimal short enough, no leading zero, no trailing one.
    if (whole[0] != '0' && fraction.back() != '0' && whole.size() + fraction.size() <= 15) return true;
    const bool integral = fraction == "0";
    if (!integral && fraction.back() == '0') return false;
    std::size_t significant = 0;
    int exponent = 0;  // of the first significant digit
    if (whole != "0") {
        exponent = static_cast<int>(whole.size()) - 1;
        if (integral) {
            std::size_t last = whole.size();
            while (whole[last - 1] == '0') --last;
            significant = last;
        } else {
            significant = whole.size() + fraction.size();
        }
    } else {
        if (integral) return true;  // zero: "0.0"
        std::size_t zeros = 0;
        while (fraction[zeros] == '0') ++zeros;
        exponent = -static_cast<int>(zeros + 1);
        significant = fraction.size() - zeros;
    }
    if (significant > 15) return false;
    const std::size_t plain = integral ? whole.size() : whole.size() + 1 + fraction.size();
    const int e = exponent < 0 ? -exponent : exponent;
    const std::size_t scientific = significant + (significant > 1 ? 1 : 0) + 2 + (e >= 100 ? 3 : 2);
    return plain <= scientific;
}

// A plain decimal of up to 15 significant digits and 22 after the point read exactly: its
// digits as an integer below 2^53 divided by a power of ten that a double holds exactly
// rounds once, correctly. False (`out` untouched) for any other.
bool plain_decimal(std::string_view whole, std::string_view fraction, double& out) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (fraction.size() > 22 || whole.size() + fraction.size() > 19) return false;
    std::uint64_t digits = 0;
    for (char c : whole) digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    for (char c : fraction) digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (digits > (std::uint64_t{1} << 53)) return false;
    out = static_cast<double>(digits) / powers[fraction.size()];
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

Status Parser::string(std::string_view& out) {
    // p_ is just past the opening quote.
    const std::size_t start = p_;
    std::string* buf = nullptr;
    std::size_t run = p_;  // start of the not yet copied plain run
    while (true) {
        p_ = skip_plain(t_, p_);
        if (p_ >= t_.size()) return fail(eof("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(t_[p_]);
        if (c == '"') {
            if (buf) {
                buf->append(t_.substr(run, p_ - run));
                out = *buf;
            } else {
                out = t_.substr(start, p_ - start);
            }
            ++p_;
            return {};
        }
        if (c < 0x20) return fail(at("control character (\\u0000-\\u001F) found while parsing a string", p_));
        if (c >= 0x80) {
            auto ch = hv::decode_utf8(t_, p_);
            if (!ch) return fail(at("invalid unicode code point", p_));
            p_ += ch->len;
            continue;
        }
        if (c != '\\') {
            ++p_;
            continue;
        }
        if (!buf) {
            if (discard_) {
                discarded_.clear();
                buf = &discarded_;
            } else {
                buf = &doc_.strings.emplace_back();
            }
        }
        buf->append(t_.substr(run, p_ - run));
        ++p_;
        if (p_ >= t_.size()) return fail(eof("EOF while parsing a string"));
        char e = t_[p_++];
        switch (e) {
            case '"': *buf += '"'; break;
            case '\\': *buf += '\\'; break;
            case '/':
                ++marks_;  // written back plain
                *buf += '/';
                break;
            case 'b': *buf += '\b'; break;
            case 'f': *buf += '\f'; break;
            case 'n': *buf += '\n'; break;
            case 'r': *buf += '\r'; break;
            case 't': *buf += '\t'; break;
            case 'u': {
                auto hex4 = [&](std::uint32_t& v) -> Status {
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (p_ >= t_.size()) return fail(eof("EOF while parsing a string"));
                        int d = hex_digit(t_[p_]);
                        if (d < 0) return fail(at("invalid escape", p_));
                        v = v << 4 | static_cast<std::uint32_t>(d);
                        ++p_;
                    }
                    return {};
                };
                std::uint32_t cp;
                HV_TRY_VOID(hex4(cp));
                if (!writer_escape(t_.substr(p_ - 4, 4), cp)) ++marks_;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at("lone leading surrogate in hex escape", p_ - 1));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p_ >= t_.size()) return fail(eof("EOF while parsing a string"));
                    if (t_[p_] != '\\') return fail(at("lone leading surrogate in hex escape", p_));
                    if (p_ + 1 >= t_.size()) return fail(eof("EOF while parsing a string"));
                    if (t_[p_ + 1] != 'u') return fail(at("lone leading surrogate in hex escape", p_ + 1));
                    p_ += 2;
                    std::uint32_t lo;
                    HV_TRY_VOID(hex4(lo));
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail(at("lone leading surrogate in hex escape", p_ - 1));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(*buf, cp);
                break;
            }
            default: return fail(at("invalid escape", p_ - 1));
        }
        run = p_;
    }
}

Status Parser::number(Value& out) {
    const std::size_t start = p_;
    bool neg = false;
    if (t_[p_] == '-') {
        neg = true;
        ++p_;
    }
    auto digit = [&](std::size_t i) { return i < t_.size() && t_[i] >= '0' && t_[i] <= '9'; };
    if (p_ >= t_.size()) return fail(eof("EOF while parsing a value"));
    if (!digit(p_)) return fail(at("invalid number", p_));
    const std::size_t int_start = p_;
    if (t_[p_] == '0') {
        ++p_;
        if (digit(p_)) return fail(at("invalid number", p_));
    } else {
        while (digit(p_)) ++p_;
    }
    const std::size_t int_end = p_;
    bool is_float = false;
    bool exponent = false;
    if (p_ < t_.size() && t_[p_] == '.') {
        is_float = true;
        ++p_;
        if (p_ >= t_.size()) return fail(eof("EOF while parsing a value"));
        if (!digit(p_)) return fail(at("invalid number", p_));
        while (digit(p_)) ++p_;
    }
    const std::size_t fraction_end = p_;
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
        is_float = true;
        exponent = true;
        ++p_;
        if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
        if (p_ >= t_.size()) return fail(eof("EOF while parsing a value"));
        if (!digit(p_)) return fail(at("invalid number", p_));
        while (digit(p_)) ++p_;
    }
    if (!is_float) {
        std::uint64_t mag = 0;
        std::from_chars_result r{};
        if (int_end - int_start <= 19) {
            // Nineteen digits always fit: summed here, the common case costs no call.
            for (std::size_t i = int_start; i < int_end; ++i) mag = mag * 10 + static_cast<std::uint64_t>(t_[i] - '0');
        } else {
            r = std::from_chars(t_.data() + int_start, t_.data() + int_end, mag);
        }
        if (r.ec == std::errc()) {
            if (!neg) {
                out = Value::uint(mag);
                return {};
            }
            if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
                out = Value::sint(static_cast<std::int64_t>(0 - mag));
                return {};
            }
            // "-0" and integers past 64 bits are floats.
        }
    }
    const std::string_view whole = t_.substr(int_start, int_end - int_start);
    const std::string_view fraction =
        fraction_end > int_end ? t_.substr(int_end + 1, fraction_end - int_end - 1) : std::string_view{};
    double d = 0;
    if (!exponent && !fraction.empty() && plain_decimal(whole, fraction, d)) {
        if (neg) d = -d;
        if (!writer_float(whole, fraction)) ++marks_;
    } else {
        auto r = std::from_chars(t_.data() + start, t_.data() + p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars also says out of range for values too small to hold: those are zero.
            std::string copy(t_.substr(start, p_ - start));
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) return fail(at("number out of range", start));
        } else if (r.ec != std::errc()) {
            return fail(at("invalid number", start));
        }
        if (r.ec != std::errc() || exponent || fraction.empty() || !writer_float(whole, fraction)) ++marks_;
    }
    out = Value::flt(d, t_.substr(start, p_ - start));
    return {};
}

Status Parser::array(Value& out) {
    HV_TRY_VOID(enter(p_));
    const std::size_t start = p_;
    const std::size_t marks = marks_;
    const std::size_t repeats = repeats_;
    ++p_;
    const std::size_t from = open_items_.size();
    skip_ws();
    if (p_ < t_.size() && t_[p_] == ']') {
        ++p_;
    } else {
        do {
            // Parsed aside: a nested container pushes onto the stack meanwhile.
            Value item;
            HV_TRY_VOID(value(item));
            if (discard_) continue;
            if (keep_ends_) item.with_end(p_);
            open_items_.push_back(std::move(item));
        } while (HV_TRY(another(']')));
        ++p_;
    }
    --depth_;
    out = Value::array(take_items(from));
    if (keeps_source(marks, repeats)) out.with_source(t_.substr(start, p_ - start));
    return {};
}

Status Parser::object(Value& out) {
    HV_TRY_VOID(enter(p_));
    const std::size_t start = p_;
    const std::size_t marks = marks_;
    const std::size_t repeats = repeats_;
    ++p_;
    const std::size_t from = open_items_.size();
    KeySeen seen;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '}') {
        ++p_;
    } else {
        do {
            std::string_view key;
            HV_TRY_VOID(member_key(key));
            if (!discard_ && seen.maybe_again(key) && named_before(from, key)) {
                ++marks_;
                ++repeats_;
                doc_.repeated_names = true;
            }
            HV_TRY_VOID(member_colon());
            Value m;
            HV_TRY_VOID(value(m));
            if (discard_) continue;
            m.with_key(key);
            if (keep_ends_) m.with_end(p_);
            open_items_.push_back(std::move(m));
        } while (HV_TRY(another('}')));
        ++p_;
    }
    --depth_;
    out = Value::object(take_items(from));
    if (keeps_source(marks, repeats)) out.with_source(t_.substr(start, p_ - start));
    return {};
}

Status Parser::member_key(std::string_view& key) {
    skip_ws();
    if (p_ >= t_.size()) return fail(eof("EOF while parsing an object"));
    if (t_[p_] != '"') return fail(at("key must be a string", p_));
    ++p_;
    return string(key);
}

Status Parser::member_colon() {
    skip_ws();
    if (p_ >= t_.size()) return fail(eof("EOF while parsing an object"));
    if (t_[p_] != ':') return fail(at("expected `:`", p_));
    ++p_;
    return {};
}

Result<bool> Parser::another(char closer) {
    const bool list = closer == ']';
    skip_ws();
    if (p_ >= t_.size()) return fail(eof(list ? "EOF while parsing a list" : "EOF while parsing an object"));
    const char c = t_[p_];
    if (c == ',') {
        ++p_;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == closer) return fail(at("trailing comma", p_));
        return true;
    }
    if (c == closer) return false;
    return fail(at(list ? "expected `,` or `]`" : "expected `,` or `}`", p_));
}

Status Parser::value(Value& out) {
    skip_ws();
    if (p_ >= t_.size()) return fail(eof("EOF while parsing a value"));
    switch (t_[p_]) {
        case 'n': return literal("null", Value::null(), out);
        case 't': return literal("true", Value::boolean(true), out);
        case 'f': return literal("false", Value::boolean(false), out);
        case '"': {
            ++p_;
            std::string_view s;
            HV_TRY_VOID(string(s));
            out = Value::string(s);
            return {};
        }
        case '[': return depth_ >= tree_depth_ ? unread(out) : array(out);
        case '{': return depth_ >= tree_depth_ ? unread(out) : object(out);
        default:
            if (t_[p_] == '-' || (t_[p_] >= '0' && t_[p_] <= '9')) return number(out);
            return fail(at("expected value", p_));
    }
}

Status Parser::unread(Value& out) {
    const std::size_t start = p_;
    const std::size_t marks = marks_;
    const int depth = depth_;
    patches_.clear();
    patch_texts_.clear();
    skim_keys_.clear();
    const Kind kind = t_[start] == '[' ? Kind::array : Kind::object;
    if (!skim_value()) {
        p_ = start;
        marks_ = marks;
        depth_ = depth;
        const int tree_depth = std::exchange(tree_depth_, INT_MAX);
        Status built = kind == Kind::array ? array(out) : object(out);
        tree_depth_ = tree_depth;
        return built;
    }
    out = Value::unread(kind, as_read_ || patches_.empty() ? t_.substr(start, p_ - start) : patched_text(start));
    return {};
}

std::string_view Parser::patched_text(std::size_t start) {
    std::size_t size = p_ - start;
    for (const Patch& patch : patches_) size = size - (patch.to - patch.from) + patch.size;
    std::string text;
    // (The size told to the callback may be past the one asked for: libstdc++ 12.)
    text.resize_and_overwrite(size, [&](char* out, std::size_t) {
        std::size_t copied = start;
        for (const Patch& patch : patches_) {
            std::memcpy(out, t_.data() + copied, patch.from - copied);
            out += patch.from - copied;
            std::memcpy(out, patch_texts_.data() + patch.at, patch.size);
            out += patch.size;
            copied = patch.to;
        }
        std::memcpy(out, t_.data() + copied, p_ - copied);
        return size;
    });
    return doc_.strings.emplace_back(std::move(text));
}

bool Parser::skim_value() {
    const char* const base = t_.data();
    const char* const end = base + t_.size();
    const char* p = base + p_;
    // White space is rare in a service's text: the test stays here, the patch out of line.
    auto ws = [&]() __attribute__((always_inline)) {
        if (p < end && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) p = skim_ws_at(p);
    };
    // Most strings are plain to their closing quote; the rest goes the long way.
    auto string = [&]() __attribute__((always_inline)) {
        const char* q = skip_plain(p + 1, end);
        p = q < end && *q == '"' ? q + 1 : skim_string(p);
        return p != nullptr;
    };
    auto word = [&](std::string_view w) {
        if (static_cast<std::size_t>(end - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return false;
        p += w.size();
        return true;
    };
    skim_levels_.clear();
    bool ok = false;
    for (;;) {
        // A value.
        ws();
        if (p >= end) break;
        bool opened = false;
        switch (*p) {
            case 'n': ok = word("null"); break;
            case 't': ok = word("true"); break;
            case 'f': ok = word("false"); break;
            case '"': ok = string(); break;
            case '[':
            case '{': {
                const bool object = *p == '{';
                ok = ++depth_ <= max_depth_;
                if (!ok) break;
                ++p;
                ws();
                if (p < end && *p == (object ? '}' : ']')) {
                    ++p;
                    --depth_;
                    break;
                }
                // Filled in place: a level built aside and copied in stalls on its store.
                SkimLevel& level = skim_levels_.emplace_back();
                level.keys_from = skim_keys_.size();
                level.object = object;
                opened = true;
                break;
            }
            default: p_ = static_cast<std::size_t>(p - base); ok = (p = skim_number(p)) != nullptr;
        }
        if (!ok) break;
        // After a value: the closers of the containers it ends, then the next item.
        bool next_key = opened && skim_levels_.back().object;
        bool next_value = opened && !next_key;
        while (!next_key && !next_value) {
            if (skim_levels_.empty()) {
                p_ = static_cast<std::size_t>(p - base);
                return true;
            }
            ws();
            if (p >= end) return false;
            const SkimLevel& level = skim_levels_.back();
            const char c = *p++;
            if (c == ',') {
                (level.object ? next_key : next_value) = true;
            } else if (c == (level.object ? '}' : ']')) {
                skim_keys_.resize(level.keys_from);
                skim_levels_.pop_back();
                --depth_;
            } else {
                return false;
            }
        }
        if (next_key) {
            ws();
            if (p >= end || *p != '"') return false;
            const char* key_start = p + 1;
            if (!string()) return false;
            // Escapes here are the writer's, one form per character: equal texts are equal names.
            const std::string_view key(key_start, static_cast<std::size_t>(p - 1 - key_start));
            // A few names are compared outright; past them, only a name whose bytes were seen.
            SkimLevel& level = skim_levels_.back();
            const std::size_t named = skim_keys_.size() - level.keys_from;
            bool look = named < few_names;
            if (!look) {
                if (named == few_names)
                    for (std::size_t i = level.keys_from; i < skim_keys_.size(); ++i)
                        level.seen.maybe_again(skim_keys_[i]);
                look = level.seen.maybe_again(key);
            }
            if (look)
                for (std::size_t i = level.keys_from; i < skim_keys_.size(); ++i)
                    if (skim_keys_[i] == key) return false;
            skim_keys_.push_back(key);
            ws();
            if (p >= end || *p != ':') return false;
            ++p;
        }
    }
    return false;
}

const char* Parser::skim_string(const char* p) const {
    ++p;  // the opening quote
    const char* const end = t_.data() + t_.size();
    for (;;) {
        p = skip_plain(p, end);
        if (p >= end) return nullptr;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20) return nullptr;
        if (c >= 0x80) {
            auto ch = hv::decode_utf8(t_, static_cast<std::size_t>(p - t_.data()));
            if (!ch) return nullptr;
            p += ch->len;
            continue;
        }
        if (c != '\\') {
            ++p;
            continue;
        }
        if (end - p < 2) return nullptr;
        switch (p[1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': p += 2; continue;
            case 'u': {
                if (end - p < 6) return nullptr;
                std::uint32_t cp = 0;
                for (int k = 2; k < 6; ++k) {
                    const int d = hex_digit(p[k]);
                    if (d < 0) return nullptr;
                    cp = cp << 4 | static_cast<std::uint32_t>(d);
                }
                if (!writer_escape(std::string_view(p + 2, 4), cp)) return nullptr;
                p += 6;
                continue;
            }
            default: return nullptr;
        }
    }
}

const char* Parser::skim_number(const char* p) {
    const char* const base = t_.data();
    const char* const end = base + t_.size();
    const char* const start = p;
    auto digit = [&](const char* q) { return q < end && static_cast<unsigned char>(*q - '0') <= 9; };
    if (*p == '-') ++p;
    const char* const int_start = p;
    if (!digit(p)) return nullptr;
    if (*p == '0') {
        ++p;
    } else {
        while (digit(p)) ++p;
    }
    const char* const int_end = p;
    if (as_read_) {
        // Passed on as written: the grammar is all, but for an exponent, which can take the
        // value out of range, and a leading zero, both the number reader's to judge.
        if (p < end && *p == '.') {
            ++p;
            if (!digit(p)) return nullptr;
            while (digit(p)) ++p;
        }
        if (!(p < end && (*p == 'e' || *p == 'E' || digit(p)))) return p;
        p_ = static_cast<std::size_t>(start - base);
        Value v;
        return number(v) ? base + p_ : nullptr;
    }
    // An integer of up to 18 digits is written back as it stands, and so is a plain decimal
    // in the writer's form; "-0", longer integers, exponents and decimals written otherwise
    // are the number reader's, which makes their value.
    if (p < end && *p == '.') {
        ++p;
        const char* const fraction_start = p;
        while (digit(p)) ++p;
        if (p > fraction_start && !(p < end && (*p == 'e' || *p == 'E'))) {
            const std::string_view whole(int_start, static_cast<std::size_t>(int_end - int_start));
            if (writer_float(whole, std::string_view(fraction_start, static_cast<std::size_t>(p - fraction_start))))
                return p;
            // Zeros closing the fraction, common in a service's text: the same value without
            // them, when that is the writer's form, is what is patched in.
            const char* kept = p;
            while (kept - fraction_start > 1 && kept[-1] == '0') --kept;
            if (kept < p && writer_float(whole, std::string_view(fraction_start,
                                                                 static_cast<std::size_t>(kept - fraction_start)))) {
                ++marks_;
                patches_.push_back(Patch{static_cast<std::size_t>(kept - base), static_cast<std::size_t>(p - base),
                                         patch_texts_.size(), 0});
                return p;
            }
        }
    } else {
        const bool more = p < end && (*p == 'e' || *p == 'E' || digit(p));
        if (!more && p - int_start <= 18 && !(*start == '-' && *int_start == '0')) return p;
    }
    p_ = static_cast<std::size_t>(start - base);
    const std::size_t marks = marks_;
    Value v;
    if (!number(v)) return nullptr;
    if (marks_ != marks) patch_value(static_cast<std::size_t>(start - base), v);
    return base + p_;
}

Status Parser::tag_string(std::string_view& out) {
    Value tag;
    HV_TRY_VOID(value(tag));
    if (!tag.is_string())
        return fail(at(fmt::format("invalid type: {}, expected variant identifier", unexpected_text(tag)), p_ - 1));
    out = tag.as_string();
    return {};
}

Status Parser::tagged(const TagSpec& spec, TaggedDocument& out) {
    auto missing = [&](std::size_t i) { return fail(at(fmt::format("missing field `{}`", spec.member), i)); };
    skip_ws();
    if (p_ >= t_.size()) return fail(eof("EOF while parsing a value"));
    const char c = t_[p_];
    if (c == '{') {
        HV_TRY_VOID(enter(p_));
        ++p_;
        const std::size_t from = open_items_.size();
        bool have_tag = false;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == '}') return missing(p_);
        do {
            std::string_view key;
            HV_TRY_VOID(member_key(key));
            const bool is_tag = key == spec.member;
            if (is_tag && have_tag) return fail(at(fmt::format("duplicate field `{}`", spec.member), p_ - 1));
            HV_TRY_VOID(member_colon());
            if (is_tag) {
                HV_TRY_VOID(tag_string(out.tag));
                have_tag = true;
            } else {
                Value m;
                HV_TRY_VOID(kept_value(m));
                m.with_key(key);
                open_items_.push_back(std::move(m));
            }
        } while (HV_TRY(another('}')));
        if (!have_tag) return missing(p_);
        ++p_;
        --depth_;
        out.doc.root = Value::object(take_items(from));
        if (keep_ends_) out.doc.root.with_end(p_);
        out.array_form = false;
        return {};
    }
    if (c == '[') {
        HV_TRY_VOID(enter(p_));
        ++p_;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == ']') return missing(p_);
        HV_TRY_VOID(tag_string(out.tag));
        const std::size_t from = open_items_.size();
        while (HV_TRY(another(']'))) {
            Value item;
            HV_TRY_VOID(kept_value(item));
            open_items_.push_back(std::move(item));
        }
        ++p_;
        --depth_;
        out.doc.root = Value::array(take_items(from));
        if (keep_ends_) out.doc.root.with_end(p_);
        out.array_form = true;
        return {};
    }
    Value v;
    HV_TRY_VOID(value(v));
    return fail(at(fmt::format("invalid type: {}, expected {}", unexpected_text(v), spec.expected), p_ - 1));
}

}  // namespace

std::string text_position(std::string_view text, std::size_t index) {
    const bool eof = index >= text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index && k < text.size(); ++k)
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    const std::size_t col = eof ? text.size() - line_start : index - line_start + 1;
    return fmt::format(" at line {} column {}", line, col);
}

Result<std::string> parse_tag_value(std::string_view text, ParseOptions options) {
    Document doc;
    Parser parser(text, options, doc);
    std::string_view tag;
    HV_TRY_VOID(parser.tag_string(tag));
    return std::string(tag);
}

Result<Document> parse(std::string_view text, ParseOptions options) {
    Document doc;
    Parser parser(text, options, doc);
    HV_TRY_VOID(parser.kept_value(doc.root));
    HV_TRY_VOID(parser.finish());
    return doc;
}

Status check_text(std::string_view text, ParseOptions options) {
    Document doc;
    options.tree_depth = INT_MAX;
    Parser parser(text, options, doc, true);
    Value root;
    HV_TRY_VOID(parser.value(root));
    return parser.finish();
}

Status parse_at(std::string_view text, std::size_t& at, Document& doc, ParseOptions options) {
    Parser parser(text, options, doc);
    parser.move_to(at);
    HV_TRY_VOID(parser.kept_value(doc.root));
    at = parser.at();
    return {};
}

Result<TaggedDocument> parse_tagged(std::string_view text, const TagSpec& spec, ParseOptions options) {
    TaggedDocument out;
    Parser parser(text, options, out.doc);
    HV_TRY_VOID(parser.tagged(spec, out));
    HV_TRY_VOID(parser.finish());
    return out;
}

}  // namespace hv::json
