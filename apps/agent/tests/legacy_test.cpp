// The earlier lockdown's backup: its reader and value conversion, the import into the state,
// the file's handling, and restore taking it over.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "admin_pc.hpp"
#include "hv/agent/legacy.hpp"
#include "hv/json/reader.hpp"
#include "hv/testing/log_capture.hpp"

namespace hv::agent::admin_test {
namespace {

// The UTF-8 byte order mark. The import test puts it ahead of the JSON zero, one and three times.
const std::string bom = "\xEF\xBB\xBF";

// Parses the text and passes the root node by pointer, so doc has to live until legacy_value
// returns. A parse failure also yields nullopt, so the EXPECT_TRUE is what keeps a typo in the
// table from passing as an expected refusal.
std::optional<Value> convert(std::optional<std::string> kind, const std::string& value_json) {
    auto doc = json::parse(value_json);
    EXPECT_TRUE(doc) << value_json;
    if (!doc) return std::nullopt;
    return legacy_value(kind ? std::optional<std::string_view>(*kind) : std::nullopt, &doc->root);
}

TEST(LegacyValue, KindsAndForms) {
    // An empty expected means the value is refused. DWord keeps the low 32 bits of a signed 64-bit
    // integer: -1 becomes 4294967295 and 4294967296 becomes 0, while 9223372036854775808, one past
    // the signed maximum, is refused. Kind names match by exact case, so "dword" is unknown. A
    // lone Binary number becomes one byte, and one element outside 0 to 255 refuses the whole
    // list.
    struct Case {
        std::optional<std::string> kind;
        std::string value;
        std::optional<Value> expected;
    } cases[] = {
        {"DWord", "1", DwordValue{1}},
        {"DWord", "-1", DwordValue{4294967295u}},
        {"DWord", "4294967295", DwordValue{4294967295u}},
        {"DWord", "4294967296", DwordValue{0}},
        {"DWord", "1.5", std::nullopt},
        {"DWord", "\"1\"", std::nullopt},
        {"DWord", "9223372036854775808", std::nullopt},
        {"QWord", "-1", QwordValue{UINT64_MAX}},
        {"QWord", "5", QwordValue{5}},
        {"String", "\"0\"", StringValue{"0"}},
        {"String", "0", std::nullopt},
        {"ExpandString", "\"%SystemRoot%\"", ExpandStringValue{"%SystemRoot%"}},
        {"MultiString", "\"a\"", MultiStringValue{{"a"}}},
        {"MultiString", "[\"a\",\"b\"]", MultiStringValue{{"a", "b"}}},
        {"MultiString", "[\"a\",1]", std::nullopt},
        {"Binary", "7", OtherValue{3, {7}}},
        {"Binary", "[1,2,255]", OtherValue{3, {1, 2, 255}}},
        {"Binary", "256", std::nullopt},
        {"Binary", "[1,300]", std::nullopt},
        {"Binary", "[-1]", std::nullopt},
        {"dword", "1", std::nullopt},
        {"Other", "1", std::nullopt},
        {std::nullopt, "1", std::nullopt},
        {"DWord", "null", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert(c.kind, c.value), c.expected) << c.kind.value_or("(none)") << " " << c.value;
    // A null pointer means there is no value node at all, unlike the JSON null in the table, which
    // is a real node. Both give nullopt.
    EXPECT_EQ(legacy_value("DWord", nullptr), std::nullopt);
}

// An entry list may be one object, an array or null, and null elements are skipped, so entry,
// null, entry counts 2. Unknown keys are ignored at both levels, but one badly shaped entry fails
// the whole read.
TEST(LegacyBackup, EntryListsAndRefusals) {
    const std::string entry = R"({"hive":"Machine","path":"P","name":"N","existed":false})";
    // The error text decides which branch of the loop runs. The registry count is compared only
    // when error is empty.
    struct Case {
        std::string text;
        std::size_t registry = 0;  // entries read
        std::string error;         // empty: read
    } cases[] = {
        {R"({"registry":)" + entry + "}", 1, ""},
        {R"({"registry":[)" + entry + "]}", 1, ""},
        {R"({"registry":[)" + entry + ",null," + entry + "]}", 2, ""},
        {R"({"registry":null})", 0, ""},
        {R"({"registry":[]})", 0, ""},
        {R"({"userSid":null})", 0, ""},
        {R"({"unknown":{"deep":[1,2]},"registry":{"hive":"Machine","path":"P","name":"N","existed":true,"x":1}})", 1,
         ""},
        {R"({"registry":5})", 0, "data did not match any variant of untagged enum OneOrMany"},
        {R"({"registry":[5]})", 0, "data did not match any variant of untagged enum OneOrMany"},
        {R"({"registry":{"hive":"Machine","name":"N","existed":false}})", 0,
         "data did not match any variant of untagged enum OneOrMany"},
        {R"({"registry":null,"registry":null})", 0, "duplicate field `registry`"},
        {R"({"power":{"sub":"S","setting":"T","ac":1.5,"dc":0}})", 0,
         "data did not match any variant of untagged enum OneOrMany"},
        {R"([])", 0, "invalid type: sequence, expected struct Backup"},
    };
    for (const Case& c : cases) {
        auto b = read_backup(c.text);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a backup that was read.
            ASSERT_TRUE(b) << c.text << ": " << b.error().text();
            EXPECT_EQ(b->registry.size(), c.registry) << c.text;
        } else {
            ASSERT_FALSE(b) << c.text;
            EXPECT_EQ(b.error().text(), c.error) << c.text;
        }
    }
    // Text left over after a complete object fails the read.
    EXPECT_FALSE(read_backup("{} x"));
}

// These raw strings keep both backslashes of each pair, so they are already escaped for pasting
// into JSON. The reader turns each pair into the single backslash of the real path.
const std::string au = R"(SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU)";
const std::string explorer = R"(Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer)";
const std::string desktop = R"(Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop)";

// Builds the JSON by plain concatenation. The registry and power arguments go in as they are and
// must be valid JSON themselves, and the SID is quoted without escaping. Without a SID the field
// is written as null, not left out.
std::string backup_of(std::optional<std::string> user_sid, const std::string& registry,
                      const std::string& power = "null") {
    return R"({"userSid":)" + (user_sid ? "\"" + *user_sid + "\"" : std::string("null")) + R"(,"registry":)" +
           registry + R"(,"power":)" + power + "}";
}

// A backup of the kiosk account: one machine value that did not exist, one kiosk-account value,
// ScreenSaveActive recorded as a number, a place the agent does not set, a kind it does not
// know, and the screen time-out with indexes past 32 bits and below 0.
std::string full_backup(std::optional<std::string> user_sid = sid) {
    // Five registry entries and one power entry. For the kiosk account three of the six are taken:
    // NoAutoUpdate, NoWinKeys and the power pair. For another account NoWinKeys drops out too,
    // which leaves two. The tests below rely on these counts, so a new entry here changes them.
    return backup_of(
        user_sid,
        "["
        R"({"hive":"Machine","path":")" +
            au + R"(","name":"NoAutoUpdate","existed":false},)" + R"({"hive":"User","path":")" + explorer +
            R"(","name":"NoWinKeys","existed":true,"kind":"DWord","value":0},)" + R"({"hive":"User","path":")" +
            desktop + R"(","name":"ScreenSaveActive","existed":true,"kind":"DWord","value":1},)" +
            R"({"hive":"Machine","path":"SOFTWARE\\Other","name":"X","existed":true,"kind":"DWord","value":1},)" +
            R"({"hive":"Machine","path":")" + au +
            R"(","name":"NoAutoRebootWithLoggedOnUsers","existed":true,"kind":"Foo","value":1})" + "]",
        R"({"sub":"SUB_VIDEO","setting":"VIDEOIDLE","ac":4294967296,"dc":-5})");
}

