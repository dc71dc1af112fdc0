/*
 * Gives JSON trees ownership of their characters: strings and names in a `Value` are views, so
 * each tree travels with the blocks they point into. A tree comes in by copy, measured first and
 * then written into one block, or by adopting the source text and parsing it in place. Edits move
 * the new member's blocks over before linking its value in, and clear the source text of each
 * container they change, which would no longer match. A container kept unread must become a full
 * tree before its members can change, and comparison reads it too.
 */
#include "hv/json/owned.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hv::json {
namespace {

// An upper bound on what `Copier` writes for the same value. The two must stay in step: any text
// the copier starts to copy has to be counted here, or it runs past its room. A member named twice
// is counted twice though its name is copied once, which only leaves room over.
std::size_t text_size(const Value& v) {
    std::size_t n = v.key().size();
    if (v.is_string()) n += v.as_string().size();
    // Its decoded strings and names take no more room than their text.
    if (v.is_unread()) n += v.source_text().size();
    for (const Value& c : v.items()) n += text_size(c);
    return n;
}

// Past this many members a member named twice is looked for through a table.
constexpr std::size_t linear_members = 16;

// Copies a tree while laying its texts end to end from `at_`, without checking for room. The
// caller provides at least `text_size` characters for the root it passes.
class Copier {
public:
    explicit Copier(char* at) : at_(at) {}

    Value copy(const Value& v) {
        switch (v.kind()) {
            case Kind::null: return Value::null();
            case Kind::boolean: return Value::boolean(v.as_bool());
            case Kind::uint: return Value::uint(v.as_uint());
            case Kind::sint: return Value::sint(v.as_sint());
            case Kind::flt: return Value::flt(v.as_float());
            case Kind::string: return Value::string(text(v.as_string()));
            case Kind::array: {
                if (v.is_unread()) return unread(v);
                std::vector<Value> items;
                items.reserve(v.items().size());
                for (const Value& c : v.items()) items.push_back(copy(c));
                return Value::array(std::move(items));
            }
            case Kind::object: return v.is_unread() ? unread(v) : object(v.items());
        }
        return Value::null();
    }

private:
    // An owned value holds a whole tree: a part kept unread is read now.
    Value unread(const Value& v) {
        // The writer's form, which reads; its depth was checked when it was first read.
        auto doc = json::parse(v.source_text(), ParseOptions{.max_depth = INT_MAX});
        // The parsed document lives until the copy is made, so its texts reach our room before it
        // goes. A text that fails to parse becomes null.
        return doc ? copy(doc->root) : Value::null();
    }

    std::string_view text(std::string_view s) {
        // Nothing is written for an empty text, which is why `at_` may be null for a tree without
        // any characters.
        if (s.empty()) return {};
        std::memcpy(at_, s.data(), s.size());
        std::string_view out(at_, s.size());
        at_ += s.size();
        return out;
    }

    // `copy` leaves the name out, so the caller chooses it: a newly copied one, or the one an
    // earlier member already has.
    Value member(const Value& m, std::string_view key) {
        Value c = copy(m);
        c.with_key(key);
        return c;
    }

    // `{"a":1,"b":2,"a":3}` comes out as `{"a":3,"b":2}`. Small objects compare names directly and
    // larger ones use a table; both must give the same result.
    Value object(std::span<const Value> members) {
        std::vector<Value> out;
        out.reserve(members.size());
        if (members.size() <= linear_members) {
            for (const Value& m : members) {
                Value* earlier = nullptr;
                for (Value& o : out)
                    if (o.key() == m.key()) earlier = &o;
                if (earlier)
                    *earlier = member(m, earlier->key());
                else
                    out.push_back(member(m, text(m.key())));
            }
        } else {
            // The table's names are views into the source, which does not change during the copy.
            // Each maps to a position in `out`, not a pointer.
            std::unordered_map<std::string_view, std::size_t> index;
            index.reserve(members.size());
            for (const Value& m : members) {
                auto [it, fresh] = index.try_emplace(m.key(), out.size());
                if (fresh)
                    out.push_back(member(m, text(m.key())));
                else
                    out[it->second] = member(m, out[it->second].key());
            }
        }
        return Value::object(std::move(out));
    }

