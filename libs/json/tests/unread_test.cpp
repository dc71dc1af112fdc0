// Parts read past the tree depth: kept as their writer's form only, yet written, compared,
// copied and failing exactly as the whole tree would be.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hv/json/owned.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"

namespace {

using hv::json::ParseOptions;
using hv::json::Value;

// `write_value` meets an unread part as kept text and a tree as nodes, so equal results from here
// show that the kept text is what the nodes would have given. An OwnedValue can be passed as well.
std::string written(const Value& v) {
    hv::json::Writer w;
    hv::json::write_value(w, v);
    return w.take();
}

// Laid-out writing cannot just pass on an unread part's compact text, so this takes a different
// path through the writer than `written` does.
std::string pretty(const Value& v) {
    hv::json::Writer w(true);
    hv::json::write_value(w, v);
    return w.take();
}

// Every way of writing a text the same at every tree depth.
void expect_as_the_tree(const std::string& text) {
    // Read with the default options, this is the reference for every depth below. The fatal checks
    // leave only this helper, not the test that called it, so a caller that wants to stop must ask
    // `HasFatalFailure`.
    auto whole = hv::json::parse(text);
    ASSERT_TRUE(whole) << text;
    // Depth 0 leaves the root itself unread and each step moves the border one level in, so for
    // nested texts it falls above, between and below their containers.
    for (int depth = 0; depth <= 4; ++depth) {
        auto part = hv::json::parse(text, ParseOptions{.tree_depth = depth});
        ASSERT_TRUE(part) << text << " depth " << depth;
        ASSERT_EQ(written(part->root), written(whole->root)) << text << " depth " << depth;
        ASSERT_EQ(pretty(part->root), pretty(whole->root)) << text << " depth " << depth;
        ASSERT_TRUE(hv::json::json_equal(part->root, whole->root)) << text << " depth " << depth;
        auto adopted = hv::json::OwnedValue::adopt(text, ParseOptions{.tree_depth = depth});
        auto parsed = hv::json::OwnedValue::parse(text);
        ASSERT_TRUE(adopted && parsed) << text;
        ASSERT_EQ(written(*adopted), written(*parsed)) << text << " depth " << depth;
        // One side may hold unread parts where the other holds nodes, so equality has to look at
        // what the parts mean and not at how they are kept.
        ASSERT_EQ(*adopted, *parsed) << text << " depth " << depth;
        // A copy holds the whole tree again.
        const hv::json::OwnedValue copy(adopted->value());
        ASSERT_EQ(written(copy), written(*parsed)) << text << " depth " << depth;
        ASSERT_EQ(pretty(copy), pretty(*parsed)) << text << " depth " << depth;
    }
}

// Kept as read, at every depth: a text naming no member twice is written back exactly as it
// came; any text reads, compares, copies and lays out as the tree does.
void expect_as_read(const std::string& text) {
    auto whole = hv::json::parse(text);
    ASSERT_TRUE(whole) << text;
    auto parsed = hv::json::OwnedValue::parse(text);
    ASSERT_TRUE(parsed) << text;
    // INT_MAX lies beyond the nesting of these texts, so the whole tree is built and the text must
    // still be kept beside it.
    for (const int depth : {0, 1, 2, 3, 4, INT_MAX}) {
        const ParseOptions as_read{.tree_depth = depth, .texts_as_read = true};
        auto part = hv::json::parse(text, as_read);
        ASSERT_TRUE(part) << text << " depth " << depth;
        ASSERT_TRUE(hv::json::json_equal(part->root, whole->root)) << text << " depth " << depth;
        // Laid out, the original spelling is given up even here: a 2.50 kept as read comes out as
        // the plain tree writes it, 2.5.
        ASSERT_EQ(pretty(part->root), pretty(whole->root)) << text << " depth " << depth;
        auto adopted = hv::json::OwnedValue::adopt(text, as_read);
        ASSERT_TRUE(adopted) << text;
        ASSERT_EQ(*adopted, *parsed) << text << " depth " << depth;
        // Copying gives up the original spelling too. `{"a": [1, 2.50 ]}` adopted as read is
        // written back with its spaces, but its copy is written `{"a":[1,2.5]}`.
        ASSERT_EQ(written(hv::json::OwnedValue(adopted->value())), written(*parsed)) << text << " depth " << depth;
        const bool container = whole->root.is_array() || whole->root.is_object();
        // A bare number or string at the root is not held to its original spelling, and a repeated
        // name means the text no longer says what the value holds. Both go to the weaker check
        // below.
        if (!whole->repeated_names && container) {
            ASSERT_EQ(written(part->root), text) << "depth " << depth;
            ASSERT_EQ(written(*adopted), text) << "depth " << depth;
        } else {
            // Without a promise about the exact characters, what is written must at least read
            // back as the same value.
            auto again = hv::json::OwnedValue::parse(written(*adopted));
            ASSERT_TRUE(again) << text << " depth " << depth;
            ASSERT_EQ(*again, *parsed) << text << " depth " << depth;
        }
    }
}

TEST(Unread, DeepPartsAreKeptAsTheirWrittenForm) {
    auto doc = hv::json::parse(R"({"a":{"b":[1, 2.50 ,"x\ty"],"c":{}},"d":[{"e":-0}]})", ParseOptions{.tree_depth = 2});
    ASSERT_TRUE(doc);
    const Value& a = doc->root.items()[0];
    EXPECT_FALSE(a.is_unread());
    ASSERT_EQ(a.items().size(), 2u);
    // The root is at depth 0 and `a` at 1, so with `tree_depth` 2 the values inside `a` are the
    // first left unread.
    EXPECT_TRUE(a.items()[0].is_unread());
    EXPECT_TRUE(a.items()[0].is_array());
    // An unread part knows its kind but shows no items, just like an empty array. Code that walks
    // items has to ask `is_unread` first or it will take `[1,2.5,"x\ty"]` for `[]`.
    EXPECT_TRUE(a.items()[0].items().empty());
    // Without `texts_as_read` the kept text is the writer's form, not the input: the spaces are
    // gone and 2.50 has become 2.5. Below, -0 likewise becomes -0.0.
    EXPECT_EQ(a.items()[0].source_text(), R"([1,2.5,"x\ty"])");
    EXPECT_EQ(a.items()[1].source_text(), "{}");
    EXPECT_TRUE(a.items()[1].is_object());
    const Value& d = doc->root.items()[1];
    EXPECT_EQ(d.items()[0].source_text(), R"({"e":-0.0})");
    EXPECT_EQ(written(doc->root), R"({"a":{"b":[1,2.5,"x\ty"],"c":{}},"d":[{"e":-0.0}]})");
    // Depth 0: the root itself.
    auto root = hv::json::parse("[ 1 ]", ParseOptions{.tree_depth = 0});
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->root.is_unread());
    EXPECT_EQ(root->root.source_text(), "[1]");
}