TEST(LegacyImport, TakesTheAgentsPlacesOfTheKioskAccountWithTheirWarnings) {
    // The number of leading marks must make no difference. Each round needs its own State, because
    // a second import into the same one takes nothing.
    for (int marks : {0, 1, 3}) {
        SCOPED_TRACE(marks);
        std::string bytes;
        for (int i = 0; i < marks; ++i) bytes += bom;
        bytes += full_backup();
        State state;
        hv::testing::LogCapture logs;
        auto r = import_legacy_backup(state, bytes, sid);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->imported, 3u);
        EXPECT_TRUE(r->same_account);
        EXPECT_EQ(state.user_sid, sid);
        // Registry entries come first, in backup order, then the power pair. An original of
        // nullopt records that the value did not exist. The mains index 4294967296 comes out as 0,
        // and so does the battery index -5, which is not wrapped to 4294967291 as a DWord would
        // be.
        EXPECT_EQ(state.originals, (std::vector<Original>{{no_auto_update, std::nullopt},
                                                          {no_win_keys, DwordValue{0}},
                                                          {PowerTarget{"SUB_VIDEO", "VIDEOIDLE"}, PowerValue{0, 0}}}));
        const std::string wrong = "예전 잠그기의 값이 에이전트가 거는 자리나 종류가 아니라 가져오지 않는다";
        auto warns = logs.matching(wrong);
        // One message covers two causes: ScreenSaveActive is a known place holding the wrong kind,
        // and SOFTWARE\Other is not a place the agent sets. The warnings follow the order of the
        // entries.
        ASSERT_EQ(warns.size(), 2u);
        EXPECT_NE(warns[0].find("ScreenSaveActive"), std::string::npos) << warns[0];
        EXPECT_NE(warns[1].find("Other"), std::string::npos) << warns[1];
        // The place is known here but the kind "Foo" is not, and that has a message of its own.
        auto unknown = logs.matching("예전 값의 종류를 몰라 가져오지 않는다");
        ASSERT_EQ(unknown.size(), 1u);
        EXPECT_NE(unknown[0].find("name=NoAutoRebootWithLoggedOnUsers"), std::string::npos) << unknown[0];
        EXPECT_EQ(logs.count("예전 잠그기는 다른 계정에 걸었다"), 0u);

        // Once more: everything is recorded already, so nothing is taken and nothing more said.
        auto again = import_legacy_backup(state, bytes, sid);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->imported, 0u);
        EXPECT_EQ(state.originals.size(), 3u);
    }
}