    char* at_;
};

bool is_integer(Kind k) { return k == Kind::uint || k == Kind::sint; }

// A member named twice keeps its first place and its last value, in place, as Copier does.
// A container that kept its source text names no member twice below it.
void keep_last_members(Value& v) {
    if (!v.source_text().empty() || !(v.is_array() || v.is_object())) return;
    std::span<Value> items = v.items();
    for (Value& c : items) keep_last_members(c);
    // An array is walked for the objects inside it but loses no items of its own.
    if (!v.is_object()) return;
    // The items before `kept` are the finished list, and `kept` never passes `i`. For names a, b,
    // a, c the third item replaces slot 0, the fourth moves to slot 2, and everything from 3 on is
    // erased.
    std::size_t kept = 0;
    auto put = [&](std::size_t i, Value* earlier) {
        if (earlier) {
            const std::string_view key = earlier->key();
            *earlier = std::move(items[i]);
            earlier->with_key(key);
        } else {
            // While nothing has been dropped the item is already in place, and moving it onto
            // itself must be avoided.
            if (kept != i) items[kept] = std::move(items[i]);
            ++kept;
        }
    };
    if (items.size() <= linear_members) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            Value* earlier = nullptr;
            for (std::size_t j = 0; j < kept && !earlier; ++j)
                if (items[j].key() == items[i].key()) earlier = &items[j];
            put(i, earlier);
        }
    } else {
        // The names view characters that stay put while the values holding them are moved, so the
        // table remains usable during compaction.
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto [it, fresh] = index.try_emplace(items[i].key(), kept);
            put(i, fresh ? nullptr : &items[it->second]);
        }
    }
    v.erase_items_from(kept);
}

}  // namespace

// One block takes all the texts. With no characters at all no block is made, and the copier gets a
// null it never writes to.
OwnedValue::OwnedValue(const Value& v) {
    const std::size_t n = text_size(v);
    root_ = Copier(n > 0 ? texts_.take(n) : nullptr).copy(v);
}

// Room from the current block, or from a new one when `n` does not fit; what was left of the old
// block is then not used again. Taking 10 first makes a block of 64 with 54 left, and taking 100
// next makes one of 128 with 28 left. A request above the 64 KiB limit gets a block of exactly its
// size.
char* OwnedValue::Texts::take(std::size_t n) {
    if (n > left_) {
        // Doubling blocks keep a value built from many small texts to a few allocations.
        const std::size_t size = std::max(n, std::clamp<std::size_t>(last_size_ * 2, 64, 64 * 1024));
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        free_ = blocks_.back().get();
        left_ = size;
        last_size_ = size;
    }
    char* at = free_;
    free_ += n;
    left_ -= n;
    return at;
}

std::string_view OwnedValue::Texts::keep(std::string_view s) {
    if (s.empty()) return {};
    char* at = take(s.size());
    std::memcpy(at, s.data(), s.size());
    return {at, s.size()};
}

// Blocks change hands by pointer, so views into them held by the other tree stay valid. The held
// source texts go first, because the other side may have those and no blocks, which returns early.
void OwnedValue::Texts::adopt(Texts&& other) {
    held_.insert(held_.end(), std::make_move_iterator(other.held_.begin()), std::make_move_iterator(other.held_.end()));
    other.held_.clear();
    if (other.blocks_.empty()) return;
    // With no block of our own, the other's free end is taken along, so its remaining room is
    // still used.
    if (blocks_.empty()) {
        blocks_ = std::move(other.blocks_);
        free_ = std::exchange(other.free_, nullptr);
        left_ = std::exchange(other.left_, 0);
        last_size_ = std::exchange(other.last_size_, 0);
        other = Texts();
        return;
    }
    // Our free end stays the one texts go to: the adopted blocks go in before our last one.
    blocks_.insert(blocks_.end() - 1, std::make_move_iterator(other.blocks_.begin()),
                   std::make_move_iterator(other.blocks_.end()));
    other = Texts();
}

