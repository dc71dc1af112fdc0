/*
 * Checks the base helpers: error chains, hex, base64 and decimal parsing, UTF-8 and text forms,
 * times, wiping, file writes and reads, and logging. Many tests run a table of cases through one
 * function and print the case on failure, so a new rule is often just a new row. The file tests
 * built on the AtomicFile fixture get a folder of their own, and LogFiles adds to it the reset of
 * the log's output. The log's filter, capture and output are shared by the whole process, so a
 * test that changes them has to put them back, which Captured and LogFiles do when they end.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "hv/atomic_file.hpp"
#include "hv/base64.hpp"
#include "hv/decimal.hpp"
#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/log.hpp"
#include "hv/text.hpp"
#include "hv/time.hpp"
#include "hv/wipe.hpp"

namespace {

// Each context goes in front of the text already there, so the last one added is read first, while
// root() still gives the innermost text.
TEST(Error, ChainPrintsOutermostFirst) {
    hv::Error e("파일이 없다");
    e.context("설정을 읽지 못했다");
    EXPECT_EQ(e.text(), "설정을 읽지 못했다: 파일이 없다");
    EXPECT_EQ(hv::stop_text(e), "오류: 설정을 읽지 못했다: 파일이 없다");
    EXPECT_EQ(e.root(), "파일이 없다");
}

// A kind without data: its type alone is what find_kind looks for. The equality lets whole errors
// be compared.
struct NeedsLogin {
    friend bool operator==(const NeedsLogin&, const NeedsLogin&) = default;
};
// A kind with a value, which tells two links apart when both hold the same type.
struct WithCode {
    int code = 0;
    friend bool operator==(const WithCode&, const WithCode&) = default;
};

// The kind is attached before the contexts are added, and the search still has to reach it through
// both of them. Asking for a type that no link holds gives a null pointer.
TEST(Error, KindStaysWithItsLinkUnderContexts) {
    hv::Error e = hv::Error("로그인이 필요합니다.").kind(NeedsLogin{});
    e.context("기기 목록을 받지 못했다").context("상태를 보지 못했다");
    EXPECT_NE(e.find_kind<NeedsLogin>(), nullptr);
    EXPECT_EQ(e.find_kind<WithCode>(), nullptr);
    EXPECT_EQ(e.text(), "상태를 보지 못했다: 기기 목록을 받지 못했다: 로그인이 필요합니다.");
    // The same text without the kind is another error.
    hv::Error plain("로그인이 필요합니다.");
    plain.context("기기 목록을 받지 못했다").context("상태를 보지 못했다");
    EXPECT_EQ(plain.find_kind<NeedsLogin>(), nullptr);
    EXPECT_NE(e, plain);
}

// Two links hold a WithCode here, 1 inside and 2 outside, and the search stops at the outer one.
// Equality looks further: the last error differs only in its inner code, 3 instead of 1, which
// find_kind does not show, and it still counts as another error.
TEST(Error, OutermostKindOfATypeIsFound) {
    hv::Error e = hv::Error("안쪽").kind(WithCode{1});
    e.context("바깥");
    e.kind(WithCode{2});
    ASSERT_NE(e.find_kind<WithCode>(), nullptr);
    EXPECT_EQ(e.find_kind<WithCode>()->code, 2);
    hv::Error same = hv::Error("안쪽").kind(WithCode{1});
    same.context("바깥").kind(WithCode{2});
    EXPECT_EQ(e, same);
    hv::Error other = hv::Error("안쪽").kind(WithCode{3});
    other.context("바깥").kind(WithCode{2});
    EXPECT_NE(e, other);
}

// Both overloads, for a plain errno value and for a std::error_code, give the system's message
// followed by the number.
TEST(Error, SystemErrorsCarryTheirNumber) {
    EXPECT_EQ(hv::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(hv::os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

// Fails above 9, which gives the next function an error to pass on.
hv::Result<int> parse_small(int v) {
    if (v > 9) return hv::fail("너무 크다");
    return v;
}
// HV_TRY unwraps the value or returns the error from this function at once, so the doubling runs
// on a success only.
hv::Result<int> twice(int v) {
    int x = HV_TRY(with_context(parse_small(v), "숫자를 읽지 못했다"));
    return 2 * x;
}

// 3 comes through as 3 and is doubled to 6. 12 is above 9: the inner failure gets the context in
// front, and the caller sees both texts.
TEST(Error, TryPassesErrorsUpWithContext) {
    EXPECT_EQ(*twice(3), 6);
    EXPECT_EQ(twice(12).error().text(), "숫자를 읽지 못했다: 너무 크다");
}

// The leading zero byte must keep its two digits, and the empty text is a valid encoding of no
// bytes, not a failure.
TEST(Hex, EncodesLowerAndDecodesEitherCase) {
    hv::Bytes b{0x00, 0xAB, 0x7f};
    EXPECT_EQ(hv::hex_encode(b), "00ab7f");
    EXPECT_EQ(*hv::hex_decode("00AB7f"), b);
    EXPECT_TRUE(hv::hex_decode("")->empty());
}

// The length is judged before the digits, so "ab가" with its 2 + 3 bytes is refused as odd, whereas
// "ab가0" has 6 and gets as far as the bad character. That character is shown whole, although the
// position counts bytes, and a line feed is shown as its escape.
TEST(Hex, RefusalTexts) {
    struct Case {
        const char* in;
        const char* msg;
    } cases[] = {
        {"abc", "Odd number of digits"},
        {"zz", "Invalid character 'z' at position 0"},
        {"0g", "Invalid character 'g' at position 1"},
        {"a\n", "Invalid character '\\n' at position 1"},
        {"ab가", "Odd number of digits"},                   // 5 bytes: the length is tested first
        {"ab가0", "Invalid character '가' at position 2"},  // positions count bytes
    };
    for (const auto& c : cases) {
        auto r = hv::hex_decode(c.in);
        // ASSERT leaves the test here on a success, because error() below is meant for a failed
        // result.
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().text(), c.msg) << c.in;
    }
}

// One byte left over after the groups of three gives two "=", two bytes give one, and none gives
// no padding.
TEST(Base64, RoundTripsEveryTailLength) {
    // The last input has its length spelled out, since a view made from the bare literal would end
    // at the zero byte. Its bits, in sixes, are 63, 63, 56 and 0, which reach the "/" of the
    // standard alphabet.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(hv::base64_encode(bytes), text);
        EXPECT_EQ(hv::base64_decode(text), std::string(bytes));
    }
    // Every byte value once, so that sign extension or a zero byte inside the data would show. 256
    // is 85 groups of three and one byte more, so the padding is used too.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(hv::base64_decode(hv::base64_encode(all)), all);
}

// "Zh==" shows why unused bits matter: its first eight bits are the "f" of "Zg==", and only the
// four bits left over differ. Refusing it leaves a single accepted text for those bytes. In "Zm9="
// the two bits left over are 01.
TEST(Base64, RefusesAnyOtherText) {
    // Wrong length, outside the alphabet (URL-safe, blanks, line breaks), "=" in the middle,
    // unused bits set.
    for (std::string_view text :
         {"Zg", "Zg=", "Zm9", "Zm-v", "Zm_v", "Zm9 ", "Zm9v\n", "Zg==Zm9v", "Z===", "Zh==", "Zm9=", "====", "Zm=v"})
        EXPECT_EQ(hv::base64_decode(text), std::nullopt) << text;
    // Eight characters are two groups of four, at three bytes each. Padding can only make the real
    // result shorter.
    EXPECT_EQ(hv::base64_decoded_bound(8), 6u);
}

// The largest accepted value is 2^64 - 1, and one more is refused instead of wrapping round to 0.
// Leading zeros do not mean octal, and blanks or units next to the digits are not skipped.
TEST(Decimal, DigitsWithAnOptionalPlusUpTo64Bits) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"300", 300},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1s", std::nullopt},
        {"0x10", std::nullopt},
    };
    // The quotes in the message make a leading or trailing blank visible when a case fails.
    for (const auto& c : cases) EXPECT_EQ(hv::unsigned_decimal(c.text), c.value) << '"' << c.text << '"';
}

// The ill-formed rows fail at different steps of decode_utf8. C0 and 80 are refused as first
// bytes. E0 80 AF passes the bit tests but gives 0x2F, below the 0x800 that three bytes must
// reach. ED A0 80 gives 0xD800, and F4 90 80 80 gives 0x110000. In the cut row the sequence starts
// at 3 and needs 3 bytes, but the text has only 5.
TEST(Utf8, WellFormedOnly) {
    struct Case {
        std::string_view text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"키오스크 €𝄞", true},
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\xAF", false},      // overlong slash
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\x80", false},              // stray continuation
        {"abc\xE2\x82", false},       // cut at the end
        {"\xF0\x9F\x98\x80", true},
    };
    // The quoted form turns stray bytes into escapes, so the failure message stays readable.
    for (const auto& c : cases) EXPECT_EQ(hv::is_utf8(c.text), c.utf8) << hv::quoted_form(c.text);
}

// What counts as one part depends on the second byte. E0 allows only A0 to BF there, so in E0 80
// AF the first byte is replaced alone, and the other two, which begin nothing, each get their own
// mark. E2 82 is a good start that breaks off, so both bytes share one. F4 allows at most 8F,
// hence four marks for F4 90 80 80.
TEST(Utf8, LossyReplacesEachIllFormedPartOnce) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    // One row writes its literal in two pieces because a hex escape takes in every hex digit that
    // follows: "\x80b" would not be the byte 80 and then a "b".
    struct Case {
        std::string_view text;
        std::string lossy;
    } cases[] = {
        {"키오스크 €", "키오스크 €"},
        {"a\x80"
         "b",
         "a" + r + "b"},
        {"\xC0\x80", r + r},          // C0 never begins a sequence
        {"\xE0\x80\xAF", r + r + r},  // E0 80 is no start of one
        {"\xED\xA0\x80", r + r + r},  // a surrogate's parts
        {"\xE2\x82z", r + "z"},       // a cut sequence is one part
        {"abc\xE2\x82", "abc" + r},
        {"\xF0\x9F\x98 \xF0\x9F\x98\x80", r + " \xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xFF\xFE", r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(hv::utf8_lossy(c.text), c.lossy) << hv::quoted_form(c.text);
}

// A short string moved from keeps its characters in its own buffer, past its size; a long one
// that was cleared keeps them in its allocation. Both are zeroed whole.
TEST(Wipe, ZeroesTheWholeBuffer) {
    std::string moved_from = "secret";
    // The move sets up the short case: the text now belongs to `taken`, and the wipe of the source
    // must not reach it, as the last check confirms.
    std::string taken = std::move(moved_from);
    // 100 characters do not fit the small buffer inside the string object, so this one uses the
    // heap.
    std::string cleared(100, 'p');
    cleared.clear();
    for (std::string* s : {&moved_from, &cleared}) {
        // Taken before the wipe. If the capacity is the same afterwards, the string was not given
        // another buffer, and the bytes checked below are the ones that held the text.
        const std::size_t capacity = s->capacity();
        hv::wipe(*s);
        EXPECT_TRUE(s->empty());
        EXPECT_EQ(s->capacity(), capacity);
        // Goes up to the capacity, not the size, which is 0 by now and would make the check pass
        // without looking at a single byte.
        EXPECT_TRUE(std::all_of(s->data(), s->data() + capacity, [](char c) { return c == 0; }));
    }
    EXPECT_EQ(taken, "secret");
}

// Times before 1970 are shown as its first second, and the part below a second is cut off, not
// rounded.
TEST(Time, FormatUtc) {
    EXPECT_EQ(hv::format_utc_ms(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(hv::format_utc_ms(-5), "1970-01-01T00:00:00Z");
    // A leap day at the very end of a 400-year era. This is day 11016, so z is 730484, the era is
    // 4 and doe is 146096. The year of the era comes out as (146096 - 100 + 4 - 1) / 365 = 399;
    // without the last correction it would be 146000 / 365 = 400, one year too far.
    EXPECT_EQ(hv::format_utc_ms(951'782'400'000), "2000-02-29T00:00:00Z");
    EXPECT_EQ(hv::format_utc_ms(1'700'000'000'000), "2023-11-14T22:13:20Z");
    // 999 ms past the start of the last second: the clamp takes them away, and the text stays the
    // same.
    EXPECT_EQ(hv::format_utc_ms(253'402'300'799'999), "9999-12-31T23:59:59Z");
    // Times near the 64-bit limit, as a kiosk may report them, keep the last second of 9999.
    EXPECT_EQ(hv::format_utc_ms(INT64_MAX), "9999-12-31T23:59:59Z");
    EXPECT_EQ(hv::format_utc_ms(1'700'000'000'123), "2023-11-14T22:13:20Z");
    // Holds only on a machine whose clock is set later than 14 November 2023.
    EXPECT_GT(hv::now_ms(), 1'700'000'000'000);
}

// Gives each test an empty folder and removes it at the end. The process id in the name keeps test
// programs that run side by side apart.
class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("hv-atomic-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder of the same name may be left from a run that was broken off, as process ids are
        // used again.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// The first write finds no file to replace. The second keeps the old content under the same name
// with ".bak" added.
TEST_F(AtomicFile, ReplacesAndKeepsBackup) {
    auto p = dir / "state.json";
    ASSERT_TRUE(hv::write_file_atomic(p, "one"));
    ASSERT_TRUE(hv::write_file_atomic(p, "two", {.keep_backup = true}));
    EXPECT_EQ(*hv::read_file(p, std::size_t{1} << 30), "two");
    EXPECT_EQ(*hv::read_file(dir / "state.json.bak", std::size_t{1} << 30), "one");
    // Comparing the full list of names also shows that no partial file stays behind. It is sorted
    // because a directory is listed in no fixed order.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.json.bak"}));
}

// A missing parent folder is not created by the write. The error keeps the step, the path and the
// system's cause apart, so a caller can word its own message.
TEST_F(AtomicFile, FailureNamesThePath) {
    auto r = hv::write_file_atomic(dir / "missing" / "x", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, hv::WriteStep::write);
    EXPECT_NE(r.error().file.string().find("missing"), std::string::npos);
    EXPECT_EQ(r.error().cause.text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(hv::read_file(dir / "nothing", std::size_t{1} << 30));
    // Here a missing file is a success that holds nothing: the star opens the result, and the
    // optional inside it is empty.
    EXPECT_EQ(*hv::read_file_if_present(dir / "nothing", std::size_t{1} << 30), std::nullopt);
}

// Looks at the bits for group and others only, which 0600 leaves clear.
TEST_F(AtomicFile, SecretModeIsOwnerOnly) {
    auto p = dir / "secret";
    ASSERT_TRUE(hv::write_file_atomic(p, "k", {.mode = 0600}));
    auto perms = std::filesystem::status(p).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::group_all, std::filesystem::perms::none);
    EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

// A partial file's name carries the id of the process that writes it, and that decides whether it
// may go. Names that do not fit the pattern, such as "keys.x-0-1.partial" or one with a number too
// few, are left in place even though they end in ".partial".
TEST_F(AtomicFile, LeftoverPartialsOfWritersThatAreGoneAreRemoved) {
    namespace fs = std::filesystem;
    const auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
    // Gone: a process id above any the system gives out, this process's own, none at all.
    touch("keys.999999999-0-1.partial");
    touch("keys." + std::to_string(::getpid()) + "-3-1700000000000.partial");
    touch("keys.partial");
    // A link whose target does not exist. It has to be removed as a link, so a check that follows
    // it would miss it.
    fs::create_symlink(dir / "elsewhere", dir / "keys.999999998-1-2.partial");
    // Kept: a writer that still runs (process 1 always does), other names, and a folder.
    touch("keys.1-0-1.partial");
    touch("keys");
    touch("keys.bak");
    touch("other.999999999-0-1.partial");
    touch("keys.x-0-1.partial");
    touch("keys.999999999-0.partial");
    // The id belongs to no process, yet the entry stays because it is a folder.
    fs::create_directories(dir / "keys.999999997-0-1.partial");
    auto removed = hv::remove_leftover_partials(dir / "keys");
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> gone = {dir / ("keys." + std::to_string(::getpid()) + "-3-1700000000000.partial"),
                                  dir / "keys.999999998-1-2.partial", dir / "keys.999999999-0-1.partial",
                                  dir / "keys.partial"};
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(removed, gone);
    // The folder itself is read as well, so the returned list cannot claim a removal that did not
    // happen, or leave one out.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keys", "keys.1-0-1.partial", "keys.999999997-0-1.partial",
                                               "keys.999999999-0.partial", "keys.bak", "keys.x-0-1.partial",
                                               "other.999999999-0-1.partial"}));
    // A folder that does not exist has no leftovers: the result is empty.
    EXPECT_TRUE(hv::remove_leftover_partials(dir / "missing" / "keys").empty());
}

// Collects log lines for as long as it lives, then turns the capture off and sets the filter to
// "info" for the tests that follow.
struct Captured {
    std::vector<std::string> lines;
    Captured() {
        // The callback holds the address of this object, so the object must not be copied or moved
        // while the capture is set. Each line arrives as a view and is stored as a string of its
        // own.
        hv::log::set_capture([this](hv::log::Level, std::string_view, std::string_view l) { lines.emplace_back(l); });
    }
    ~Captured() {
        hv::log::set_capture(nullptr);
        hv::log::set_filter("info");
    }
};

// The bare "warn" applies where no module directive fits. "hv_server::devicex" begins with the
// same letters as the named module but is a different path, so its info line is dropped. Level
// names are padded to five characters, hence the blank before WARN.
TEST(Log, FilterDirectivesByModulePath) {
    Captured cap;
    hv::log::set_filter("warn,hv_server::device=debug");
    constexpr hv::log::Target dev("hv_server::device");
    constexpr hv::log::Target devx("hv_server::devicex");
    constexpr hv::log::Target op("hv_server::operator");
    dev.debug("a");
    devx.info("b");
    op.info("c");
    op.warn("d");
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0], "DEBUG hv_server::device: a");
    EXPECT_EQ(cap.lines[1], " WARN hv_server::operator: d");
}

// A value with a blank or a line feed is put in quotes and escaped, so it cannot start a line that
// looks like a record of its own. An empty value gets quotes too, which keeps it visible.
TEST(Log, FieldValuesCannotForgeLines) {
    Captured cap;
    constexpr hv::log::Target t("hv_test");
    t.info("기기 연결", {{"kiosk", "KSK-1"}, {"host", "a b\nINFO fake: x"}, {"n", 3}, {"e", ""}});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], " INFO hv_test: 기기 연결 kiosk=KSK-1 host=\"a b\\nINFO fake: x\" n=3 e=\"\"");
}

// The limit counts characters, the number in the mark counts bytes of the whole text: 201
// syllables of three bytes are 603, and 199 letters, a four-byte character and a "b" are 204.
TEST(Text, QuotedFormShowsTwoHundredCharactersThenTheWholeLength) {
    const std::string hangul = "가";  // three bytes
    auto times = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    } cases[] = {
        {"200 characters", std::string(200, 'a'), "\"" + std::string(200, 'a') + "\""},
        {"201 characters", std::string(201, 'a'), "\"" + std::string(200, 'a') + "\"…(201 바이트)"},
        {"200 syllables", times(hangul, 200), "\"" + times(hangul, 200) + "\""},
        {"201 syllables", times(hangul, 201), "\"" + times(hangul, 200) + "\"…(603 바이트)"},
        // The cut falls between characters, never inside one.
        {"a syllable as the 200th", std::string(199, 'a') + hangul, "\"" + std::string(199, 'a') + hangul + "\""},
        {"a syllable as the 201st", std::string(200, 'a') + hangul + "b",
         "\"" + std::string(200, 'a') + "\"…(204 바이트)"},
        {"a four-byte character as the 200th", std::string(199, 'a') + "\xF0\x9F\x98\x80" + "b",
         "\"" + std::string(199, 'a') + "\xF0\x9F\x98\x80" + "\"…(204 바이트)"},
        // Characters are counted before their escapes; a byte that is no UTF-8 counts as one.
        {"201 line feeds", std::string(201, '\n'), "\"" + times("\\n", 200) + "\"…(201 바이트)"},
        {"201 stray bytes", std::string(201, '\xff'), "\"" + times("\\x{ff}", 200) + "\"…(201 바이트)"},
        {"empty", "", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(hv::quoted_form(c.text), c.quoted) << c.name;
}

TEST(Text, EscapedControlsKeepsTheTextButNotItsControls) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"kiosk-host", "kiosk-host"},
        {"\x1b[2J\rhost", "\\u{1b}[2J\\rhost"},
        {"a\tb\nc", "a\\tb\\nc"},
        {std::string("nul\0", 4), "nul\\0"},
        {"\xff", "\\x{ff}"},
        {"\"q\" C:\\kiosk 키오스크", "\"q\" C:\\kiosk 키오스크"},
        {std::string(300, 'a'), std::string(300, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(hv::escaped_controls(c.text), c.shown) << hv::quoted_form(c.text);
}

// Text of exactly 200 characters needs neither quotes nor a cut; one more brings both. The error
// is longer than 300 characters and still appears whole, because its field holds an hv::Error and
// not a string.
TEST(Log, TextFieldsAreCutAndErrorsShownWhole) {
    Captured cap;
    constexpr hv::log::Target t("hv_test");
    const std::string long_error = "받지 못했다: \"" + std::string(150, 'x') + "\" " + std::string(150, 'y');
    t.warn("m", {{"exact", std::string(200, 'a')}, {"over", std::string(201, 'a')}, {"error", hv::Error(long_error)}});
    ASSERT_EQ(cap.lines.size(), 1u);
    // npos as the limit switches the cut off, so the expected error text is quoted and escaped but
    // complete.
    EXPECT_EQ(cap.lines[0], " WARN hv_test: m exact=" + std::string(200, 'a') + " over=\"" + std::string(200, 'a') +
                                "\"…(201 바이트) error=" + hv::quoted_form(long_error, std::string_view::npos));
}

// Fractions and NaN take the same path in both functions. Whole numbers, infinities included, go
// through a 64-bit integer in the saturated one, which stops at its limits: 1e20 is above 2^63 and
// becomes 9223372036854775807.
TEST(Text, PlainNumbersHaveTheFewestDigitsAndNoExponent) {
    struct Case {
        double v;
        const char* plain;
        const char* saturated;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal itself is already
    // rounded to the even neighbour ending in 992.
    const Case cases[] = {
        {24, "24", "24"},
        {24.5, "24.5", "24.5"},
        {-0.5, "-0.5", "-0.5"},
        {0.1, "0.1", "0.1"},
        {0.0001, "0.0001", "0.0001"},
        {-0.0, "0", "0"},
        {1e20, "100000000000000000000", "9223372036854775807"},
        {-1e20, "-100000000000000000000", "-9223372036854775808"},
        {9007199254740993.0, "9007199254740992", "9007199254740992"},
        {-9223372036854775808.0, "-9223372036854775808", "-9223372036854775808"},
        {1.5e-7, "0.00000015", "0.00000015"},
        {123456.789, "123456.789", "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf", "9223372036854775807"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-9223372036854775808"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hv::plain_number(c.v), c.plain) << c.plain;
        EXPECT_EQ(hv::plain_number_saturated(c.v), c.saturated) << c.plain;
    }
    // The extreme finite doubles, as a bound that is absent reads.
    EXPECT_EQ(hv::plain_number_saturated(std::numeric_limits<double>::lowest()), "-9223372036854775808");
    EXPECT_EQ(hv::plain_number_saturated(std::numeric_limits<double>::max()), "9223372036854775807");
    EXPECT_EQ(hv::plain_number(std::numeric_limits<double>::max()).size(), 309u);
    // The append functions add to what the string holds, so a range can be built in one buffer.
    std::string joined = "온도 ";
    hv::append_plain_number(joined, 24.5);
    joined += "~";
    hv::append_plain_number_saturated(joined, 30);
    EXPECT_EQ(joined, "온도 24.5~30");
}

// The two ends treat a stray byte differently. The start is trimmed up to it, but the end is found
// by decoding from the front, so the text comes back whole with its trailing blank.
TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::string both;
        std::string end;
        std::string start;
    } cases[] = {
        {"ascii", " \t\r\nKSK-0123ABCD\n", "KSK-0123ABCD", " \t\r\nKSK-0123ABCD", "KSK-0123ABCD\n"},
        {"ideographic space and nbsp", "\u3000\u00a0a b\u2028", "a b", "\u3000\u00a0a b", "a b\u2028"},
        {"inner space kept", "a  b", "a  b", "a  b", "a  b"},
        {"all space", " \u3000 ", "", "", ""},
        {"empty", "", "", "", ""},
        // From a byte that is no UTF-8 on, nothing is trimmed.
        {"a stray byte", " \xff ", "\xff ", " \xff ", "\xff "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hv::trim_unicode_space(c.text), c.both) << c.name;
        EXPECT_EQ(hv::trim_unicode_space_end(c.text), c.end) << c.name;
        EXPECT_EQ(hv::trim_unicode_space_start(c.text), c.start) << c.name;
    }
}

// The second write is shorter and stricter than the first. A tail of the old 100 characters, or
// the old 0644, would show that the earlier file had been reused.
TEST_F(AtomicFile, SyncedWriteMakesTheFileAnewWithTheModeGiven) {
    auto p = dir / "kiosk-id.tmp";
    ASSERT_TRUE(hv::write_file_synced(p, std::string(100, 'x'), 0644));
    ASSERT_TRUE(hv::write_file_synced(p, "KSK-0123ABCD", 0600));
    EXPECT_EQ(*hv::read_file(p, std::size_t{1} << 30), "KSK-0123ABCD");
    auto perms = std::filesystem::status(p).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    EXPECT_EQ(hv::write_file_synced(dir / "missing" / "x", "data").error().text(),
              "No such file or directory (os error 2)");
}

// The warning gets through under every accepted spec in the table, the empty one included, but not
// under the "error" filter set before each case. Whether it appears therefore tells whether the
// spec took effect.
TEST(Log, StrictFilterTakesAllOrNothing) {
    Captured cap;
    constexpr hv::log::Target dev("hv_server::device");
    struct Case {
        const char* spec;
        bool taken;
    } cases[] = {
        {"debug", true},
        {"warn,hv_server::device=debug", true},
        {"hv_server::device", true},  // a bare module: all of it
        {" info , hv_server = warn ", true},
        {"", true},
        {"info,hv_server::device=loud", false},
        {"hv_server::device=", false},
        {"=debug", false},
    };
    for (const auto& c : cases) {
        hv::log::set_filter("error");
        EXPECT_EQ(hv::log::try_set_filter(c.spec), c.taken) << c.spec;
        // One capture serves all the cases, so the lines of the case before have to go first.
        cap.lines.clear();
        dev.warn("w");
        // A refused spec leaves the filter as it was.
        EXPECT_EQ(cap.lines.empty(), !c.taken) << c.spec;
    }
}

// Adds file logging to the folder fixture.
class LogFiles : public AtomicFile {
protected:
    void TearDown() override {
        // The log must let go of its file before the folder is removed, and later tests must not
        // write into it.
        hv::log::to_stdout();
        AtomicFile::TearDown();
    }
    // A file that cannot be read gives "(none)", which then shows up in the failed comparison.
    static std::string slurp(const std::filesystem::path& p) {
        return hv::read_file(p, std::size_t{1} << 30).value_or("(none)");
    }
};

// The size is tested before a line is written, not after. At 20 bytes the file is not past its
// limit, so "x" still goes in and makes 22; the next line finds that and starts a new file.
TEST_F(LogFiles, AFileGrownPastTheLimitRotatesBeforeTheNextLine) {
    auto p = dir / "boot.log";
    auto file = hv::log::LogFile::open(p, 20);
    ASSERT_TRUE(file) << file.error().text();
    file->append("012345678\n");
    file->append("abcdefghi\n");  // exactly 20: kept
    file->append("x\n");
    EXPECT_EQ(slurp(p), "012345678\nabcdefghi\nx\n");
    EXPECT_FALSE(std::filesystem::exists(hv::log::rotated_path(p)));
    file->append("y\n");  // 22 are past 20
    EXPECT_EQ(slurp(p), "y\n");
    EXPECT_EQ(slurp(hv::log::rotated_path(p)), "012345678\nabcdefghi\nx\n");
    // The file holds 2 bytes, so this line of 31 is added whole and not split. At 33 the next
    // append rotates.
    file->append(std::string(30, 'z') + "\n");
    file->append("w\n");
    EXPECT_EQ(slurp(p), "w\n");
    EXPECT_EQ(slurp(hv::log::rotated_path(p)), "y\n" + std::string(30, 'z') + "\n");  // the older copy replaced
    EXPECT_EQ(hv::log::rotated_path(p).filename(), "boot.log.1");
}

// The 21 bytes written before the opening already pass the limit of 20, so the first append
// rotates.
TEST_F(LogFiles, AnOpenedFileCountsWhatItHeldAlready) {
    auto p = dir / "a.log";
    std::ofstream(p) << std::string(21, 'x');
    auto file = hv::log::LogFile::open(p, 20);
    ASSERT_TRUE(file);
    file->append("123456\n");
    EXPECT_EQ(slurp(p), "123456\n");
    EXPECT_EQ(slurp(hv::log::rotated_path(p)), std::string(21, 'x'));
    EXPECT_EQ(hv::log::LogFile::open(dir / "missing" / "a.log").error().text(),
              "No such file or directory (os error 2)");
}

// The time takes 27 characters: 19 up to the seconds, a point, six digits and the Z. The exact
// length of the line also rules out colour codes in the file.
TEST_F(LogFiles, ConsoleAndFileGetTheLineWithMicrosecondsAndTheFileNoColours) {
    auto p = dir / "launcher.log";
    hv::log::to_console_and_file({.colour = true, .file = *hv::log::LogFile::open(p)});
    constexpr hv::log::Target t("hv_launcher");
    t.info("시작", {{"n", 1}});
    const std::string line = slurp(p);
    ASSERT_EQ(line.size(), 27 + 1 + std::string_view(" INFO hv_launcher: 시작 n=1\n").size()) << line;
    EXPECT_EQ(line[19], '.');
    EXPECT_EQ(line[26], 'Z');
    // Two blanks: one parts the time from the level, the other pads INFO to five characters.
    EXPECT_EQ(line.substr(27), "  INFO hv_launcher: 시작 n=1\n");

    // The file alone rotates into "<name>.1" as well.
    auto q = dir / "sub" / "boot.log";
    // The folder "sub" does not exist yet, and to_file creates it, whereas LogFile::open fails on
    // a missing folder. The first line takes 54 bytes, so the second still fits the rule and
    // brings the file to 105; the third rotates.
    ASSERT_TRUE(hv::log::to_file(q, 60));
    t.info("하나");
    t.info("둘");
    t.info("셋");
    EXPECT_TRUE(slurp(q).ends_with(" INFO hv_launcher: 셋\n")) << slurp(q);
    EXPECT_TRUE(slurp(hv::log::rotated_path(q)).ends_with(" INFO hv_launcher: 둘\n"));
}

}  // namespace

namespace {

// The highest memory use of the process so far, which Linux gives in KiB. It does not go down
// again, so a difference between two calls shows only growth beyond the earlier peak.
long peak_rss_kib() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

// Each case puts something else at the same path and reads it with a limit of 4096 bytes.
// /dev/zero has no end and a FIFO can keep its reader waiting, so both must be recognised by their
// type. A link is followed, and what it leads to decides.
TEST(BoundedRead, HostileFilesAreRefusedWithTheirOwnTextAndNeverReadWhole) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("hv-bounded-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "outside";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* refusal;  // none: read
        const char* content;
    } cases[] = {
        {"/dev/zero link", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "파일이 아니라 장치다", ""},
        {"150 MB",
         [](const fs::path& f) {
             // Growing an empty file writes no data, so the case is quick and needs hardly any
             // disk space.
             std::ofstream(f).close();
             fs::resize_file(f, 150u << 20);
         },
         "파일이 너무 크다(한도 4096 바이트)", ""},
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "파일이 아니라 파이프다", ""},
        {"folder", [](const fs::path& f) { fs::create_directories(f); }, "파일이 아니라 폴더다", ""},
        {"empty", [](const fs::path& f) { std::ofstream(f).close(); }, nullptr, ""},
        {"link to an outside file", [&](const fs::path& f) { fs::create_symlink(outside, f); }, nullptr, "outside"},
        {"one past the limit", [](const fs::path& f) { std::ofstream(f) << std::string(4097, 'x'); },
         "파일이 너무 크다(한도 4096 바이트)", ""},
    };
    // Taken after the cases are built, so that only the reads count.
    const long idle = peak_rss_kib();
    for (const auto& c : cases) {
        const fs::path f = dir / "state-file";
        // Removes a link itself and not its target, which is why "outside" can still be read at
        // the end.
        fs::remove_all(f);
        c.plant(f);
        auto got = hv::read_file(f, hv::small_file_limit);
        if (c.refusal) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), c.refusal) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << got.error().text();
            EXPECT_EQ(*got, c.content) << c.name;
        }
    }
    // Nothing was read whole: the peak stays far below the 150 MB file.
    EXPECT_LT(peak_rss_kib() - idle, 16 * 1024);
    EXPECT_EQ(*hv::read_file(outside, hv::small_file_limit), "outside");
    auto missing = hv::read_file_if_present(dir / "missing", hv::small_file_limit);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    fs::remove_all(dir);
}

// A write that opened the path as it stands would follow the link and overwrite the file outside.
TEST(SyncedWrite, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("hv-planted-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "outside") << "outside";
    fs::create_symlink(dir / "outside", dir / "slots.json.partial");
    ASSERT_TRUE(hv::write_file_synced(dir / "slots.json.partial", "new"));
    EXPECT_EQ(*hv::read_file(dir / "outside", hv::small_file_limit), "outside");
    // symlink_status looks at the entry itself; status would follow a link and report a regular
    // file even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "slots.json.partial")));
    EXPECT_EQ(*hv::read_file(dir / "slots.json.partial", hv::small_file_limit), "new");
    fs::remove_all(dir);
}