TEST(LegacyImport, AnotherAccountsBackupGivesMachineValuesOnly) {
    // A backup with a different SID and one with no SID are treated alike: neither counts as the
    // kiosk account's.
    for (std::optional<std::string> legacy :
         {std::optional<std::string>("S-1-5-21-9-9-9-1002"), std::optional<std::string>()}) {
        State state;
        hv::testing::LogCapture logs;
        auto r = import_legacy_backup(state, full_backup(legacy), sid);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->same_account);
        // NoAutoUpdate and the power pair apply to the whole PC, so they are still taken.
        // NoWinKeys sits in the other account's hive and is left out.
        EXPECT_EQ(r->imported, 2u);
        // Only a backup of the same account writes the SID into the state.
        EXPECT_EQ(state.user_sid, std::nullopt);
        auto warns = logs.matching("예전 잠그기는 다른 계정에 걸었다. PC 전체에 건 원래 값만 가져온다");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_NE(warns[0].find("config=" + sid), std::string::npos) << warns[0];
        if (legacy) {
            EXPECT_NE(warns[0].find("legacy=" + *legacy), std::string::npos) << warns[0];
        } else {
            // A missing SID is logged as an empty quoted string, so the field is present in both
            // cases.
            EXPECT_NE(warns[0].find("legacy=\"\""), std::string::npos) << warns[0];
        }
    }
}

TEST(LegacyImport, FailuresNameTheirCause) {
    // All three calls share this state. The single original found at the end therefore also shows
    // that the first two failures added nothing.
    State state;
    // The byte 0xFF cannot occur in UTF-8, and the error names the encoding, not the JSON.
    auto not_utf8 = import_legacy_backup(state, "{\"userSid\":\"\xff\"}", sid);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().text(), "UTF-8 이 아니다");
    auto unreadable = import_legacy_backup(state, "{\"registry\":5}", sid);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), "해석하지 못했다: data did not match any variant of untagged enum OneOrMany");
    // The entries before the bad hive stay in memory.
    auto hive = import_legacy_backup(state,
                                     backup_of(sid,
                                               "["
                                               R"({"hive":"Machine","path":")" +
                                                   au + R"(","name":"NoAutoUpdate","existed":false},)" +
                                                   R"({"hive":"Machine ","path":"P","name":"N","existed":false}])"),
                                     sid);
    ASSERT_FALSE(hive);
    // Hive names are compared exactly. The trailing space is not trimmed, and it shows in the
    // error.
    EXPECT_EQ(hive.error().text(), "모르는 자리: Machine ");
    EXPECT_EQ(state.originals, (std::vector<Original>{{no_auto_update, std::nullopt}}));
}