// Copies no text, so the value must not view characters that someone else owns. The callers here
// pass numbers, booleans and empty containers.
OwnedValue OwnedValue::of(Value v) {
    OwnedValue out;
    out.root_ = std::move(v);
    return out;
}

OwnedValue OwnedValue::object() { return of(Value::object({})); }
OwnedValue OwnedValue::array() { return of(Value::array({})); }
OwnedValue OwnedValue::boolean(bool b) { return of(Value::boolean(b)); }
OwnedValue OwnedValue::uint(std::uint64_t u) { return of(Value::uint(u)); }
OwnedValue OwnedValue::sint(std::int64_t i) { return of(Value::sint(i)); }
OwnedValue OwnedValue::flt(double f) { return of(Value::flt(f)); }

OwnedValue OwnedValue::string(std::string_view s) {
    OwnedValue out;
    out.root_ = Value::string(out.texts_.keep(s));
    return out;
}

// The sizes are summed first so that all the texts share one block, whatever their number.
OwnedValue OwnedValue::strings(std::span<const std::string> texts) {
    OwnedValue out = array();
    std::size_t n = 0;
    for (const std::string& t : texts) n += t.size();
    char* at = n > 0 ? out.texts_.take(n) : nullptr;
    out.root_.children_.reserve(texts.size());
    for (const std::string& t : texts) {
        std::string_view kept;
        if (!t.empty()) {
            std::memcpy(at, t.data(), t.size());
            kept = {at, t.size()};
            at += t.size();
        }
        out.root_.children_.push_back(Value::string(kept));
    }
    return out;
}

OwnedValue OwnedValue::strings(std::initializer_list<std::string_view> texts) {
    OwnedValue out = array();
    out.root_.children_.reserve(texts.size());
    for (std::string_view t : texts) out.root_.children_.push_back(Value::string(out.texts_.keep(t)));
    return out;
}

OwnedValue& OwnedValue::reserve(std::size_t n) {
    if (root_.is_array() || root_.is_object()) root_.children_.reserve(n);
    return *this;
}

// Does nothing unless this is an array. For an unread one the full copy is finished before the
// assignment replaces the texts that `root_` still views.
OwnedValue& OwnedValue::push(OwnedValue element) {
    if (!root_.is_array()) return *this;
    if (root_.is_unread()) *this = OwnedValue(root_);  // a copy reads it whole, to change
    texts_.adopt(std::move(element.texts_));
    root_.s_ = {};  // no longer its source text
    root_.children_.push_back(std::move(element.root_));
    return *this;
}

// The caller makes sure `object` is an object already read into a tree. An existing member keeps
// its place and name and gets the new value; otherwise the member goes last, with its name copied
// into our blocks. The characters of a replaced value stay in the blocks as long as the whole
// value does.
void OwnedValue::set_in(Value& object, std::string_view key, OwnedValue&& member) {
    texts_.adopt(std::move(member.texts_));
    object.s_ = {};  // no longer its source text
    for (Value& m : object.children_)
        if (m.key_ == key) {
            // Assigning the member overwrites the name as well, so the old one is saved and put
            // back.
            const std::string_view kept = m.key_;
            m = std::move(member.root_);
            m.key_ = kept;
            return;
        }
    member.root_.key_ = texts_.keep(key);
    object.children_.push_back(std::move(member.root_));
}

OwnedValue& OwnedValue::set(std::string_view key, OwnedValue member) {
    if (root_.is_unread()) *this = OwnedValue(root_);
    if (root_.is_object()) set_in(root_, key, std::move(member));
    return *this;
}

OwnedValue& OwnedValue::set(std::string_view key, std::string_view text) {
    if (root_.is_unread()) *this = OwnedValue(root_);
    // Checked before the text is copied, so a call that changes nothing adds no characters to the
    // blocks.
    if (!root_.is_object()) return *this;
    OwnedValue member;
    member.root_ = Value::string(texts_.keep(text));
    set_in(root_, key, std::move(member));
    return *this;
}

