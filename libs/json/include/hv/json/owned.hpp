#pragma once
// A JSON value that owns its text: what a record keeps of a value it holds as received (a
// service's grant, a step's settings, control arguments), long after the parsed text is gone.
// Members stay in their order and numbers in their class (unsigned, negative, float); a member
// named twice keeps its first place and its last value, as one parsed value holds it.
#include <memory>
#include <optional>
#include <string_view>

#include "hv/error.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/value.hpp"
#include "hv/json/writer.hpp"

namespace hv::json {

class OwnedValue {
public:
    OwnedValue() = default;  // null
    explicit OwnedValue(const Value& v);
    OwnedValue(const OwnedValue& other) : OwnedValue(other.root_) {}
    OwnedValue& operator=(const OwnedValue& other);
    // The texts live in one block that moves with the value, so the views stay valid.
    OwnedValue(OwnedValue&&) noexcept = default;
    OwnedValue& operator=(OwnedValue&&) noexcept = default;

    // One whole JSON text.
    static Result<OwnedValue> parse(std::string_view text, ParseOptions options = {});

    const Value& value() const { return root_; }
    operator const Value&() const { return root_; }  // NOLINT: read like any parsed value
    Kind kind() const { return root_.kind(); }
    bool is_null() const { return root_.is_null(); }

    // RFC 6901: "" is the whole value, "/a/0/~1b" the member "/b" of the first element of "a".
    const Value* pointer(std::string_view path) const;
    // The value at `path` as a value of its own, without a copy: it keeps this value's text
    // block, which this value gives up (it is null afterwards). None when nothing is there.
    std::optional<OwnedValue> take(std::string_view path) &&;

    // JSON equality: the same kind and content, numbers of the same class, arrays in order,
    // objects with the same members in any order.
    friend bool operator==(const OwnedValue& a, const OwnedValue& b);

private:
    std::unique_ptr<char[]> text_;
    Value root_;
};

bool json_equal(const Value& a, const Value& b);
// The value at an RFC 6901 pointer, or nullptr; in an object the last member of the name.
const Value* pointer(const Value& root, std::string_view path);

Status hv_json_read(const Value& v, OwnedValue& out);
void hv_json_write(Writer& w, const OwnedValue& v);

}  // namespace hv::json
