#pragma once
// A JSON value that owns its text: what a record keeps of a value it holds as received (a
// service's grant, a step's settings, control arguments), long after the parsed text is gone.
// Members stay in their order and numbers in their class (unsigned, negative, float); a member
// named twice keeps its first place and its last value, as one parsed value holds it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The texts live in blocks that move with the value, so the views stay valid.
    OwnedValue(OwnedValue&&) noexcept = default;
    OwnedValue& operator=(OwnedValue&&) noexcept = default;

    // One whole JSON text.
    static Result<OwnedValue> parse(std::string_view text, ParseOptions options = {});
    // The same, keeping `text` itself instead of a copy of each string: for a large answer
    // that is read and then passed on, which a copy would cost more than the parse. Arrays and
    // objects keep their source text (Value::source_text), so writing them back is one copy.
    static Result<OwnedValue> adopt(std::string text, ParseOptions options = {});

    // Values the program makes itself (a request's parts, control arguments), built from the
    // leaves up. Texts are copied in; a part handed to push or set moves in whole.
    static OwnedValue object();
    static OwnedValue array();
    static OwnedValue string(std::string_view s);
    static OwnedValue boolean(bool b);
    static OwnedValue uint(std::uint64_t u);
    static OwnedValue sint(std::int64_t i);
    static OwnedValue flt(double f);
    // Texts as one array.
    static OwnedValue strings(std::span<const std::string> texts);
    static OwnedValue strings(std::initializer_list<std::string_view> texts);

    // Room for `n` elements or members in all.
    OwnedValue& reserve(std::size_t n);
    // Adds an element at the end of an array. Ignored unless this is an array.
    OwnedValue& push(OwnedValue element);
    // The member `key` of an object: a member of that name is replaced where it stands, so it
    // keeps its first position; otherwise the member is added at the end. Ignored unless this
    // is an object.
    OwnedValue& set(std::string_view key, OwnedValue member);
    OwnedValue& set(std::string_view key, std::string_view text);
    // The same one level per name of `path` down: a level that is missing is made an empty
    // object, one that is no object is replaced by an empty object where it stands. An empty
    // path changes nothing.
    OwnedValue& set_path(std::span<const std::string_view> path, OwnedValue member);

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
    // Blocks of text; new texts go to the free end of the last one.
    class Texts {
    public:
        Texts() = default;
        Texts(Texts&& other) noexcept
            : held_(std::move(other.held_)),
              blocks_(std::move(other.blocks_)),
              free_(std::exchange(other.free_, nullptr)),
              left_(std::exchange(other.left_, 0)),
              last_size_(std::exchange(other.last_size_, 0)) {}
        Texts& operator=(Texts&& other) noexcept {
            if (this != &other) {
                held_ = std::move(other.held_);
                blocks_ = std::move(other.blocks_);
                free_ = std::exchange(other.free_, nullptr);
                left_ = std::exchange(other.left_, 0);
                last_size_ = std::exchange(other.last_size_, 0);
            }
            return *this;
        }
        char* take(std::size_t n);  // room for n bytes, n > 0
        std::string_view keep(std::string_view s);
        void adopt(Texts&& other);
        // A parsed text and its decoded strings, kept where they are.
        struct Held {
            std::string text;
            std::deque<std::string> strings;
        };
        void hold(std::unique_ptr<Held> held) { held_.push_back(std::move(held)); }

    private:
        std::vector<std::unique_ptr<Held>> held_;
        std::vector<std::unique_ptr<char[]>> blocks_;
        char* free_ = nullptr;
        std::size_t left_ = 0;
        std::size_t last_size_ = 0;
    };

    static OwnedValue of(Value v);
    // Member `key` of `object` (a value of this tree) replaced or added; `member` moves in.
    void set_in(Value& object, std::string_view key, OwnedValue&& member);

    Texts texts_;
    Value root_;
};

bool json_equal(const Value& a, const Value& b);
// The value at an RFC 6901 pointer, or nullptr; in an object the last member of the name.
const Value* pointer(const Value& root, std::string_view path);

Status hv_json_read(const Value& v, OwnedValue& out);
void hv_json_write(Writer& w, const OwnedValue& v);

}  // namespace hv::json