// Levels missing on the way are created, and values that are not objects are replaced by empty
// ones: path a, b on `{"a":1}` gives `{"a":{"b":member}}`. An empty path or a root that is no
// object changes nothing.
OwnedValue& OwnedValue::set_path(std::span<const std::string_view> path, OwnedValue member) {
    if (path.empty() || !root_.is_object()) return *this;
    // A level kept unread on the way: the whole value is read into a tree first.
    const Value* level = &root_;
    // This walk only looks, and includes the object that will receive the member. Once the tree
    // has been rebuilt `level` points into the old one, so the walk ends and the next loop starts
    // again from the root.
    for (std::size_t i = 0; level && level->is_object(); ++i) {
        if (level->is_unread()) {
            *this = OwnedValue(root_);
            break;
        }
        if (i + 1 >= path.size()) break;
        const Value* next = nullptr;
        for (const Value& m : level->children_)
            if (m.key_ == path[i]) {
                next = &m;
                break;
            }
        level = next;
    }
    Value* at = &root_;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        at->s_ = {};  // each level on the way changes
        Value* next = nullptr;
        for (Value& m : at->children_)
            if (m.key_ == path[i]) {
                next = &m;
                break;
            }
        // Adding a child may move the children of `at`, but not `at` itself, which sits in its
        // parent's list. `next` is therefore taken after the push.
        if (!next) {
            at->children_.push_back(Value::object({}));
            next = &at->children_.back();
            next->key_ = texts_.keep(path[i]);
        } else if (!next->is_object()) {
            const std::string_view kept = next->key_;
            *next = Value::object({});
            next->key_ = kept;
        }
        at = next;
    }
    set_in(*at, path.back(), std::move(member));
    return *this;
}

// The copy is complete before anything here is replaced.
OwnedValue& OwnedValue::operator=(const OwnedValue& other) {
    if (this != &other) *this = OwnedValue(other);
    return *this;
}

// The copy depends neither on `text` nor on the document, so both may go afterwards. `adopt`
// avoids this copy by keeping the text.
Result<OwnedValue> OwnedValue::parse(std::string_view text, ParseOptions options) {
    auto doc = HV_TRY(json::parse(text, options));
    return OwnedValue(doc.root);
}

Result<OwnedValue> OwnedValue::adopt(std::string text, ParseOptions options) {
    // Held on the heap before the parse: a short text moved later would move its characters.
    auto held = std::make_unique<Texts::Held>();
    held->text = std::move(text);
    auto doc = HV_TRY(json::parse(held->text, options));
    held->strings = std::move(doc.strings);  // the strings stay where they are
    OwnedValue out;
    out.root_ = std::move(doc.root);
    // The parser leaves repeated members in the tree and sets this flag, so the extra walk is paid
    // for only when there is something to drop.
    if (doc.repeated_names) keep_last_members(out.root_);
    out.texts_.hold(std::move(held));
    return out;
}

const Value* OwnedValue::pointer(std::string_view path) const { return json::pointer(root_, path); }

// Gives up this value for the part at `path`. The result takes all the blocks, so even a small
// part keeps every character of the former tree in memory. When nothing is found this value is
// left as it was.
std::optional<OwnedValue> OwnedValue::take(std::string_view path) && {
    const Value* at = json::pointer(root_, path);
    if (!at) return std::nullopt;
    // Every text of the tree sits in this value's blocks, so a moved sub-value's views stay valid.
    Value sub = std::move(*const_cast<Value*>(at));
    OwnedValue out;
    out.texts_ = std::move(texts_);
    out.root_ = std::move(sub);
    // The part may have been a member, and a root carries no name.
    out.root_.with_key({});
    // Must come after the part was moved out, as it destroys the tree the part was in.
    root_ = Value();
    return out;
}

