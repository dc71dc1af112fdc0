#include "hv/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "digits.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/value.hpp"

namespace hv::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (pretty_) newline_indent();
}

void Writer::uint(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::sint(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

std::string f32_text(float v) {
    std::string out;
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    if (v == 0.0f) return out + "0.0";
    const Digits d = shortest_digits(v);
    if (d.exp >= -6 && d.exp <= 12) return out + plain_decimal(d);
    out += d.digits[0];
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    out += d.exp < 0 ? "e-" : "e+";
    out += std::to_string(d.exp < 0 ? -d.exp : d.exp);
    return out;
}

void Writer::f32(float v) {
    if (widen_f32_) return f64(static_cast<double>(v));
    if (!std::isfinite(v)) return null();
    before_value();
    out_ += f32_text(v);
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) return null();
    before_value();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    out_ += s;
    if (s.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void Writer::string(std::string_view s) {
    before_value();
    put_string(s);
}

namespace {

// Where the first character from `from` on that must be escaped lies; s.size() when none.
std::size_t next_escape(std::string_view s, std::size_t from) {
    std::size_t i = from;
#ifdef __SSE2__
    // Sixteen at a time: control characters, quotes and backslashes are rare in what is written.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
        if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return i;
}

}  // namespace

void Writer::put_string(std::string_view s) {
    const std::size_t first = next_escape(s, 0);
    if (first == s.size()) {
        // Nothing to escape, as most names and texts: one copy between the quotes.
        const std::size_t at = out_.size();
        const std::size_t size = at + s.size() + 2;
        // The size told to the callback may be past the one asked for (libstdc++ 12): not used.
        out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
            p[at] = '"';
            if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
            p[size - 1] = '"';
            return size;
        });
        return;
    }
    // Written through a pointer into room made at once (two bytes a character, what every
    // escape but \u00XX takes): a long text, a JSON text inside a string, has an escape every
    // few characters, and an append for each would cost more than the copying.
    const std::size_t at = out_.size();
    out_.resize(at + 2 * s.size() + 2);
    char* p = out_.data() + at;
    *p++ = '"';
    std::size_t run = 0;
    for (std::size_t i = first; i < s.size(); i = next_escape(s, i + 1)) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (i > run) std::memcpy(p, s.data() + run, i - run);
        p += i - run;
        run = i + 1;
        char short_form = 0;
        switch (c) {
            case '"': short_form = '"'; break;
            case '\\': short_form = '\\'; break;
            case '\b': short_form = 'b'; break;
            case '\t': short_form = 't'; break;
            case '\n': short_form = 'n'; break;
            case '\f': short_form = 'f'; break;
            case '\r': short_form = 'r'; break;
            default: break;
        }
        if (short_form) {
            *p++ = '\\';
            *p++ = short_form;
            continue;
        }
        // Six bytes where two were counted.
        const std::size_t used = static_cast<std::size_t>(p - out_.data());
        out_.resize(out_.size() + 4);
        p = out_.data() + used;
        std::memcpy(p, "\\u00", 4);
        p += 4;
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    if (s.size() > run) std::memcpy(p, s.data() + run, s.size() - run);
    p += s.size() - run;
    *p++ = '"';
    out_.resize(static_cast<std::size_t>(p - out_.data()));
}

void Writer::hex(std::span<const std::uint8_t> bytes) {
    before_value();
    out_ += '"';
    for (auto b : bytes) {
        out_ += kHex[b >> 4];
        out_ += kHex[b & 0xF];
    }
    out_ += '"';
}

void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
}

void Writer::key(std::string_view k) {
    before_value();
    put_string(k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
}

void Writer::end_array() {
    bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += ']';
}

namespace {

// About the room a tree takes written compactly, so a large one is written into one buffer:
// its texts and a few bytes for each value.
std::size_t compact_size(const Value& v) {
    std::size_t n = v.key().size() + (v.kind() == Kind::flt ? 26 : 6);
    if (const std::string_view source = v.source_text(); !source.empty()) return n + source.size();
    n += v.as_string().size();
    for (const Value& c : v.items()) n += compact_size(c);
    return n;
}

void write_tree(Writer& w, const Value& v);

}  // namespace

void write_value(Writer& w, const Value& v) {
    if ((v.is_array() || v.is_object()) && v.source_text().empty() && w.compact())
        w.reserve(w.text().size() + compact_size(v));
    write_tree(w, v);
}

namespace {

void write_tree(Writer& w, const Value& v) {
    // A container read from a text that is already in the compact form is that text again.
    if (const std::string_view source = v.source_text(); !source.empty() && w.compact()) return w.raw(source);
    if (v.is_unread()) {
        // Its text is the writer's own form, so it reads; laid out otherwise, the tree is needed.
        if (auto doc = parse(v.source_text(), ParseOptions{.max_depth = INT_MAX})) return write_tree(w, doc->root);
        return w.null();
    }
    switch (v.kind()) {
        case Kind::null: w.null(); break;
        case Kind::boolean: w.boolean(v.as_bool()); break;
        case Kind::uint: w.uint(v.as_uint()); break;
        case Kind::sint: w.sint(v.as_sint()); break;
        case Kind::flt: w.f64(v.as_float()); break;
        case Kind::string: w.string(v.as_string()); break;
        case Kind::array:
            w.begin_array();
            for (const auto& item : v.items()) write_tree(w, item);
            w.end_array();
            break;
        case Kind::object:
            w.begin_object();
            for (const auto& m : v.items()) {
                w.key(m.key());
                write_tree(w, m);
            }
            w.end_object();
            break;
    }
}

}  // namespace

}  // namespace hv::json
