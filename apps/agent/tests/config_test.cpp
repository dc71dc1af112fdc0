// config.json as the install script writes it, and every way reading it fails.
#include "hv/agent/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;

// The smallest file that loads: four required members and no spaces, 148 bytes. The column numbers
// in the refusals count on that length.
const std::string four = R"({"kiosk_user_sid":"S-1-5-21-1-2-3-1001","launcher":"/opt/halvora/hv-launcher",)"
                         R"("data_dir":"/var/lib/halvora/launcher","server":"wss://fleet.example"})";

// What `four` has to load as. The optional fields keep the defaults of Config, so a case that
// expects this also expects them untouched.
Config four_fields() {
    Config c;
    c.kiosk_user_sid = "S-1-5-21-1-2-3-1001";
    c.launcher = "/opt/halvora/hv-launcher";
    c.data_dir = "/var/lib/halvora/launcher";
    c.server = "wss://fleet.example";
    return c;
}

// Writes bytes to a config.json in a temporary folder and loads it. The file is replaced at each
// load, so the cases don't affect one another.
class LoadConfig : public ::testing::Test {
protected:
    static void put(const fs::path& p, std::string_view bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    hv::testing::TempDir tmp;
    // Built from `tmp`, so it has to stay declared after it.
    const fs::path dir = tmp.path();

    // The Config of a file holding `bytes`, or the whole error text.
    std::variant<Config, std::string> load(std::string_view bytes) {
        const fs::path path = dir / "agent" / "config.json";
        put(path, bytes);
        auto r = load_config(path);
        // The text holds the whole chain of causes; the refusals compare it in full.
        if (!r) return r.error().text();
        return *r;
    }
    std::string path_text() const { return (dir / "agent" / "config.json").string(); }
};

TEST_F(LoadConfig, ReadsWhatTheFileSays) {
    Config full = four_fields();
    // Empty is not the same as absent: "" is kept as a value, while null loads like a missing
    // member.
    full.releases = "";
    full.iot_api = "dev";
    full.windowed = true;
    full.block_task_manager = true;
    full.auto_logon = AutoLogon{"kiosk", "KIOSK-PC"};
    // `four.substr(1)` drops the opening brace so that a case can put its own members in front.
    // Byte order marks at the very start are dropped, two in a row as well, and an unknown member
    // is passed over whatever it holds.
    struct {
        std::string text;
        Config expected;
    } cases[] = {
        {four, four_fields()},
        {"\xEF\xBB\xBF" + four, four_fields()},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + four + " \r\n\t", four_fields()},
        {R"({"iot_api":null,"releases":null,"auto_logon":null,)" + four.substr(1), four_fields()},
        {R"({"comment":{"any":[1,"x",null]},)" + four.substr(1), four_fields()},
        {R"({"server":"wss://fleet.example","auto_logon":{"domain":"KIOSK-PC","user":"kiosk"},"windowed":true,)"
         R"("block_task_manager":true,"releases":"","iot_api":"dev","data_dir":"/var/lib/halvora/launcher",)"
         R"("launcher":"/opt/halvora/hv-launcher","kiosk_user_sid":"S-1-5-21-1-2-3-1001"})",
         full},
    };
    for (const auto& c : cases) {
        auto got = load(c.text);
        // Reading the error out of the variant happens on failure alone, when that is what it
        // holds.
        ASSERT_TRUE(std::holds_alternative<Config>(got)) << c.text << "\n" << std::get<std::string>(got);
        EXPECT_EQ(std::get<Config>(got), c.expected) << c.text;
    }
}

TEST_F(LoadConfig, RefusalsNameThePathAndTheCause) {
    const std::string parse = path_text() + " 를 해석하지 못했다: ";
    // Columns count from 1 and point at the last character taken. In the duplicate case the second
    // key ends at 40, and its colon and value bring it to 46. A missing field is reported at the
    // closing brace, 96 for the inner object. In the last case the value starts at byte 19, and C5
    // B0 happens to be a valid two-byte sequence, so the first bad byte is BF at 21.
    struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"kiosk_user_sid":"S-1","kiosk_user_sid":"S-2","launcher":"l","data_dir":"d","server":"s"})",
         parse + "duplicate field `kiosk_user_sid` at line 1 column 46"},
        {"{\n  \"kiosk_user_sid\": \"S-1\",\n  \"launcher\": \"l\",\n  \"data_dir\": \"d\"\n}",
         parse + "missing field `server` at line 5 column 1"},
        {R"({"kiosk_user_sid":"S-1","launcher":"l","data_dir":"d","server":"s","auto_logon":{"user":"kiosk"}})",
         parse + "missing field `domain` at line 1 column 96"},
        {R"({"kiosk_user_sid":"S-1","launcher":"l","data_dir":"d","server":"s","windowed":null})",
         parse + "invalid type: unit value, expected a boolean at line 1 column 82"},
        {R"({"kiosk_user_sid":"S-1","launcher":null,"data_dir":"d","server":"s"})",
         parse + "invalid type: unit value, expected a string at line 1 column 39"},
        {R"({"kiosk_user_sid":5,"launcher":"l","data_dir":"d","server":"s"})",
         parse + "invalid type: integer `5`, expected a string at line 1 column 19"},
        {four + " {}", parse + "trailing characters at line 1 column 150"},
        {four + "x", parse + "trailing characters at line 1 column 149"},
        {"", parse + "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF \n", parse + "EOF while parsing a value at line 2 column 0"},
        // A U+FEFF after the first character is text like any other.
        {" \xEF\xBB\xBF" + four, parse + "expected value at line 1 column 2"},
        // Korean in a legacy code page: 키오스크 in EUC-KR.
        {"{\"kiosk_user_sid\":\"\xC5\xB0\xBF\xC0\xBD\xBA\xC5\xA9\"}",
         path_text() + " 가 UTF-8 이 아니다: invalid utf-8 sequence from index 21"},
    };
    for (const auto& c : cases) {
        auto got = load(c.text);
        // A text that loads by mistake stops the test here, before the error is taken from a
        // variant that holds a Config.
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
        EXPECT_EQ(std::get<std::string>(got), c.error) << c.text;
    }
}

TEST_F(LoadConfig, MissingFileIsNotRead) {
    // Nothing was written, so the `agent` folder is missing too.
    const fs::path path = dir / "agent" / "config.json";
    auto r = load_config(path);
    ASSERT_FALSE(r);
    // The front of the chain is the outermost message, without the system's reason; text() joins
    // the two with a colon.
    EXPECT_EQ(r.error().chain().front(), path.string() + " 를 읽지 못했다");
    EXPECT_EQ(r.error().text(), path.string() + " 를 읽지 못했다: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace hv::agent
