#pragma once
// The buffered value: a JSON tree as the reader took it in. Objects keep their members in
// text order, duplicates included; numbers keep their class (unsigned, negative, float).
// Strings and names point into the parsed text, or into the document's own storage when
// the text held escapes, so a Value lives no longer than the Document that owns it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::json {

enum class Kind : std::uint8_t { null, boolean, uint, sint, flt, string, array, object };

class Value {
public:
    Value() = default;

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_object() const { return kind_ == Kind::object; }

    bool as_bool() const { return b_; }
    std::uint64_t as_uint() const { return u_; }
    std::int64_t as_sint() const { return i_; }
    double as_float() const { return f_; }
    std::string_view as_string() const { return is_array() || is_object() ? std::string_view{} : s_; }
    // A float as it was written, when the reader took it from a text: an integer past 64 bits
    // becomes a float, and a reader that must keep every digit finds them here.
    std::string_view number_text() const { return kind_ == Kind::flt ? s_ : std::string_view{}; }
    // An array or object as it stood in the parsed text, when writing it back compactly gives
    // exactly that text again: no white space, every escape and number in the writer's own
    // form, no member named twice at any depth. Empty otherwise, and for every other kind. A
    // writer passes such a text on whole instead of writing the tree out again. A parse asked
    // to keep texts as read (ParseOptions::texts_as_read) keeps them as they stood instead.
    std::string_view source_text() const { return is_array() || is_object() ? s_ : std::string_view{}; }
    // An array or object nested past ParseOptions::tree_depth: read and checked like any
    // other, but kept as its text only, with no items(). Its source_text() is then always
    // there, in the writer's form even where the parsed text was written otherwise (or as it
    // stood, when the parse kept texts as read). For a reader that passes deep parts on
    // unread; an OwnedValue made of it reads it whole.
    bool is_unread() const { return unread_; }
    // Array elements, or object members (each with its key()). Reached for change, the value
    // no longer stands as its source text.
    std::span<const Value> items() const { return children_; }
    std::span<Value> items() {
        if ((is_array() || is_object()) && !unread_) s_ = {};
        return children_;
    }
    // The member name when this value stands in an object.
    std::string_view key() const { return key_; }
    // The index just past the value's last character in the parsed text, when the parse was
    // asked to keep it (ParseOptions::keep_ends); 0 otherwise.
    std::size_t end() const { return end_; }

    // Builders, used by the reader and by tests.
    static Value null() { return Value(); }
    static Value boolean(bool b) {
        Value v;
        v.kind_ = Kind::boolean;
        v.b_ = b;
        return v;
    }
    static Value uint(std::uint64_t u) {
        Value v;
        v.kind_ = Kind::uint;
        v.u_ = u;
        return v;
    }
    static Value sint(std::int64_t i) {
        Value v;
        v.kind_ = Kind::sint;
        v.i_ = i;
        return v;
    }
    static Value flt(double f, std::string_view text = {}) {
        Value v;
        v.kind_ = Kind::flt;
        v.f_ = f;
        v.s_ = text;
        return v;
    }
    static Value string(std::string_view s) {
        Value v;
        v.kind_ = Kind::string;
        v.s_ = s;
        return v;
    }
    static Value array(std::vector<Value> items) {
        Value v;
        v.kind_ = Kind::array;
        v.children_ = std::move(items);
        return v;
    }
    static Value object(std::vector<Value> members) {
        Value v;
        v.kind_ = Kind::object;
        v.children_ = std::move(members);
        return v;
    }
    // The source text of an array or object (see source_text); ignored for other kinds.
    Value& with_source(std::string_view text) {
        if (is_array() || is_object()) s_ = text;
        return *this;
    }
    Value& with_key(std::string_view k) {
        key_ = k;
        return *this;
    }
    // An array or object kept as `text` alone (see is_unread); `text` is in the writer's form.
    static Value unread(Kind kind, std::string_view text) {
        Value v;
        v.kind_ = kind;
        v.unread_ = true;
        v.s_ = text;
        return v;
    }
    // Drops the elements or members from index `n` on.
    void erase_items_from(std::size_t n) {
        if (n >= children_.size()) return;
        s_ = {};
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(n), children_.end());
    }
    // Texts past 4 GiB keep no end: nothing read whole is that large.
    Value& with_end(std::size_t e) {
        end_ = e <= UINT32_MAX ? static_cast<std::uint32_t>(e) : 0;
        return *this;
    }

private:
    friend class OwnedValue;  // builds its own values in place

    Kind kind_ = Kind::null;
    bool unread_ = false;
    std::uint32_t end_ = 0;  // in the padding after kind_: a Value grows no larger
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_ = 0;
    };
    std::string_view key_;
    std::string_view s_;  // a string, a float's text, or a container's source text
    std::vector<Value> children_;
};

// A parsed text: the root value and the storage of decoded strings. The text it was
// parsed from must outlive it.
struct Document {
    Value root;
    std::deque<std::string> strings;
    bool repeated_names = false;  // some object of the text names a member twice

    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
};

// The member `key` of an object; of several with that name the last, as a map built from the
// object would hold it. None when the member is missing or `object` is no object.
const Value* find_member(const Value& object, std::string_view key);

// What a failure says of a value it did not expect: "integer `5`", "string \"x\"",
// "unit value", "sequence", "map" ...
std::string unexpected_text(const Value& v);
// A double as the failure texts show it: plain digits, always with a decimal point.
std::string float_text(double f);

}  // namespace hv::json