TEST(LegacyImport, TheFileIsMovedOnlyAfterACompleteImportOfTheKioskAccountsBackup) {
    // Saving and moving are separate outcomes. The same account gives both. Another account's
    // values are saved, but its backup stays where it is. A failed import does neither.
    struct Case {
        std::string name;
        std::string backup;
        bool moved;
        bool saved;
        std::string logged;
    } cases[] = {
        {"the same account", full_backup(), true, true,
         "INFO hv_agent::settings: 예전 잠그기의 원래 값을 가져왔다 imported=3"},
        {"another account", full_backup("S-1-5-21-9-9-9-1002"), false, true,
         "예전 잠그기의 원래 값을 가져왔다 imported=2"},
        {"a hive it does not know", backup_of(sid, R"({"hive":"Machine ","path":"P","name":"N","existed":false})"),
         false, false, "ERROR hv_agent::settings: 예전 잠그기의 원래 값을 읽지 못했다 error=\"모르는 자리: Machine \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new PC each round keeps the files of one case from being found by the next.
        AdminPc pc;
        put_file(pc.agent / legacy_backup_name, c.backup);
        State state;
        hv::testing::LogCapture logs;
        import_legacy_lockdown(pc.agent, state, sid);
        EXPECT_TRUE(logs.contains(c.logged)) << ::testing::PrintToString(logs.lines());
        // Exactly one of the two names may exist afterwards, so a copy left behind under the old
        // name would fail here.
        EXPECT_EQ(fs::exists(pc.agent / legacy_imported_name), c.moved);
        EXPECT_EQ(fs::exists(pc.agent / legacy_backup_name), !c.moved);
        EXPECT_EQ(fs::exists(pc.agent / "settings.json"), c.saved);
        if (c.saved) {
            // Reading the file back shows that what reached the disk matches the originals in
            // memory.
            auto saved = load_settings_state(pc.agent);
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->originals, state.originals);
        }
    }

    AdminPc pc;
    put_file(pc.agent / legacy_backup_name, full_backup());
    // The content is the same backup that imports three values above. Only the permissions differ,
    // now open to everyone, and they alone make the import refuse it, leaving the state empty and
    // the file in place.
    fs::permissions(pc.agent / legacy_backup_name, fs::perms::all);
    State state;
    hv::testing::LogCapture logs;
    import_legacy_lockdown(pc.agent, state, sid);
    auto errors = logs.matching("예전 잠그기의 기록을 믿을 수 없어 가져오지 않는다");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("why="), std::string::npos);
    EXPECT_NE(errors[0].find("from=" + (pc.agent / legacy_backup_name).string()), std::string::npos) << errors[0];
    EXPECT_TRUE(state.originals.empty());
    EXPECT_TRUE(fs::exists(pc.agent / legacy_backup_name));
}

TEST(LegacyImport, RestoreTakesTheBackupOverButADryRunLeavesIt) {
    AdminPc pc;
    put_file(pc.agent / legacy_backup_name,
             backup_of(sid, R"({"hive":"Machine","path":")" + au + R"(","name":"NoAutoUpdate","existed":false})"));
    auto m = pc.machine();
    // Puts the policy in place as the lockdown would have. The backup says the value did not exist
    // before, so restoring it means deleting it.
    ASSERT_TRUE(m.write(no_auto_update, DwordValue{1}));

    std::ostringstream dry;
    // A failed result becomes -1 here, so it cannot be mistaken for exit code 0.
    ASSERT_EQ(run_restore(pc.root, {.dry_run = true}, dry, pc.seams()).value_or(-1), 0);
    // A dry run does not look into the backup, so it reports nothing to restore although the file
    // is there.
    EXPECT_EQ(dry.str(), "되돌릴 것이 없습니다.\n미리보기입니다. 아무것도 되돌리지 않았습니다.\n");
    EXPECT_TRUE(fs::exists(pc.agent / legacy_backup_name));

    std::ostringstream real;
    // The real run imports the backup first and then restores from it, which is why the deletion
    // is listed now and was not before.
    ASSERT_EQ(run_restore(pc.root, {}, real, pc.seams()).value_or(-1), 0);
    EXPECT_EQ(real.str(),
              "  HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU\\NoAutoUpdate -> (지움)\n"
              "되돌렸습니다. PC 를 다시 시작하면 모두 적용됩니다.\n");
    EXPECT_EQ(pc.value(no_auto_update), std::nullopt);
    EXPECT_TRUE(fs::exists(pc.agent / legacy_imported_name));
    // Once everything is restored no settings file remains, although the import test above shows
    // that an import saves one.
    EXPECT_FALSE(fs::exists(pc.agent / "settings.json"));
}

}  // namespace
}  // namespace hv::agent::admin_test
