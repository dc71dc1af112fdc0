// Containers that keep their source text, written back as that text, and the owned value that
// adopts the text it was parsed from: whatever path a value takes, its written text is the
// one the tree gives.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hv/json/owned.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"

namespace {

using hv::json::Value;

std::string written(const Value& v) {
    hv::json::Writer w;
    hv::json::write_value(w, v);
    return w.take();
}

// The tree written out member by member: a writer that is not compact passes no source on.
std::string tree_text(const Value& v) {
    hv::json::Writer w;
    w.widen_f32();  // touches 32-bit floats only, which no parsed value holds
    hv::json::write_value(w, v);
    return w.take();
}

struct Case {
    const char* text;
    bool kept;  // the root keeps its source text
};

TEST(SourceText, KeptOnlyWhereTheWriterWritesTheSameText) {
    const std::vector<Case> cases = {
        {R"({"a":1,"b":[true,false,null],"c":"x","d":{}})", true},
        {R"({"a": 1})", false},
        {"[1,\n2]", false},
        {R"(["a\"b\\c\n\t\r\b\f"])", true},
        {R"(["\u0001\u001f"])", true},
        {R"(["a\/b"])", false},
        {R"(["\u0041"])", false},
        {R"(["\u001F"])", false},
        {R"(["\u000a"])", false},
        {R"(["\ud83d\ude00"])", false},
        {R"(["한글","é"])", true},
        {"[1.5,10.0,0.5,0.001,-0.0,0.0,-5,18446744073709551615,123456789012345.0,20.25]", true},
        {"[1.50]", false},
        {"[100000.0]", false},
        {"[0.0001]", false},
        {"[0.00]", false},
        {"[1e5]", false},
        {"[1E+2]", false},
        {"[-0]", false},
        {"[18446744073709551616]", false},
        {"[0.1234567890123456]", false},
        {"[1e-400]", false},
        {R"({"a":1,"a":2})", false},
        {R"([{"k":1,"k":1}])", false},
    };
    for (const auto& c : cases) {
        auto doc = hv::json::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(!doc->root.source_text().empty(), c.kept) << c.text;
        if (c.kept) {
            EXPECT_EQ(doc->root.source_text(), c.text);
        }
        EXPECT_EQ(written(doc->root), tree_text(doc->root)) << c.text;
    }
}

TEST(SourceText, IntegersOfEveryLengthReadExactly) {
    auto doc = hv::json::parse("[0,7,9999999999999999999,18446744073709551615,-9223372036854775808,-1]");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->root.source_text().empty());
    const auto items = std::as_const(doc->root).items();
    EXPECT_EQ(items[0].as_uint(), 0u);
    EXPECT_EQ(items[1].as_uint(), 7u);
    EXPECT_EQ(items[2].as_uint(), 9999999999999999999u);
    EXPECT_EQ(items[3].as_uint(), 18446744073709551615u);
    EXPECT_EQ(items[4].as_sint(), INT64_MIN);
    EXPECT_EQ(items[5].as_sint(), -1);
    EXPECT_FALSE(doc->root.source_text().empty());  // read, not changed
}

TEST(SourceText, AnInnerContainerKeepsItsOwnWhenTheOuterCannot) {
    auto doc = hv::json::parse(R"({ "x":[1,{"y":"z"}], "w":[1.50] })");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->root.source_text().empty());
    EXPECT_EQ(doc->root.items()[0].source_text(), R"([1,{"y":"z"}])");
    EXPECT_TRUE(doc->root.items()[1].source_text().empty());
    EXPECT_EQ(written(doc->root), R"({"x":[1,{"y":"z"}],"w":[1.5]})");
    // Only containers have one; a string is still its text.
    EXPECT_EQ(doc->root.items()[0].items()[1].items()[0].as_string(), "z");
    EXPECT_EQ(doc->root.items()[0].as_string(), "");
}

TEST(SourceText, AContainerReachedForChangeWritesItsTree) {
    auto doc = hv::json::parse(R"([1,[2,3]])");
    ASSERT_TRUE(doc);
    doc->root.items()[1].items()[0] = Value::uint(7);
    EXPECT_EQ(written(doc->root), "[1,[7,3]]");
}

TEST(SourceText, APrettyWriterLaysTheTreeOut) {
    auto doc = hv::json::parse(R"({"a":[1]})");
    ASSERT_TRUE(doc);
    hv::json::Writer w(true);
    hv::json::write_value(w, doc->root);
    EXPECT_EQ(w.text(), "{\n  \"a\": [\n    1\n  ]\n}");
}

