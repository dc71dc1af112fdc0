// Reading straight from the text gives what reading the parsed text gives: the same records,
// and the same failure at the same place, for hand-made texts and for many broken copies.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/json/owned.hpp"
#include "hv/json/streamed.hpp"

namespace demo_streamed {

namespace json = hv::json;

// A text with a rule of its own, as a file path or a checked name is read.
struct Name {
    std::string text;
    friend bool operator==(const Name&, const Name&) = default;
};
// The check runs inside the read, so a refused string fails like any other bad value and is given
// a place: for `{"one":{"id":"a","name":""}}` the error names column 26, the closing quote of the
// empty string.
hv::Status hv_json_read(const json::Value& v, Name& out) {
    return json::read_checked_string(v, out, [](std::string s) -> hv::Result<Name> {
        if (s.empty()) return hv::fail("empty name");
        return Name{std::move(s)};
    });
}
void hv_json_write(json::Writer& w, const Name& n) { w.string(n.text); }

enum class Kind { device, other };
HV_NAMES(Kind, "device", "other");

struct Leaf {
    std::string id;
    Name name;
    std::optional<Name> cover;
    std::vector<std::string> tags;
    std::int32_t n = 0;
};
// The order of the fields here is also the order for a leaf given as an array:
// `["a","n",null,[],1,2]` fills id, name, cover, tags and n, and the 2 is left over as trailing.
// Moving a field changes what the array texts below mean.
HV_RECORD(Leaf, "Leaf", HV_FIELD(id), HV_FIELD(name), HV_FIELD(cover, json::defaulted | json::omit_none),
          HV_FIELD(tags, json::defaulted), HV_FIELD(n, json::defaulted));

struct Held {
    std::optional<json::OwnedValue> state;
    std::optional<json::OwnedValue> delay;
};
// The two fields differ in `keep_null` alone, so a null given to each puts both treatments of null
// through the comparison.
HV_RECORD(Held, "Held", HV_FIELD(state, json::defaulted), HV_FIELD(delay, json::defaulted | json::keep_null));

struct Empty {};
// With no fields, `{}` and `[]` are its whole forms. `[1]` has an element too many, and 5 is
// neither an object nor an array.
HV_RECORD(Empty, "Empty");

struct Whole {
    std::vector<Leaf> leaves;
    std::vector<Held> held;
    std::optional<Leaf> one;
    std::map<std::string, std::vector<std::int64_t>> counts;
    std::vector<Kind> kinds;
    std::vector<Empty> empties;
    std::vector<std::vector<std::string>> grid;
};
// `one` is the single field without `defaulted`, though its type is optional, so texts that leave
// it out test a missing field apart from a null one. The third base is an array of seven elements
// in exactly this order.
HV_RECORD(Whole, "Whole", HV_FIELD(leaves, json::defaulted), HV_FIELD(held, json::defaulted), HV_FIELD(one),
          HV_FIELD(counts, json::defaulted), HV_FIELD(kinds, json::defaulted), HV_FIELD(empties, json::defaulted),
          HV_FIELD(grid, json::defaulted));

}  // namespace demo_streamed