TEST(Unread, WrittenComparedAndCopiedAsTheTree) {
    // The numbers sit at the borders of their types: 18446744073709551615 is the largest unsigned
    // 64-bit integer and the one ending in 616 is past it, and -9223372036854775808 is the
    // smallest signed one. The last two texts use `a` in separate objects, which is not a repeated
    // name, unlike the three before them.
    const std::vector<std::string> texts = {
        R"({"a":1,"b":[true,false,null],"c":"x","d":{}})",
        "[[1,\n2],{ \"k\" : [ ] }]",
        R"([["a\"b\\c\n\t\r\b\f","\u0001\u001f"]])",
        R"([["a\/b"],{"x":"\u0041"},["\ud83d\ude00"],["\u001F"]])",
        R"([["한글","é"],{"거실":{"조명":[1]}}])",
        "[[1.5,10.0,0.5,0.001,-0.0,0.0,-5,18446744073709551615,123456789012345.0,20.25]]",
        "[[1.50,100000.0,0.0001,0.00,1e5,1E+2,-0,18446744073709551616,0.1234567890123456,1e-400]]",
        "[[999999999999999999,-999999999999999999,9999999999999999999,-9223372036854775808,-9223372036854775809]]",
        R"([{"a":1,"a":2}])",
        R"([[{"k":1,"j":[],"k":{"z":"late"}}]])",
        R"({"d":{"a":[{"m":1,"n":2,"m":3}]}})",
        R"([{"x":{"a":1},"y":{"a":2}}])",
        R"([{"a":1,"b":{"a":2}}])",
    };
    for (const auto& t : texts) expect_as_the_tree(t);
}

TEST(Unread, TextsKeptAsReadPassOnAsTheyCame) {
    const std::vector<std::string> texts = {
        R"({"a": [1, 2.50 ,"x\ty"], "b" : {}})",
        R"([["a\/b"],{"x":"\u0041"},["\ud83d\ude00"],["\u001F"]])",
        "[[1.50,100000.0,0.0001,0.00,1e5,1E+2,-0,18446744073709551616,0.1234567890123456,1e-400]]",
        "[\n  {\"거실\" :\t[10.10, -0.0]}\r\n]",
    };
    for (const auto& t : texts) expect_as_read(t);

    // A member named twice takes the text from its object and those around it, never from
    // the parts beside it.
    auto doc = hv::json::OwnedValue::adopt(R"({"a":[1, 2],"b":{"k":1,"k":{"z" : 2}}})",
                                           ParseOptions{.tree_depth = 2, .texts_as_read = true});
    ASSERT_TRUE(doc);
    // `b` names `k` twice, so neither `b` nor the root around it can be written from its text any
    // more.
    EXPECT_TRUE(doc->value().source_text().empty());
    EXPECT_EQ(doc->value().items()[0].source_text(), "[1, 2]");
    // The root and `b` are written from their items, while `[1, 2]` and the later `{"z" : 2}` go
    // in as they came, spaces included.
    EXPECT_EQ(written(*doc), R"({"a":[1, 2],"b":{"k":{"z" : 2}}})");
}

