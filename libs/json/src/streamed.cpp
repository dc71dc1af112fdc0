/*
 * Steps through a JSON text in place, keeping a position instead of a tree of the whole. The text
 * must have been checked as valid beforehand, since the steps move over brackets, colons and
 * quotes without testing for malformed input. To read a container, the caller steps past its
 * opening bracket, calls first_item once, then next_item after each item it has consumed, as
 * count_items does.
 */
#include "hv/json/streamed.hpp"

#include <cstring>

namespace hv::json::detail::streamed {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What ends a number or a literal in a checked text.
bool ends_word(char c) { return blank(c) || c == ',' || c == ':' || c == ']' || c == '}'; }

}  // namespace

void Cursor::ws() {
    while (p_ < t_.size() && blank(t_[p_])) ++p_;
}

char Cursor::peek() {
    ws();
    return p_ < t_.size() ? t_[p_] : '\0';
}

void Cursor::skip() {
    ws();
    int depth = 0;
    do {
        const char c = t_[p_];
        if (c == '"') {
            ++p_;
            for (;;) {
                const char* q = static_cast<const char*>(std::memchr(t_.data() + p_, '"', t_.size() - p_));
                std::size_t close = static_cast<std::size_t>(q - t_.data());
                // A quote is escaped when an odd run of backslashes stands before it.
                std::size_t slashes = 0;
                while (close - slashes > p_ && t_[close - slashes - 1] == '\\') ++slashes;
                p_ = close + 1;
                // Two backslashes before the quote escape each other, so the string ends here;
                // after a single one the quote is content and the search goes on.
                if (slashes % 2 == 0) break;
            }
        } else if (c == '[' || c == '{') {
            ++depth;
            ++p_;
        } else if (c == ']' || c == '}') {
            --depth;
            ++p_;
        } else if (c == ',' || c == ':' || blank(c)) {
            ++p_;
        } else {
            while (p_ < t_.size() && !ends_word(t_[p_])) ++p_;
        }
    } while (depth > 0);
}

bool Cursor::first_item(char closer) {
    if (peek() != closer) return true;
    ++p_;
    return false;
}

bool Cursor::next_item(char closer) {
    const bool more = peek() != closer;
    ++p_;  // the comma or the closer
    return more;
}

std::size_t Cursor::count_items() {
    const std::size_t from = p_;
    std::size_t n = 0;
    peek();
    ++p_;
    for (bool more = first_item(']'); more; more = next_item(']')) {
        skip();
        ++n;
    }
    // Counting only looks ahead: the items are still to be read from the old position.
    p_ = from;
    return n;
}

const Value& Cursor::parse() {
    // One document is reused, so the reference returned by an earlier parse now shows the new
    // value. Finish with a value before parsing the next.
    doc_.strings.clear();
    doc_.root = Value();
    // The text has been checked: the value parses.
    (void)parse_at(t_, p_, doc_, ParseOptions{.max_depth = 128, .keep_ends = true});
    return doc_.root;
}

std::string_view Cursor::member_name() {
    const std::string_view name = parse().as_string();
    peek();
    ++p_;  // the colon
    return name;
}

Error located(const Error& e, std::string_view text, std::size_t index) {
    return Error(e.text() + text_position(text, index));
}

}  // namespace hv::json::detail::streamed
