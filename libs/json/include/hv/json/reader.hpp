#pragma once
// The strict one-pass reader. Failures met while reading the text carry
// " at line L column C".
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/json/value.hpp"

namespace hv::json {

struct ParseOptions {
    // Arrays and objects may nest this deep (the outermost counts as one); one more fails.
    int max_depth = 127;
    // Every value keeps where it ends (Value::end), so a failure found while reading the
    // values can still name its place in the text.
    bool keep_ends = false;
    // Arrays and objects nested deeper than this are read and checked all the same, but kept
    // as their text only (Value::is_unread): no tree is built for parts a reader passes on
    // as they came.
    int tree_depth = INT_MAX;
    // Arrays and objects keep the text they were read from as their source text, as it stood
    // (white space, escapes and numbers as they were written), so a writer passes them on as
    // they came: for a reader that forwards parts untouched. Only a container naming a member
    // twice, at any depth, keeps none, as its tree holds the last of each name. Otherwise only
    // a text already in the writer's form is kept.
    bool texts_as_read = false;
};

Result<Document> parse(std::string_view text, ParseOptions options = {});

// The text checked as `parse` checks it, keeping nothing: the failure `parse` would give, or
// none. For a reader that then takes the text apart itself (decode_streamed).
Status check_text(std::string_view text, ParseOptions options = {});

// The one value that starts at `at` in `text` (white space first), parsed into `doc.root` as
// `parse` would parse it there; `at` is then just past it. Its ends, when kept, count in the
// whole text. The depth limit counts from this value.
Status parse_at(std::string_view text, std::size_t& at, Document& doc, ParseOptions options = {});

// " at line L column C" of the character at `index` in `text`, both counted from 1; past the
// end of the text, the column of its last character.
std::string text_position(std::string_view text, std::size_t index);

// A top-level internally tagged message: the object (or array) is taken in, its tag member
// taken out and checked as the text is read, so a missing or repeated tag or a tag that is
// no string fails with its position.
struct TaggedDocument {
    Document doc;          // root: the remaining members, or the remaining elements
    std::string_view tag;  // the tag value, escapes decoded
    bool array_form = false;
};

struct TagSpec {
    std::string_view member;    // "kind", "op" ...
    std::string_view expected;  // "internally tagged enum DeviceUp"
};

// The tag value of a top-level message at the start of `text`, white space first: a JSON
// string, escapes decoded. Any other value fails with "variant identifier"; the text after
// the value is left unread. Failures carry their position in `text`.
Result<std::string> parse_tag_value(std::string_view text, ParseOptions options = {});

Result<TaggedDocument> parse_tagged(std::string_view text, const TagSpec& spec, ParseOptions options = {});

}  // namespace hv::json