bool operator==(const OwnedValue& a, const OwnedValue& b) { return json_equal(a.root_, b.root_); }

// Member order does not matter, but the kind of number does: 1 and 1.0 differ. Floats compare by
// value, so 0.0 equals -0.0 and a NaN equals nothing, itself included.
bool json_equal(const Value& a, const Value& b) {
    if (a.is_unread() || b.is_unread()) {
        auto read = [](const Value& v) {
            return v.is_unread() ? json::parse(v.source_text(), ParseOptions{.max_depth = INT_MAX})
                                 : Result<Document>();
        };
        const auto x = read(a);
        const auto y = read(b);
        // A text that cannot be read makes the two unequal. Both documents stay alive here until
        // the comparison of their roots is done.
        if (!x || !y) return false;
        return json_equal(a.is_unread() ? x->root : a, b.is_unread() ? y->root : b);
    }
    if (is_integer(a.kind()) && is_integer(b.kind())) {
        if (a.kind() == b.kind())
            return a.kind() == Kind::uint ? a.as_uint() == b.as_uint() : a.as_sint() == b.as_sint();
        return false;  // the reader holds every integer from 0 up as unsigned
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::null: return true;
        case Kind::boolean: return a.as_bool() == b.as_bool();
        case Kind::flt: return a.as_float() == b.as_float();
        case Kind::string: return a.as_string() == b.as_string();
        case Kind::array: {
            const auto x = a.items();
            const auto y = b.items();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!json_equal(x[i], y[i])) return false;
            return true;
        }
        case Kind::object: {
            const auto x = a.items();
            const auto y = b.items();
            // With equal counts, finding each member of `x` in `y` is enough, provided no name
            // occurs twice.
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Most often both hold their members in the same order.
                const Value* other = y[i].key() == x[i].key() ? &y[i] : nullptr;
                for (std::size_t j = 0; !other && j < y.size(); ++j)
                    if (y[j].key() == x[i].key()) other = &y[j];
                if (!other || !json_equal(x[i], *other)) return false;
            }
            return true;
        }
        default: return false;
    }
}

// JSON Pointer lookup: an empty path is the root, and any other must start with a slash. For
// `/a/0` the first round finds member "a" and the second takes element 0 of it. The result points
// into `root` and lasts no longer than that tree.
const Value* pointer(const Value& root, std::string_view path) {
    if (path.empty()) return &root;
    if (path.front() != '/') return nullptr;
    const Value* at = &root;
    std::string token;
    std::size_t from = 1;
    for (;;) {
        const std::size_t slash = path.find('/', from);
        const std::string_view raw =
            path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        token.clear();
        // Decoded in a single pass, so `~01` gives `~1` and is not turned into a slash. A `~`
        // followed by anything but 0 or 1 fails the lookup.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token += raw[i];
                continue;
            }
            if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return nullptr;
            token += raw[i + 1] == '0' ? '~' : '/';
            ++i;
        }
        if (at->is_object()) {
            const Value* found = nullptr;
            // Runs to the end on purpose: of members with the same name the last one counts.
            for (const Value& m : at->items())
                if (m.key() == token) found = &m;
            if (!found) return nullptr;
            at = found;
        } else if (at->is_array()) {
            // An index is plain digits without a leading zero: "0" and "10" pass, "01" and "-" do
            // not. One too large for the type fails like one past the end.
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            std::size_t index = 0;
            auto r = std::from_chars(token.data(), token.data() + token.size(), index);
            if (r.ec != std::errc() || r.ptr != token.data() + token.size() || index >= at->items().size())
                return nullptr;
            at = &at->items()[index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return at;
        from = slash + 1;
    }
}

// Takes any value as it is, so it always succeeds, and `out` no longer depends on the document `v`
// came from.
Status hv_json_read(const Value& v, OwnedValue& out) {
    out = OwnedValue(v);
    return {};
}

void hv_json_write(Writer& w, const OwnedValue& v) { write_value(w, v.value()); }

}  // namespace hv::json
