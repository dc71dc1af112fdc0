#include "hv/release/answers.hpp"

#include <array>
#include <optional>

#include "hv/proto/identity_json.hpp"

namespace hv::release {
namespace {

namespace json = hv::json;

constexpr json::ParseOptions answer_parse{.max_depth = 128, .keep_ends = true};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the element after the one ending at `end` begins: past blanks, the comma and blanks.
std::size_t next_element(std::string_view text, std::size_t end) {
    while (end < text.size() && blank(text[end])) ++end;
    if (end < text.size() && text[end] == ',') ++end;
    while (end < text.size() && blank(text[end])) ++end;
    return end;
}

// Reading in the order of the text, as the tool's answer is read as it streams: a member at a
// time, and an array form that stops with "trailing characters" at its first element past the
// record's members (the general reader counts them all instead). `stop` takes that place.
template <class T>
Status read_strict(const json::Value& v, T& out, std::string_view text, std::optional<std::size_t>& stop);

template <class M>
Status read_member(const json::Value& v, M& out, std::string_view text, std::optional<std::size_t>& stop) {
    if constexpr (json::Record<M> && !json::CustomRead<M>)
        return read_strict(v, out, text, stop);
    else
        return json::read_field_value(v, out);
}

template <class T>
Status read_strict(const json::Value& v, T& out, std::string_view text, std::optional<std::size_t>& stop) {
    constexpr auto info = json::record_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.fields)>;
    static_assert(N > 0);
    if (!v.is_object() && !v.is_array()) return fail(json::invalid_type(v, json::record_expected<T>()));
    Status st;
    const auto items = v.items();
    if (v.is_object()) {
        std::array<bool, N> seen{};
        for (const json::Value& m : items) {
            bool matched = false;
            json::for_each_index(
                [&](auto I) {
                    constexpr auto f = std::get<I>(info.fields);
                    if (matched || m.key() != f.name) return;
                    matched = true;
                    if (seen[I]) {
                        json::detail::failed_here(m);
                        st = fail(json::duplicate_field(f.name));
                        return;
                    }
                    seen[I] = true;
                    st = read_member(m, out.*(f.ptr), text, stop);
                },
                std::make_index_sequence<N>{});
            if (!st) break;
        }
        json::for_each_index(
            [&](auto I) {
                constexpr auto f = std::get<I>(info.fields);
                using M = std::remove_cvref_t<decltype(out.*(f.ptr))>;
                if (!st || seen[I] || json::is_optional<M>::value || (f.flags & json::defaulted)) return;
                st = fail(json::missing_field(f.name));
            },
            std::make_index_sequence<N>{});
    } else {
        json::for_each_index(
            [&](auto I) {
                constexpr auto f = std::get<I>(info.fields);
                if (!st) return;
                if (I < items.size())
                    st = read_member(items[I], out.*(f.ptr), text, stop);
                else
                    st = fail(json::invalid_length(I, json::record_array_expected<T>()));
            },
            std::make_index_sequence<N>{});
        if (st && items.size() > N) {
            stop = next_element(text, items[N - 1].end());
            st = fail("trailing characters");
        }
    }
    if (!st) json::detail::failed_here(v);
    return st;
}

template <class T>
Result<T> read_answer(std::string_view text) {
    auto doc = json::parse(text, answer_parse);
    if (!doc) return fail(std::move(doc.error()));
    json::detail::failed_at = nullptr;
    std::optional<std::size_t> stop;
    T out = json::Access::make<T>();
    Status st = read_strict(doc->root, out, text, stop);
    const json::Value* at = json::detail::failed_at ? json::detail::failed_at : &doc->root;
    json::detail::failed_at = nullptr;
    if (st) return out;
    return fail(Error(st.error().text() + json::text_position(text, stop ? *stop : at->end() - 1)));
}

}  // namespace

Result<Packed> read_packed(std::string_view text) { return read_answer<Packed>(text); }
Result<Signed> read_signed(std::string_view text) { return read_answer<Signed>(text); }
Result<proto::MoveOrder> read_move_order(std::string_view text) { return read_answer<proto::MoveOrder>(text); }

}  // namespace hv::release
