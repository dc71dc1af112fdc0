#pragma once
// Typed reading straight from the text, for a large text read once into records (a catalog of
// many thousand entries): the same records and the same failures, with their positions, as
// decode_strict, without a tree of the text. The text is checked first, as parse checks it;
// then records, lists and optionals are read as the text goes, and every other value (a
// string, a number, a type with its own rule) is parsed alone and read as decode_strict reads
// it. What the reading holds is the records and one value at a time.
#include <cstddef>
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/value.hpp"

namespace hv::json {
namespace detail::streamed {

// Where the reading stands in a text that check_text passed: nothing here meets a failure of
// the text itself.
class Cursor {
public:
    explicit Cursor(std::string_view text) : t_(text) {}

    std::string_view text() const { return t_; }
    std::size_t at() const { return p_; }
    // The first character of what comes next, white space passed.
    char peek();
    void step() { ++p_; }
    // Past one value, nothing made of it.
    void skip();
    // Past the value's opening bracket (peeked): whether an item comes; then, after each item,
    // whether another comes (past its comma). The closer is passed when none does.
    bool first_item(char closer);
    bool next_item(char closer);
    // How many items the array that starts here holds; the cursor stays where it is.
    std::size_t count_items();
    // The value here parsed alone into the cursor's document (its ends kept, in the whole
    // text), the cursor past it. The document's strings last until the next parse.
    const Value& parse();
    // A member's name and its colon, passed; the name lasts until the next parse.
    std::string_view member_name();

private:
    void ws();

    std::string_view t_;
    std::size_t p_ = 0;
    Document doc_;
};

// A failure of the reading, with the place: one text, as decode_strict gives it.
Error located(const Error& e, std::string_view text, std::size_t index);

// The value here parsed alone and read as decode_strict reads it.
template <class T>
Status read_parsed(Cursor& c, T& out) {
    const Value& v = c.parse();
    detail::failed_at = nullptr;
    detail::reading.stop.reset();
    Status st = read(v, out);
    const Value* at = detail::failed_at ? detail::failed_at : &v;
    detail::failed_at = nullptr;
    if (st) return st;
    const std::size_t where = detail::reading.stop ? *detail::reading.stop : at->end() - 1;
    detail::reading.stop.reset();
    return fail(located(st.error(), c.text(), where));
}

// A container where another kind is due: its kind's name, at its last character.
inline Status wrong_container(Cursor& c, std::string_view expected) {
    const std::string_view found = c.peek() == '{' ? "map" : "sequence";
    c.skip();
    return fail(located(invalid_type_text(found, expected), c.text(), c.at() - 1));
}

template <class T>
Status read_streamed(Cursor& c, T& out);

template <unsigned Flags, class T>
Status read_streamed_field(Cursor& c, T& out) {
    if constexpr (is_optional<T>::value) {
        if ((Flags & keep_null) == 0 && c.peek() == 'n') {
            c.skip();
            out.reset();
            return {};
        }
        out = Access::make<typename T::value_type>();
        return read_streamed(c, *out);
    } else {
        return read_streamed(c, out);
    }
}

template <class T>
Status read_streamed_members(Cursor& c, T& out) {
    constexpr auto info = record_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.fields)>;
    std::array<bool, N> seen{};
    c.step();
    for (bool more = c.first_item('}'); more; more = c.next_item('}')) {
        const std::string_view name = c.member_name();
        Status st;
        bool matched = false;
        for_each_index(
            [&](auto I) {
                constexpr auto f = std::get<I>(info.fields);
                if (matched || name != f.name) return;
                matched = true;
                if (seen[I]) {
                    c.skip();
                    st = fail(located(duplicate_field(f.name), c.text(), c.at() - 1));
                    return;
                }
                seen[I] = true;
                st = read_streamed_field<f.flags>(c, out.*(f.ptr));
            },
            std::make_index_sequence<N>{});
        if (!matched) c.skip();
        if (!st) return st;
    }
    // The closing brace is the place of a member that never came.
    Status st;
    for_each_index(
        [&](auto I) {
            constexpr auto f = std::get<I>(info.fields);
            using M = std::remove_cvref_t<decltype(out.*(f.ptr))>;
            if (!st || seen[I]) return;
            if (is_optional<M>::value || (f.flags & defaulted)) return;
            st = fail(located(missing_field(f.name), c.text(), c.at() - 1));
        },
        std::make_index_sequence<N>{});
    return st;
}

template <class T>
Status read_streamed_elements(Cursor& c, T& out) {
    constexpr auto info = record_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.fields)>;
    c.step();
    bool more = c.first_item(']');
    std::size_t count = 0;
    Status st;
    for_each_index(
        [&](auto I) {
            constexpr auto f = std::get<I>(info.fields);
            if (!st) return;
            if (more) {
                st = read_streamed_field<f.flags>(c, out.*(f.ptr));
                ++count;
                if (st) more = c.next_item(']');
            } else if (!(f.flags & defaulted)) {
                // The array has ended: its closing bracket is the place.
                st = fail(located(invalid_length(count, record_array_expected<T>()), c.text(), c.at() - 1));
            }
        },
        std::make_index_sequence<N>{});
    if (!st || !more) return st;
    // An element past the last field: where it begins, or for a record of no fields where the
    // first one ends.
    std::size_t where = c.at();
    if constexpr (N == 0) {
        c.skip();
        where = c.at() - 1;
    } else {
        c.peek();
        where = c.at();
    }
    return fail(located(Error("trailing characters"), c.text(), where));
}

template <class T>
Status read_streamed_record(Cursor& c, T& out) {
    const char first = c.peek();
    if (first == '{') return read_streamed_members(c, out);
    if (first == '[') return read_streamed_elements(c, out);
    return read_parsed(c, out);  // no record: the reading's own refusal
}

template <class T>
Status read_streamed_list(Cursor& c, T& out) {
    const char first = c.peek();
    if (first == '{') return wrong_container(c, "a sequence");
    if (first != '[') return read_parsed(c, out);
    out.clear();
    // Counted first, so the list takes the room it needs once, as a parsed array gives it.
    out.reserve(c.count_items());
    c.step();
    for (bool more = c.first_item(']'); more; more = c.next_item(']')) {
        out.push_back(Access::make<typename T::value_type>());
        HV_TRY_VOID(read_streamed(c, out.back()));
    }
    return {};
}

template <class T>
Status read_streamed(Cursor& c, T& out) {
    if constexpr (CustomRead<T>) {
        return read_parsed(c, out);
    } else if constexpr (Record<T>) {
        return read_streamed_record(c, out);
    } else if constexpr (is_optional<T>::value) {
        return read_streamed_field<required>(c, out);
    } else if constexpr (is_vector<T>::value) {
        return read_streamed_list(c, out);
    } else {
        return read_parsed(c, out);
    }
}

}  // namespace detail::streamed

// decode_strict's records and failures, read from the text as it goes (see the top).
template <class T>
Result<T> decode_streamed(std::string_view text, ParseOptions options = {.max_depth = 128}) {
    static_assert(!Tagged<T>, "a tagged message is read with decode");
    HV_TRY_VOID(check_text(text, options));
    detail::ReadingScope scope(Reading::text, text);
    detail::streamed::Cursor cursor(text);
    T out = Access::make<T>();
    HV_TRY_VOID(detail::streamed::read_streamed(cursor, out));
    return out;
}

}  // namespace hv::json