TEST(Unread, AMemberNamedTwiceIsReadIntoTheTree) {
    auto v = hv::json::OwnedValue::adopt(R"([{"k":1,"j":[],"k":{"z":"late"}}])", ParseOptions{.tree_depth = 1});
    ASSERT_TRUE(v);
    const Value& item = v->value().items()[0];
    // At `tree_depth` 1 this object would be left unread, but its repeated `k` has to be settled
    // among its members. The later value wins and keeps the first one's position, so `k` still
    // stands before `j`.
    EXPECT_FALSE(item.is_unread());
    EXPECT_EQ(written(*v), R"([{"k":{"z":"late"},"j":[]}])");
}

TEST(Unread, APartReadForChangeIsReadWholeFirst) {
    const ParseOptions shallow{.tree_depth = 1};
    auto v = hv::json::OwnedValue::adopt(R"({"a":{"b":[1, 2]},"l":[true]})", shallow);
    ASSERT_TRUE(v);
    const std::string_view path[] = {"a", "n"};
    // The path leads into `a`, which is unread at this depth. Were its empty item list changed
    // directly, `b` would be lost and `{"n":5}` left; the part has to be read into nodes before
    // `n` is added.
    v->set_path(path, hv::json::OwnedValue::uint(5));
    EXPECT_EQ(written(*v), R"({"a":{"b":[1,2],"n":5},"l":[true]})");

    auto list = hv::json::OwnedValue::adopt(R"({"l":[true ]})", shallow);
    ASSERT_TRUE(list);
    // `take` is called on a moved `list`, which is not used again. The part it gives is still
    // unread, so the push below has to read it before adding to it.
    auto taken = std::move(*list).take("/l");
    ASSERT_TRUE(taken);
    taken->push(hv::json::OwnedValue::uint(3));
    EXPECT_EQ(written(*taken), "[true,3]");

    auto object = hv::json::OwnedValue::adopt(R"([{"b":1}])", shallow);
    ASSERT_TRUE(object);
    auto first = std::move(*object).take("/0");
    ASSERT_TRUE(first);
    first->set("c", "x");
    // Setting a name that exists replaces its value in place, so `b` stays ahead of `c` although
    // it is set last.
    first->set("b", hv::json::OwnedValue::boolean(false));
    EXPECT_EQ(written(*first), R"({"b":false,"c":"x"})");
}

TEST(Unread, APartDeeperThanTheUsualLimitIsReadAgainWhole) {
    const std::string text = std::string(200, '[') + "1" + std::string(200, ']');
    auto whole = hv::json::OwnedValue::parse(text, ParseOptions{.max_depth = 300});
    auto part = hv::json::OwnedValue::adopt(text, ParseOptions{.max_depth = 300, .tree_depth = 1});
    ASSERT_TRUE(whole && part);
    // At `tree_depth` 1 the unread part is 199 arrays deep. Comparing, laying out and copying are
    // given no options, so they have to read it again without being stopped by the default depth
    // limit.
    EXPECT_EQ(*part, *whole);
    EXPECT_EQ(pretty(*part), pretty(*whole));
    EXPECT_EQ(written(hv::json::OwnedValue(part->value())), text);
}

TEST(Unread, FailsAsTheTreeReaderFails) {
    // The faults include a raw control byte, a byte that is not UTF-8, halves of surrogate pairs,
    // a number too large for a double, and six nested arrays against the limit of five set below.
    // Many lie in the inner container, so at depths 0 and 1 they are found while no nodes are
    // being built for it.
    const std::vector<std::string> texts = {
        "[[1,]]",
        "[[01]]",
        "[[-]]",
        "[[1.]]",
        "[[1e]]",
        "[[.5]]",
        "[[1 2]]",
        "[{\"a\" 1}]",
        "[{\"a\":1,}]",
        "[{1:2}]",
        "[[\"\\x\"]]",
        "[[\"\\u12\"]]",
        "[[\"\\ud800\"]]",
        "[[\"\\udc00\"]]",
        "[[\"a\x01\"]]",
        "[[\"\xff\"]]",
        "[[\"abc",
        "[[nul]]",
        "[[tru]]",
        "[[1e999]]",
        "[[1]",
        "[{\"a\":[1,{\"b\":}]}]",
        "[[1]] x",
        "[[[[[[1]]]]]]",
    };
    for (const auto& t : texts) {
        auto whole = hv::json::parse(t, ParseOptions{.max_depth = 5});
        ASSERT_FALSE(whole) << t;
        for (int depth = 0; depth <= 2; ++depth)
            for (const bool as_read : {false, true}) {
                auto part =
                    hv::json::parse(t, ParseOptions{.max_depth = 5, .tree_depth = depth, .texts_as_read = as_read});
                ASSERT_FALSE(part) << t << " depth " << depth;
                // A part that is only checked must fail with the same message as one read into
                // nodes, so the tree depth can be changed without changing what a user is told.
                EXPECT_EQ(part.error().text(), whole.error().text()) << t << " depth " << depth;
            }
    }
}

