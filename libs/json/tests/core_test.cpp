/*
 * Checks how JSON texts become typed values and back, and holds the exact wording of refusals. The
 * types in demo are described to the codec by macros that give names, members and flags; the tests
 * decode texts into them, encode them again, or drive the parser and Writer directly. Tables pair
 * a text with its expected error, where `<ok>` stands for success, so accepted and refused forms
 * sit side by side. Columns in the expected messages are counted from the literal texts, so
 * editing a text means recounting its column.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "hv/json/codec.hpp"

namespace demo {

// Serves as the smallest record and as the nested one in Hello; the defaulted comparison lets a
// decoded value be checked whole.
struct ProtoVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const ProtoVersion&, const ProtoVersion&) = default;
};
HV_RECORD(ProtoVersion, "ProtoVersion", HV_FIELD(major), HV_FIELD(minor));

// Covers the member flags side by side. The order in HV_RECORD fixes both the written order and
// the places in the array form, where `[1,1,1,1,true,"t",null,null]` fills small up to since_s and
// leaves tags and source to their defaults.
struct Sample {
    std::uint16_t small = 0;
    std::uint64_t big = 0;
    std::int64_t at = 0;
    float load = 0;
    bool flag = false;
    std::string text;
    std::optional<std::string> note;       // written as null
    std::optional<std::uint32_t> since_s;  // left out when absent
    std::vector<std::string> tags;         // defaulted
    std::string source = "release";        // defaulted, left out at its default
    friend bool operator==(const Sample&, const Sample&) = default;
};
HV_RECORD(Sample, "Sample", HV_FIELD(small), HV_FIELD(big), HV_FIELD(at), HV_FIELD(load), HV_FIELD(flag),
          HV_FIELD(text), HV_FIELD(note), HV_FIELD(since_s, hv::json::omit_none), HV_FIELD(tags, hv::json::defaulted),
          HV_FIELD(source, hv::json::defaulted | hv::json::omit_default));

// As an inline alternative of Up, its members stand beside the tag:
// `{"kind":"hello","kiosk_id":"K","proto":{"major":1,"minor":0}}`.
struct Hello {
    std::string kiosk_id;
    ProtoVersion proto;
};
HV_RECORD(Hello, "DeviceHello", HV_FIELD(kiosk_id), HV_FIELD(proto));

struct Proof {
    std::string signature;
};
// The described name is what a refusal quotes: `["proof"]` gives `expected struct variant
// DeviceUp::Proof with 1 element`.
HV_VARIANT_RECORD(Proof, "DeviceUp::Proof", HV_FIELD(signature));

struct Ping {};
HV_VARIANT_RECORD(Ping, "DeviceUp::Ping");

// The place of an alternative matters: a nested tag may be an integer that picks by it, so 1 is
// Proof, 2 is Ping, and 3 or 99 ends in Unknown. HV_TAGGED lists them in the same order. The
// inherited constructors allow `Up(Ping{})`.
struct Up : std::variant<Hello, Proof, Ping, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(Up, "DeviceUp", "kind", hv::json::inline_alt<Hello>("hello"), hv::json::member_alt<Proof>("proof"),
          hv::json::unit_alt<Ping>("ping"), hv::json::unknown_alt());

// Puts Up one level down, because a tag inside a member follows other rules than one at the top of
// a text: integers are taken there, and failures name no position.
struct Holder {
    Up inner;
};
HV_RECORD(Holder, "Holder", HV_FIELD(inner));

enum class Channel { dev, prod };
HV_NAMES(Channel, "dev", "prod");
// A name outside the list reads as `unknown` here, while Channel, which has no such entry, refuses
// it with a message naming `dev` and `prod`.
enum class Reason { busy, bad_signature, unknown };
HV_NAMES(Reason, "busy", "bad_signature", "unknown");

// A missing channel stays prod. It is still written at that value, since it is marked defaulted
// without omit_default.
struct WithNames {
    Channel channel = Channel::prod;
    Reason reason = Reason::busy;
};
HV_RECORD(WithNames, "WithNames", HV_FIELD(channel, hv::json::defaulted), HV_FIELD(reason));

// A checked value: made only through its check, blank only inside a reader.
class Code {
public:
    static hv::Result<Code> make(std::string t) {
        // The size is in bytes, not characters: `abc` passes, and so does a single Hangul
        // syllable, which takes three bytes in UTF-8. The refused text is part of the message.
        if (t.size() != 3) return hv::fail("코드 형식이 아니다: " + t);
        Code c;
        c.text_ = std::move(t);
        return c;
    }
    const std::string& str() const { return text_; }

private:
    // Private, so outside code cannot create a Code with empty text; the friend below is what
    // gives the codec access to it.
    Code() = default;
    friend struct hv::json::Access;
    std::string text_;
};
// Handing over make keeps a single place for the rule, so a decoded string meets the same check
// and the same message as one given in code.
inline hv::Status hv_json_read(const hv::json::Value& v, Code& out) {
    return hv::json::read_checked_string(v, out, &Code::make);
}
inline void hv_json_write(hv::json::Writer& w, const Code& c) { w.string(c.str()); }

// Because Code has no public default constructor, the implicit one of Coded is deleted. The record
// thus covers reading a type that cannot be created blank in the usual way, as a plain member,
// inside an optional and as a list element.
struct Coded {
    Code code;
    std::optional<Code> spare;
    std::vector<Code> more;
};
HV_RECORD(Coded, "Coded", HV_FIELD(code), HV_FIELD(spare), HV_FIELD(more, hv::json::defaulted));

// Coded comes first, so this variant has no default constructor either, and decoding cannot rely
// on one.
struct Msg : std::variant<Coded, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(Msg, "Msg", "kind", hv::json::inline_alt<Coded>("coded"), hv::json::unknown_alt());

}  // namespace demo

namespace {

using namespace demo;
using hv::json::decode;
using hv::json::encode;

// Folds success into `<ok>` so that one string column can describe both outcomes. The decoded
// value is dropped; tests that need it call decode themselves.
template <class T>
std::string error_of(std::string_view text) {
    auto r = decode<T>(text);
    if (r) return "<ok>";
    return r.error().text();
}

// nest(3) is `[[[]]]`. The innermost opening bracket is in the column equal to levels, which is
// where a depth refusal is expected.
std::string nest(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// Columns count from 1, and an empty text ends in column 0. The place is where the parser noticed
// the fault: `[01]` names the 1 after the zero, and the lone surrogate is placed at the quote that
// follows it. A number out of range is placed at its first character instead.
TEST(JsonSyntax, FailuresCarryTheirPosition) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[+1]", "expected value at line 1 column 2"},
        {"[NaN]", "expected value at line 1 column 2"},
        {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\\ud800\"]", "lone leading surrogate in hex escape at line 1 column 9"},
        {"[\"\\q\"]", "invalid escape at line 1 column 4"},
        {"[1,\n2,\n x]", "expected value at line 3 column 2"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[1e999]", "number out of range at line 1 column 2"},
        {nest(128), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        auto r = hv::json::parse(c.text);
        // Must end the test on an unexpected success, because the next line reads an error that
        // exists only after a failure.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
    EXPECT_TRUE(hv::json::parse(nest(127)));
    // The default accepts 127 levels and refuses the 128th, so an explicit 128 allows exactly one
    // more.
    EXPECT_TRUE(hv::json::parse(nest(128), {.max_depth = 128}));
    EXPECT_TRUE(hv::json::parse(" [1] \n\r\t "));
}

// Walks the borders between the number kinds. 18446744073709551615 is the largest unsigned 64-bit
// value, so one more becomes a float; `-0` is a float too, which can hold the sign of zero that an
// integer would lose.
TEST(JsonSyntax, NumberClassesAndStrings) {
    auto doc = hv::json::parse(
        R"([0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -0, 1.5, 1e2, "a\u00e9\ud83d\ude00\/", 1e-400])");
    ASSERT_TRUE(doc) << doc.error().text();
    auto items = doc->root.items();
    EXPECT_EQ(items[0].kind(), hv::json::Kind::uint);
    EXPECT_EQ(items[1].as_uint(), 18446744073709551615u);
    EXPECT_EQ(items[2].kind(), hv::json::Kind::flt);
    EXPECT_EQ(items[3].as_sint(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(items[4].kind(), hv::json::Kind::flt);
    EXPECT_EQ(items[5].as_float(), 1.5);
    EXPECT_EQ(items[6].kind(), hv::json::Kind::flt);
    // The escaped surrogate pair must join into one character of four UTF-8 bytes, not two of
    // three.
    EXPECT_EQ(items[7].as_string(), "a\xc3\xa9\xf0\x9f\x98\x80/");
    // Too small a number becomes zero, whereas the too large `1e999` is refused as out of range.
    EXPECT_EQ(items[8].as_float(), 0.0);
    // A float keeps its literal, so an integer past 64 bits can be read digit for digit.
    EXPECT_EQ(items[2].number_text(), "18446744073709551616");
    EXPECT_EQ(items[6].number_text(), "1e2");
    // An integer that fits keeps no literal, so callers have to go by its kind and not expect text
    // here.
    EXPECT_EQ(items[1].number_text(), "");
}

// Refusals of a value or a member are bare here, while the syntax error for trailing characters
// carries a position. Unknown members are skipped with whatever they contain, even when repeated;
// a repeated known one is refused.
TEST(JsonRecord, ValuesAndTheirRefusals) {
    const std::string base = R"("big":1,"at":-5,"load":1,"flag":true,"text":"t","note":null)";
    // With `1` the object is 71 characters long, which puts the stray x after it in column 72.
    // Changing base moves that number.
    auto with = [&](std::string small) { return "{\"small\":" + small + "," + base + "}"; };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {with("65535"), "<ok>"},
        {with("65536"), "invalid value: integer `65536`, expected u16"},
        {with("-1"), "invalid value: integer `-1`, expected u16"},
        {with("1.0"), "invalid type: floating point `1.0`, expected u16"},
        {with("1e2"), "invalid type: floating point `100.0`, expected u16"},
        {with("\"1\""), "invalid type: string \"1\", expected u16"},
        {with("null"), "invalid type: unit value, expected u16"},
        {with("1") + "x", "trailing characters at line 1 column 72"},
        {R"({"small":1,"big":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"small":1,"small":1})", "duplicate field `small`"},
        {R"({"small":1})", "missing field `big`"},
        {R"({"small":1,"big":1,"at":1,"load":"x"})", "invalid type: string \"x\", expected f32"},
        {R"({"small":1,"big":1,"at":1,"load":1,"flag":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"small":1,"big":1,"at":1,"load":1,"flag":true,"text":"t"})", "<ok>"},  // optional left out
        {R"({"small":1,"big":1,"at":1,"load":1,"flag":true,"text":"t","tags":null})",
         "invalid type: unit value, expected a sequence"},
        {R"([1,1,1,1,true,"t",null,null])", "<ok>"},
        // an optional member without a default still needs its element
        {R"([1,1,1,1,true,"t",null])", "invalid length 7, expected struct Sample with 10 elements"},
        {R"([1,1,1,1,true,"t"])", "invalid length 6, expected struct Sample with 10 elements"},
        {R"([1,1,1,1,true,"t",null,null,[],"x","y"])", "invalid length 11, expected 10 elements in sequence"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample"},
        {R"({"small":1,"zz":[[{"deep":[1]}]],"zz":2,"big":1,"at":1,"load":1,"flag":true,"text":"t"})", "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.text), c.error) << c.text;
}

// The members arrive in another order than HV_RECORD lists them, to show that reading goes by name
// and writing by the listed order.
TEST(JsonRecord, DefaultsAndWrittenForm) {
    auto r = decode<Sample>(R"({"text":"t","flag":false,"load":5,"at":-1,"big":2,"small":3,"note":null})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->source, "release");
    EXPECT_FALSE(r->note);
    // `5` comes back as `5.0` because load is a float. The empty tags are written, being merely
    // defaulted, while since_s and source are left out.
    EXPECT_EQ(encode(*r), R"({"small":3,"big":2,"at":-1,"load":5.0,"flag":false,"text":"t","note":null,"tags":[]})");
    // Moves the three members off their absent or default state, so that the left-out ones must
    // now appear, and in their listed places.
    r->since_s = 7;
    r->source = "bundled";
    r->note = "n";
    EXPECT_EQ(
        encode(*r),
        R"({"small":3,"big":2,"at":-1,"load":5.0,"flag":false,"text":"t","note":"n","since_s":7,"tags":[],"source":"bundled"})");
}

// A whole text read as one plain record names where reading stopped in every failure: for a
// value, its last character; for a missing member, the object's closing brace.
TEST(JsonRecord, LocatedReadingNamesWhereItStopped) {
    // In `{"major":-1` the refused value ends in column 11. A repeated name is placed at the value
    // after it, so the second major is reported at its 2, in column 20.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"major":-1,"minor":0})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
        {R"({"major":1})", "missing field `minor` at line 1 column 11"},
        {"{\n  \"major\": 1,\n  \"minor\": \"x\"\n}", "invalid type: string \"x\", expected u16 at line 3 column 14"},
        {R"({"major":1,"major":2,"minor":0})", "duplicate field `major` at line 1 column 20"},
        {R"([1])", "invalid length 1, expected struct ProtoVersion with 2 elements at line 1 column 3"},
        {R"(5)", "invalid type: integer `5`, expected struct ProtoVersion at line 1 column 1"},
        {R"({"major":1,)", "EOF while parsing an object at line 1 column 11"},
        {R"({"major":1,"minor":0} x)", "trailing characters at line 1 column 23"},
    };
    for (const auto& c : cases) {
        auto r = hv::json::decode_located<ProtoVersion>(c.text);
        EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.text;
    }
    // Column 35 is the closing brace of the inner object, the one that lacks minor; the outer
    // brace is in column 36.
    auto nested = hv::json::decode_located<Hello>(R"({"kiosk_id":"k","proto":{"major":1}})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().text(), "missing field `minor` at line 1 column 35");

    auto ok = hv::json::decode_located<ProtoVersion>(" {\"minor\":2,\"major\":1}\n");
    ASSERT_TRUE(ok) << ok.error().text();
    // The outer parentheses keep the comma within the braces from splitting the macro's arguments.
    EXPECT_EQ(*ok, (ProtoVersion{1, 2}));
    // An earlier failure elsewhere on this thread does not move the next one's place.
    ASSERT_FALSE(decode<ProtoVersion>(R"({"major":"x"})"));
    // `true` ends in column 23 of this text; the value refused just before ended in column 12 of
    // its own.
    auto again = hv::json::decode_located<ProtoVersion>(R"({"minor":0,"major":true})");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "invalid type: boolean `true`, expected u16 at line 1 column 23");
    // Reading that is not located keeps its failures bare.
    auto bare = decode<ProtoVersion>(R"({"major":-1,"minor":0})");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text(), "invalid value: integer `-1`, expected u16");
}

// The rows stand on both sides of the change of form: decimal exponents from -6 to 12 are written
// plainly, others with `e`. 123456789 has no float of its own, and the shortest digits that lead
// back to the stored one are 12345679, filled up with a zero.
TEST(JsonWriter, FloatLayout) {
    struct Case {
        float v;
        const char* text;
    } cases[] = {
        {5.0f, "5.0"},
        {0.1f, "0.1"},
        {1e13f, "1e+13"},
        {1e-7f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {12.5f, "12.5"},
        {0.000125f, "0.000125"},
        {3400000.0f, "3400000.0"},
        {0.0f, "0.0"},
        {-1.5e-7f, "-1.5e-7"},
        {1.5e-7f, "1.5e-7"},
        {0.000001f, "0.000001"},
        {-2.0f, "-2.0"},
        {123456789.0f, "123456790.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hv::json::f32_text(c.v), c.text) << c.text;
    // JSON has no form for infinity or NaN. The array also shows that the detour through null()
    // still puts a single comma between the items.
    hv::json::Writer w;
    w.begin_array();
    w.f32(INFINITY);
    w.f32(NAN);
    w.end_array();
    EXPECT_EQ(w.text(), "[null,null]");
}

// The float nearest to 12.3 is 12.300000190734863 as a double, and widening shows those digits
// instead of `12.3`. 5.0 is exact in both types and stays short.
TEST(JsonWriter, WidenedFloatsShowTheirDoubleValue) {
    hv::json::Writer w;
    w.widen_f32();
    w.begin_array();
    w.f32(12.3f);
    w.f32(5.0f);
    w.f32(NAN);
    w.end_array();
    EXPECT_EQ(w.text(), "[12.300000190734863,5.0,null]");
}

// 1e39 fits a double but lies past the largest float, about 3.4e38, so it passes the parser and
// turns infinite when narrowed. Writing then gives null, and the number is lost in the round trip.
TEST(JsonWriter, BigFloatReadsAsInfinityAndWritesNull) {
    auto r = decode<Sample>(R"({"small":1,"big":1,"at":1,"load":1e39,"flag":true,"text":"t"})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::isinf(r->load));
    EXPECT_NE(encode(*r).find("\"load\":null"), std::string::npos);
}

TEST(JsonWriter, TextEscapes) {
    hv::json::Writer w;
    w.string("q\"b\\n\nc\x01/한\x7f\b\f\r\t");
    EXPECT_EQ(w.text(), "\"q\\\"b\\\\n\\nc\\u0001/한\x7f\\b\\f\\r\\t\"");
}

// Strings are scanned many characters at a time: every character at every place of strings
// longer and shorter than one stride comes out as one at a time would write it.
TEST(JsonWriter, EscapesWhereverTheCharacterLies) {
    // A plain loop over single bytes, kept apart from the writer's own scan so that the two can
    // disagree.
    auto one_at_a_time = [](std::string_view s) {
        std::string out = "\"";
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += ch;
            } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
                out += '\\';
                // The two strings must keep the same order: a newline is found at index 2, and
                // index 2 of the letters is `n`.
                out += "bfnrt"[std::string_view("\b\f\n\r\t").find(ch)];
            } else if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else {
                out += ch;
            }
        }
        return out + '"';
    };
    // The sizes surround the stride of 16: below it, exactly one, one with a single byte left
    // over, then two strides with tails of 1 and 8. They add up to 122 places, times 256
    // characters, so the ASSERT stops at the first mismatch.
    for (const std::size_t size : {1u, 15u, 16u, 17u, 33u, 40u})
        for (std::size_t at = 0; at < size; ++at)
            for (int c = 0; c < 256; ++c) {
                std::string s(size, 'a');
                // As signed bytes these are negative, so a scan that compared signed values with
                // 0x1f would take them for control characters.
                for (std::size_t i = 0; i < size; i += 3) s[i] = static_cast<char>(0xe0 + i % 16);  // high bytes stay
                // Has to follow the filling, which would otherwise overwrite the tested character
                // at places 0, 3, 6 and so on.
                s[at] = static_cast<char>(c);
                hv::json::Writer w;
                w.string(s);
                ASSERT_EQ(w.text(), one_at_a_time(s)) << "size " << size << ", at " << at << ", character " << c;
            }
}

TEST(JsonWriter, PrettyForm) {
    ProtoVersion v{1, 2};
    EXPECT_EQ(hv::json::encode_pretty(v), "{\n  \"major\": 1,\n  \"minor\": 2\n}");
    Sample s;
    auto text = hv::json::encode_pretty(s);
    // An empty array stays on one line. It is followed directly by the closing brace because
    // source is left out at its default, so no comma may remain behind it.
    EXPECT_NE(text.find("\"tags\": []\n}"), std::string::npos);
    // Layout must not change the value: both forms have to decode to equal samples.
    EXPECT_EQ(*decode<Sample>(text), *decode<Sample>(encode(s)));
}

// The tag may stand anywhere in an object but comes first in an array. Failures about the tag
// itself carry a position, those inside the chosen alternative do not. An unknown tag ignores the
// other members of an object, yet an array after it must hold nothing more.
TEST(JsonTagged, TopLevelForms) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"kind":"hello","kiosk_id":"K","proto":{"major":1,"minor":0}})", "<ok>"},
        {R"({"kiosk_id":"K","proto":[1,0],"kind":"hello"})", "<ok>"},
        {R"(["hello","K",[1,0]])", "<ok>"},
        {R"(["proof","ab"])", "<ok>"},
        {R"({"kind":"Proof","x":1})", "<ok>"},  // case counts: Unknown
        {R"(["nope"])", "<ok>"},
        {R"(["nope",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"kind":"ping","any":[1,2]})", "<ok>"},
        {R"({"kind":"proof"})", "missing field `signature`"},
        {R"({"kind":"hello","kiosk_id":"K","proto":[1]})",
         "invalid length 1, expected struct ProtoVersion with 2 elements"},
        {R"(["proof"])", "invalid length 0, expected struct variant DeviceUp::Proof with 1 element"},
        {R"({"a":1})", "missing field `kind` at line 1 column 7"},
        {R"({})", "missing field `kind` at line 1 column 2"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"({"kind":"ping","kind":"ping"})", "duplicate field `kind` at line 1 column 21"},
        {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        {R"([0])", "invalid type: integer `0`, expected variant identifier at line 1 column 2"},
        {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum DeviceUp at line 1 column 7"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum DeviceUp at line 1 column 1"},
        {R"({"kind":"ping"} x)", "trailing characters at line 1 column 17"},
        {R"({"kind":"ping"}  )"
         "\n",
         "<ok>"},
        {"{\"kind\":\"ping\",\"x\":" + nest(126) + "}", "<ok>"},
        {"{\"kind\":\"ping\",\"x\":" + nest(127) + "}", "recursion limit exceeded at line 1 column 146"},
    };
    // For the depth rows, the object counts as a level: 126 nested arrays make 127 and pass, 127
    // make 128. The text before them has 19 characters, so the refused bracket is in column 19 +
    // 127 = 146.
    for (const auto& c : cases) EXPECT_EQ(error_of<Up>(c.text), c.error) << c.text;
    // The tag comes last here, after members that cannot be assigned until it is known. Written
    // again, it moves to the front and the extra member is gone.
    auto a = decode<Up>(R"({"proto":{"minor":0,"major":1},"kiosk_id":"K","extra":{},"kind":"hello"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(encode(*a), R"({"kind":"hello","kiosk_id":"K","proto":{"major":1,"minor":0}})");
    EXPECT_EQ(encode(Up(hv::json::Unknown{})), R"({"kind":"unknown"})");
    EXPECT_EQ(encode(Up(Ping{})), R"({"kind":"ping"})");
}

// An integer tag is accepted below the top level, where `{"kind":0}` at the top is refused. A
// negative number or a float such as `1.0` is refused in both wording and kind as no variant
// identifier.
TEST(JsonTagged, NestedTagsTakeIntegers) {
    struct Case {
        std::string text;
        std::string error;
        // Compared only when the row decodes; the 0 in the refused rows stands for nothing.
        std::size_t index;
    } cases[] = {
        {R"({"inner":{"kind":1,"signature":"s"}})", "<ok>", 1},
        {R"({"inner":{"kind":3}})", "<ok>", 3},
        {R"({"inner":{"kind":99}})", "<ok>", 3},
        {R"({"inner":[2]})", "<ok>", 2},
        {R"({"inner":{"kind":-1}})", "invalid type: integer `-1`, expected variant identifier", 0},
        {R"({"inner":{"kind":null}})", "invalid type: unit value, expected variant identifier", 0},
        {R"({"inner":{"kind":1.0}})", "invalid type: floating point `1.0`, expected variant identifier", 0},
        {R"({"inner":{"x":1}})", "missing field `kind`", 0},
        {R"({"inner":{"kind":"ping","kind":"ping"}})", "duplicate field `kind`", 0},
        {R"({"inner":"ping"})", "invalid type: string \"ping\", expected internally tagged enum DeviceUp", 0},
    };
    for (const auto& c : cases) {
        auto r = decode<Holder>(c.text);
        EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.text;
        if (r) {
            EXPECT_EQ(r->inner.index(), c.index) << c.text;
        }
    }
}

// A name may also come as an object with that name as its one member, whose value must be null or
// an empty map. Integers are refused, unlike for a nested tag.
TEST(JsonNames, StringsAndOneMemberObjects) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"reason":"busy"})", "<ok>"},
        {R"({"reason":"Busy"})", "<ok>"},  // catch-all
        {R"({"reason":{"busy":null}})", "<ok>"},
        {R"({"reason":{"busy":{}}})", "<ok>"},
        {R"({"reason":{"busy":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"reason":{}})", "invalid value: map, expected map with a single key"},
        {R"({"reason":0})", "invalid type: integer `0`, expected string or map"},
        {R"({"reason":"busy","channel":"qa"})", "unknown variant `qa`, expected `dev` or `prod`"},
        {R"({"reason":"busy","channel":"dev"})", "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<WithNames>(c.text), c.error) << c.text;
    auto r = decode<WithNames>(R"({"reason":"zzz"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, Reason::unknown);
    EXPECT_EQ(r->channel, Channel::prod);
    // `zzz` is not kept: the catch-all is written under its own name.
    EXPECT_EQ(encode(*r), R"({"channel":"prod","reason":"unknown"})");
}

}  // namespace

namespace {
// The checked type is read in its three positions, and the text written back must equal the one
// read, with spare as null.
TEST(JsonChecked, CheckedValuesReadWithoutPublicBlanks) {
    auto m = decode<Msg>(R"({"kind":"coded","code":"abc","spare":null,"more":["xyz"]})");
    ASSERT_TRUE(m) << m.error().text();
    const auto& c = std::get<Coded>(*m);
    EXPECT_EQ(c.code.str(), "abc");
    EXPECT_FALSE(c.spare);
    EXPECT_EQ(encode(*m), R"({"kind":"coded","code":"abc","spare":null,"more":["xyz"]})");
    // The message of make arrives unaltered and without a position. A value that is not a string
    // is refused for its type instead.
    EXPECT_EQ(error_of<Msg>(R"({"kind":"coded","code":"abcd","spare":null})"), "코드 형식이 아니다: abcd");
    EXPECT_EQ(error_of<Msg>(R"({"kind":"coded","code":1,"spare":null})"),
              "invalid type: integer `1`, expected a string");
    auto v = hv::json::parse(R"({"kind":"coded","code":"abc","spare":"def"})");
    // Starts from a tree that is already parsed. The string inside the optional must become a
    // checked Code there as well, and more may be left out because it is defaulted.
    auto n = hv::json::decode_value<Msg>(v->root);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::get<Coded>(*n).spare->str(), "def");
}
}  // namespace

namespace {
TEST(JsonTagged, TagValueAtTheStartOfAText) {
    struct Case {
        std::string text;
        std::string result;
    } cases[] = {
        {R"( "hello","x":1})", "hello"},
        {R"("hell\u006f")", "hello"},
        {"\t\r\n\"a\" x", "a"},
        {R"("Hello")", "Hello"},
        {"1,", "invalid type: integer `1`, expected variant identifier at line 1 column 1"},
        {" null}", "invalid type: unit value, expected variant identifier at line 1 column 5"},
        {"{\"a\":1}", "invalid type: map, expected variant identifier at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = hv::json::parse_tag_value(c.text);
        // The tag and the error text share one column, so a row that succeeds where it should fail
        // still shows up as a mismatch.
        EXPECT_EQ(r ? *r : r.error().text(), c.result) << c.text;
    }
}
}  // namespace

// Names are compared exactly, so `A` does not find `a`.
TEST(JsonValue, FindMemberTakesTheLastOfAName) {
    auto doc = hv::json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(doc);
    ASSERT_NE(hv::json::find_member(doc->root, "a"), nullptr);
    EXPECT_EQ(hv::json::find_member(doc->root, "a")->as_uint(), 3u);
    EXPECT_EQ(hv::json::find_member(doc->root, "b")->as_uint(), 2u);
    EXPECT_EQ(hv::json::find_member(doc->root, "c"), nullptr);
    EXPECT_EQ(hv::json::find_member(doc->root, "A"), nullptr);
    // The search does not go into elements: an array gives nullptr even when an object inside it
    // has the name.
    auto arr = hv::json::parse(R"([{"a":1}])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(hv::json::find_member(arr->root, "a"), nullptr);
}
