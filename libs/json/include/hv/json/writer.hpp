#pragma once
// The writer: compact text straight into one growing buffer, or the indented form for
// state files that people read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::json {

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) { out_.reserve(128); }
    // Compact text into `buffer`, emptied first: a caller that writes often hands back the
    // last text (take()) and keeps its room.
    explicit Writer(std::string buffer) : out_(std::move(buffer)), pretty_(false) { out_.clear(); }

    // From now on a 32-bit float is written as the 64-bit value it widens to (12.3f as
    // 12.300000190734863), as a document tree that holds numbers as doubles would print it.
    void widen_f32(bool on = true) { widen_f32_ = on; }
    // Neither laid out nor widening: the form every compact encoding of a value shares.
    bool compact() const { return !pretty_ && !widen_f32_; }
    // Room for `n` characters of text in all, for a caller that knows the size roughly.
    void reserve(std::size_t n) { out_.reserve(n); }

    void null() {
        before_value();
        out_ += "null";
    }
    void boolean(bool b) {
        before_value();
        out_ += b ? "true" : "false";
    }
    void uint(std::uint64_t v);
    void sint(std::int64_t v);
    // A 32-bit float: shortest digits that read back as the same value; null when not finite.
    void f32(float v);
    void f64(double v);
    void string(std::string_view s);
    // Lower-case hexadecimal, two digits per byte.
    void hex(std::span<const std::uint8_t> bytes);
    // Already formed JSON text, written as one value.
    void raw(std::string_view json);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // Forgets the text written so far but keeps its room and the open containers, for a caller
    // that sends a long document out in parts as it goes.
    void clear_text() { out_.clear(); }

private:
    void before_value();
    void newline_indent();
    void put_string(std::string_view s);

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
    bool pretty_;
    bool widen_f32_ = false;
};

class Value;
// A buffered value written back: members in their order, numbers in their class.
void write_value(Writer& w, const Value& v);

// The text of a 32-bit float as the writer lays it out ("0.1", "5.0", "1e+13", "1e-7").
std::string f32_text(float v);

}  // namespace hv::json