namespace {

using namespace demo_streamed;

// The record written back, or the failure's text.
template <class T>
std::string outcome(const hv::Result<T>& r) {
    // Turning both results into text lets whole records be compared without an equality of their
    // own. The prefix keeps a success from ever matching a failure, and the error's text carries
    // its line and column, so equal strings mean the same failure at the same place.
    return r ? "ok " + json::encode(*r) : "error " + r.error().text();
}

std::string strict(std::string_view text) { return outcome(json::decode_strict<Whole>(text)); }
std::string streamed(std::string_view text) { return outcome(json::decode_streamed<Whole>(text)); }

const std::vector<std::string> bases = {
    R"({"leaves":[{"id":"a","name":"A","cover":"c","tags":["x","y"],"n":3},["b","B",null,[],-4]],"held":[{"state":{"k":[1,2]},"delay":null},[]],"one":{"id":"o","name":"O"},"counts":{"p":[1,2],"q":[]},"kinds":["device","other"],"empties":[{},[]],"grid":[["a"],[],["b","c"]]})",
    "{\n  \"one\": null,\n  \"leaves\": [\n    {\"id\": \"a\\u0041\\/\", \"name\": \"\\u00e9\", \"x\": {\"deep\": [[[]]], \"s\": \"\\\"\"}},\n    [\"b\", \"B\"]\n  ]\n}\n",
    R"([[{"id":"a","name":"A"}],[],{"id":"o","name":"O","tags":[]},{},["device"],[[]],[["z"]]])",
};

TEST(StreamedReading, HandMadeTextsReadAlike) {
    const std::vector<std::string> texts = {
        "",
        " ",
        "{}",
        "[]",
        "null",
        "5",
        R"("x")",
        "{} {}",
        R"({"one":null})",
        R"({"one":5})",
        R"({"one":{"id":"a"}})",
        R"({"one":{"name":"n"}})",
        R"({"one":{"id":"a","name":""}})",
        R"({"one":{"id":"a","name":"n","id":"b"}})",
        R"({"one":["a"]})",
        R"({"one":["a","n",null,[],1,2]})",
        R"({"one":["a","n",]})",
        R"({"one":{"id":"a","name":"n"},"one":null})",
        R"({"leaves":{}})",
        R"({"leaves":"x"})",
        R"({"leaves":[{"id":"a","name":"n","tags":{}}]})",
        R"({"leaves":[{"id":"a","name":"n","tags":[1]}]})",
        R"({"leaves":[{"id":"a","name":"n","n":99999999999}]})",
        R"({"held":[{"delay":null,"delay":1}]})",
        R"({"held":[[1,2,3]]})",
        R"({"counts":{"a":["x"]}})",
        R"({"counts":[]})",
        R"({"kinds":["device","lamp"]})",
        R"({"empties":[[1]]})",
        R"({"empties":[5]})",
        R"({"grid":[["a",{}]]})",
        R"({"grid":[{"a":1}]})",
        "{\"one\":\n  {\"id\":\"a\",\n   \"name\":\"n\"}\n} x",
        "{\"one\":{\"id\":\"a\",\"name\":\"n\"},\"leaves\":[{\"id\":\"\\ud800\"}]}",
    };
    for (const auto& t : bases) EXPECT_EQ(streamed(t), strict(t)) << t;
    for (const auto& t : texts) EXPECT_EQ(streamed(t), strict(t)) << t;
    // Comparing the two readers would not notice both changing in the same way, so these three pin
    // the exact text. Column 36 is the end of the second `id`'s value, not its name.
    EXPECT_EQ(streamed(R"({"one":{"id":"a","name":"n","id":"b"}})"), "error duplicate field `id` at line 1 column 36");
    EXPECT_EQ(streamed(R"({"one":["a","n",null,[],1,2]})"), "error trailing characters at line 1 column 27");
    EXPECT_EQ(streamed(R"({"one":{"id":"a","name":""}})"), "error empty name at line 1 column 26");
}

TEST(StreamedReading, NestingStopsAtTheSameDepth) {
    for (int depth : {127, 128, 129}) {
        // The outer object and `counts` are two levels, so depth - 2 brackets bring the total to
        // `depth`: 126 of them for 128. `counts` holds lists of integers, so nested arrays do not
        // fit it either, and the readers must agree on which failure comes first.
        std::string t = R"({"one":null,"counts":{"a":)" + std::string(static_cast<std::size_t>(depth - 2), '[') +
                        std::string(static_cast<std::size_t>(depth - 2), ']') + "}}";
        EXPECT_EQ(streamed(t), strict(t)) << depth;
    }
}

// Every copy with one character taken out, put in or changed reads alike both ways.
TEST(StreamedReading, BrokenCopiesReadAlike) {
    std::mt19937 rng(83);
    // Mostly JSON's own punctuation, number characters and the letters of its literals, so that an
    // edit often lands close to valid JSON instead of failing at once as noise.
    const std::string alphabet = "{}[],:\"\\ \n0123-.eE+nulltrfasxyidname";
    std::size_t failures = 0, successes = 0;
    for (const auto& base : bases) {
        for (int round = 0; round < 4000; ++round) {
            std::string t = base;
            const int edits = 1 + static_cast<int>(rng() % 3);
            // An edit may empty the text, and the remainder by its size below would then divide by
            // zero. The size is read afresh for each edit because erasing and inserting change it.
            for (int e = 0; e < edits && !t.empty(); ++e) {
                const std::size_t at = rng() % t.size();
                const char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 3) {
                    case 0: t.erase(at, 1); break;
                    case 1: t.insert(at, 1, c); break;
                    default: t[at] = c; break;
                }
            }
            const std::string want = strict(t);
            // A fatal check, so the first difference ends the test with its text shown, out of 3 ×
            // 4000 = 12000 copies.
            ASSERT_EQ(streamed(t), want) << t;
            (want.starts_with("ok") ? successes : failures)++;
        }
    }
    // Both kinds of outcome were met many times.
    EXPECT_GT(successes, 100u);
    EXPECT_GT(failures, 1000u);
}

}  // namespace
