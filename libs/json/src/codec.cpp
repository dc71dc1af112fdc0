/*
 * Builds the error messages a decoder returns when a JSON value does not fit what it asked for.
 * The helpers share one way of wording a found value, and that wording, like the report for a list
 * that is too long, depends on the mode in `detail::reading`. In text mode the too-long report
 * also records in that shared state where reading would have stopped, so it has to be made while
 * the state still describes the current text.
 */
#include "hv/json/codec.hpp"

#include <fmt/format.h>

#include "hv/text.hpp"

namespace hv::json {

namespace {

// What a refusal says of the value it met: the link readers call a null a "unit value".
std::string found_text(const Value& v) {
    // Only a null outside fleet mode is worded here; any other value, and a null in fleet mode,
    // gets the common wording.
    if (v.is_null() && detail::reading.mode != Reading::fleet) return "null";
    return unexpected_text(v);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string elements_text(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

// The value itself goes to `failed_here` before the message is built; the variant that takes only
// text has no value to hand over.
Error invalid_type(const Value& v, std::string_view expected) {
    detail::failed_here(v);
    return Error(fmt::format("invalid type: {}, expected {}", found_text(v), expected));
}

Error invalid_type_text(std::string_view found, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
    detail::failed_here(v);
    return Error(fmt::format("invalid value: {}, expected {}", found_text(v), expected));
}

// From the end of one element to the start of the next: in `1 , 2` an end of 1 gives 4. Without a
// comma it stops at the first character that is not blank, and it never passes the end of the
// text.
std::size_t detail::next_element(std::string_view text, std::size_t end) {
    while (end < text.size() && blank(text[end])) ++end;
    if (end < text.size() && text[end] == ',') ++end;
    while (end < text.size() && blank(text[end])) ++end;
    return end;
}

// Needs more items than `max`, because `items[max]` is read.
Error too_many_elements(std::span<const Value> items, std::size_t max) {
    switch (detail::reading.mode) {
        case Reading::fleet: break;
        case Reading::value: return invalid_length(items.size(), "fewer elements in array");
        case Reading::text: {
            // A reader taking the text in stops at the first element it has no field for.
            auto& st = detail::reading;
            // The first stop recorded wins. An end of 0 means none was kept. For `[1, 2, 3]` with
            // `max` 2, the second item ends at 5 and the stop is 7, where the 3 begins.
            if (!st.stop && !st.text.empty()) {
                if (max > 0 && items[max - 1].end() > 0)
                    st.stop = detail::next_element(st.text, items[max - 1].end());
                else if (items[max].end() > 0)
                    st.stop = items[max].end() - 1;
            }
            return Error("trailing characters");
        }
    }
    return invalid_length(items.size(), elements_text(max) + " in sequence");
}

Error invalid_length(std::size_t n, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

Error unknown_variant(std::string_view sent, std::span<const std::string_view> allowed) {
    // The name is the sender's, shown raw between backticks: cut like every outside text.
    const std::size_t shown = hv::shown_prefix(sent);
    std::string name = fmt::format("`{}`", sent.substr(0, shown));
    if (shown < sent.size()) name += hv::cut_mark(sent.size());
    if (allowed.empty()) return Error(fmt::format("unknown variant {}, there are no variants", name));
    std::string list;
    if (allowed.size() == 1) {
        list = fmt::format("`{}`", allowed[0]);
    } else if (allowed.size() == 2) {
        list = fmt::format("`{}` or `{}`", allowed[0], allowed[1]);
    } else {
        // Three names or more, since none, one and two were handled above.
        list = "one of ";
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", allowed[i]);
        }
    }
    return Error(fmt::format("unknown variant {}, expected {}", name, list));
}

}  // namespace hv::json