// Random texts with white space, escapes and numbers in every form, at every depth.
class Texts {
public:
    explicit Texts(unsigned seed) : rng_(seed) {}

    std::string value(int depth) {
        // Past depth 4 the choice stops at 5, which leaves out arrays and objects. That ends the
        // recursion: at most five containers lie within each other, with plain values at depth 5.
        switch (pick(depth > 4 ? 6 : 8)) {
            case 0: return "null";
            case 1: return pick(2) ? "true" : "false";
            case 2: return number();
            case 3:
            case 4: return string();
            case 5: return number();
            case 6: {
                // White space is drawn even before it is known whether items follow, so an empty
                // array can come out as `[ ]`.
                std::string out = "[" + ws();
                const int n = pick(4);
                for (int i = 0; i < n; ++i) out += (i ? "," + ws() : "") + value(depth + 1) + ws();
                return out + "]";
            }
            default: {
                std::string out = "{" + ws();
                const int n = pick(4);
                for (int i = 0; i < n; ++i)
                    out += (i ? "," + ws() : "") + key() + ws() + ":" + ws() + value(depth + 1) + ws();
                return out + "}";
            }
        }
    }

private:
    // Gives 0 to n - 1, so `n` must be above zero.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    // One time in six a single white-space character, otherwise nothing.
    std::string ws() { return pick(6) == 0 ? std::string(" \n\t\r").substr(static_cast<std::size_t>(pick(4)), 1) : ""; }
    std::string key() {
        static const char* keys[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"c\\n\"", "\"이름\""};
        return keys[pick(5)];
    }
    std::string string() {
        static const char* parts[] = {"x",   "\\\"",           "\\\\",    "\\/",
                                      "\\n", "\\u0041",        "\\u001f", "\\u001F",
                                      "é",   "\\ud83d\\ude00", "가",      "0123456789abcdefghij"};
        std::string out = "\"";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) out += parts[pick(12)];
        return out + "\"";
    }
    std::string number() {
        // Includes 9223372036854775808, one past the largest signed 64-bit integer, and a
        // thirty-digit number that no 64-bit integer holds.
        static const char* numbers[] = {"0",
                                        "-1",
                                        "7",
                                        "10.10",
                                        "2.5",
                                        "-0",
                                        "-0.0",
                                        "1e5",
                                        "1E-2",
                                        "0.001",
                                        "100.0",
                                        "1.50",
                                        "12.0",
                                        "3.25",
                                        "1e-400",
                                        "123456789012345678901234567890",
                                        "9223372036854775808",
                                        "-9223372036854775809",
                                        "0.1234567890123456"};
        return numbers[pick(19)];
    }

    std::mt19937 rng_;
};

TEST(Unread, RandomTextsReadAsTheTreeAtEveryDepth) {
    Texts texts(11);
    for (int i = 0; i < 3000; ++i) {
        const std::string t = texts.value(0);
        expect_as_the_tree(t);
        expect_as_read(t);
        if (HasFatalFailure()) return;
        // Cut short or with a stray character, each fails as the tree reader fails.
        for (const std::string& bad : {t.substr(0, t.size() / 2), t.substr(0, t.size() / 3) + "]"}) {
            // A cut text need not be broken: 10.10 cut in half is 10, which still reads. Cutting
            // by bytes may also split a character such as é. So the tree reader decides here
            // whether the text fails.
            auto whole = hv::json::parse(bad);
            for (int depth = 0; depth <= 2; ++depth)
                for (const bool as_read : {false, true}) {
                    auto part = hv::json::parse(bad, ParseOptions{.tree_depth = depth, .texts_as_read = as_read});
                    ASSERT_EQ(bool(part), bool(whole)) << bad;
                    // Only a failed read has an error to compare.
                    if (!whole) {
                        ASSERT_EQ(part.error().text(), whole.error().text()) << bad;
                    }
                }
        }
    }
}

}  // namespace