// Floats in every plain and exponent form around the edges of the writer's choice: read as the
// standard reader reads them, and written back through the source text exactly as the tree.
TEST(SourceText, FloatsReadAndWrittenAsTheTreeWouldBe) {
    std::mt19937_64 rng(7);
    std::vector<std::string> texts = {"0.1",     "0.3",        "9007199254740993.0", "9007199254740992.5",
                                      "4.35",    "1234567.0",  "1000000000000000.0", "0.000001",
                                      "0.00001", "99999.99999"};
    char buf[64];
    for (int i = 0; i < 20000; ++i) {
        const int digits = static_cast<int>(rng() % 18);
        const double scale = std::pow(10.0, static_cast<int>(rng() % 24) - 12);
        const double v = static_cast<double>(rng() % 100000000000ull) * scale;
        std::snprintf(buf, sizeof buf, "%.*f", digits, v);
        texts.emplace_back(buf);
        std::snprintf(buf, sizeof buf, "-%.*g", digits + 1, v);
        texts.emplace_back(buf);
    }
    for (const auto& t : texts) {
        const std::string text = "[" + t + "]";
        auto doc = hv::json::parse(text);
        ASSERT_TRUE(doc) << text;
        const Value& v = doc->root.items()[0];
        double expected = 0;
        std::from_chars(t.data(), t.data() + t.size(), expected);
        if (v.kind() == hv::json::Kind::flt) {
            const double got = v.as_float();
            ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << text;
        }
        ASSERT_EQ(written(doc->root), tree_text(doc->root)) << text;
    }
}

TEST(AdoptedOwnedValue, HoldsWhatAParsedCopyHolds) {
    const std::vector<std::string> texts = {
        R"({"a":"x\u00e9\n","b":[1,-2,3.5,null,true],"c":{"d":"e"}})",
        R"({"k":1,"j":[],"k":{"z":"late"}})",
        R"(["a"])",
        R"("short")",
        "  [ 1.50 , {\"m\":1,\"m\":2} ]  ",
    };
    for (const auto& t : texts) {
        auto copied = hv::json::OwnedValue::parse(t);
        auto adopted = hv::json::OwnedValue::adopt(t);
        ASSERT_TRUE(copied && adopted) << t;
        EXPECT_EQ(*adopted, *copied) << t;
        EXPECT_EQ(written(*adopted), written(*copied)) << t;
    }
    // A member named twice keeps its first place and its last value.
    auto twice = hv::json::OwnedValue::adopt(R"({"k":1,"j":[],"k":{"z":"late"}})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(written(*twice), R"({"k":{"z":"late"},"j":[]})");
    // The strict reader's failures stay.
    auto bad = hv::json::OwnedValue::adopt("[1,]");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 4");
}

TEST(AdoptedOwnedValue, AChangedLevelIsWrittenFromItsTree) {
    auto v = hv::json::OwnedValue::adopt(R"({"a":{"b":[1]},"c":2})");
    ASSERT_TRUE(v);
    v->set("c", hv::json::OwnedValue::string("x"));
    EXPECT_EQ(written(*v), R"({"a":{"b":[1]},"c":"x"})");
    const std::string_view path[] = {"a", "n"};
    v->set_path(path, hv::json::OwnedValue::uint(5));
    EXPECT_EQ(written(*v), R"({"a":{"b":[1],"n":5},"c":"x"})");

    auto list = hv::json::OwnedValue::adopt("[1,2]");
    ASSERT_TRUE(list);
    list->push(hv::json::OwnedValue::boolean(true));
    EXPECT_EQ(written(*list), "[1,2,true]");
}

TEST(AdoptedOwnedValue, ATakenPartKeepsTheTextAlive) {
    std::string text = R"({"data":{"items":[{"id":"d1","name":"거실"},{"id":"d2"}]}})";
    auto v = hv::json::OwnedValue::adopt(text);
    ASSERT_TRUE(v);
    auto items = std::move(*v).take("/data/items");
    ASSERT_TRUE(items);
    text.assign(text.size(), '#');  // the caller's copy is not what the value holds
    EXPECT_EQ(written(*items), R"([{"id":"d1","name":"거실"},{"id":"d2"}])");
    hv::json::OwnedValue moved = std::move(*items);
    EXPECT_EQ(moved.value().items()[0].items()[1].as_string(), "거실");
}

}  // namespace
