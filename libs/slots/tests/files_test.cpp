// Writing slot files whole, reading them with their backup and taking the agent's requests,
// on real files; each write step failed through the write seam.
#include "hv/slots/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "hv/json/codec.hpp"
#include "support.hpp"

namespace hv::slots {
namespace {

using testing::v;
namespace fs = std::filesystem;

// The two records differ in current and in previous, so the text of a file shows which save it
// came from.
const Slots release_a{.current = AppSlot(AppSlotRelease{v("A")})};
const Slots release_b{.current = AppSlot(AppSlotRelease{v("B")}), .previous = AppSlot(AppSlotRelease{v("A")})};

// slot() and bak() just build paths under dir. Neither file exists until a test puts or saves it,
// so each test sets out the starting state it needs.
class SlotFiles : public testing::TempFolder {
protected:
    fs::path slot() const { return dir / "agent-slot.json"; }
    fs::path bak() const { return dir / "agent-slot.json.bak"; }
};

TEST_F(SlotFiles, FirstSaveMakesNoBackupTheSecondKeepsTheFirst) {
    const fs::path folder = dir / "kiosk" / "agent";
    ASSERT_TRUE(save_agent_slots(folder, release_a));  // folders on the way are made
    EXPECT_EQ(names(folder), (std::vector<std::string>{"agent-slot.json"}));
    EXPECT_EQ(get(folder / "agent-slot.json"), hv::json::encode_pretty(release_a));
    EXPECT_EQ(get(folder / "agent-slot.json").back(), '}');  // no final line break

    // The second save finds a target in place, so the text it replaces has to turn up as the
    // backup: release_a moves to the .bak name while release_b takes the main one.
    ASSERT_TRUE(save_agent_slots(folder, release_b));
    EXPECT_EQ(names(folder), (std::vector<std::string>{"agent-slot.json", "agent-slot.json.bak"}));
    EXPECT_EQ(get(folder / "agent-slot.json"), hv::json::encode_pretty(release_b));
    EXPECT_EQ(get(folder / "agent-slot.json.bak"), hv::json::encode_pretty(release_a));
    EXPECT_EQ(*load_agent_slots(folder), release_b);
}

TEST_F(SlotFiles, PathsWithoutFolderOrNameAreRefusedBeforeWriting) {
    put(dir / "file", "x");
    struct Case {
        fs::path target;
        std::string text;
    };
    // A bare name has no parent folder. A path ending in a separator has an empty file name, and
    // ".." is no name to write to either. In the last case "file" is a regular file, so making a
    // folder below it fails with ENOTDIR, which is 20.
    const Case cases[] = {
        {"agent-slot.json", "파일 경로에 폴더가 없다"},
        {dir / "sub" / "", "파일 이름이 없다"},
        {dir / "sub" / "..", "파일 이름이 없다"},
        {dir / "file" / "x" / "agent-slot.json",
         (dir / "file" / "x").string() + " 폴더를 만들지 못했다: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto r = write_json_atomic(c.target, release_a);
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error().text(), c.text) << c.target;
    }
    // The folder "sub" is there although both targets inside it were refused: the parent is made
    // before the name is turned down. No partial file may be left in it.
    EXPECT_EQ(names(dir), (std::vector<std::string>{"file", "sub"}));
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

// Every step of a write failed in turn, with an older target and an older backup in place.
TEST_F(SlotFiles, EachFailedStepLeavesTheTargetWhole) {
    // One row per step: which operation fails, how the error reads, and what the two files hold
    // afterwards. partial_named picks the path that stands in for "{}", the partial file for the
    // steps that fill it and the target for the later ones.
    struct Case {
        hv::FileOp op;
        std::string message;  // "{}" is the partial file or the target
        bool partial_named;
        std::string target;  // what agent-slot.json holds afterwards
        std::string backup;
    };
    // Three different texts, so the checks can tell an untouched file from one that was moved or
    // replaced.
    const std::string older = "older", old = "old", fresh = hv::json::encode_pretty(release_b);
    // The rows follow the order of the write. Up to keep, both files are as they were. Once keep
    // has succeeded the backup holds "old", so a failed replace leaves "old" under both names. A
    // failed flush_folder comes after the rename, so the target already has the new text although
    // the write reports an error.
    const Case cases[] = {
        {hv::FileOp::create, "{} 를 쓰지 못했다", true, old, older},
        {hv::FileOp::write, "{} 를 쓰지 못했다", true, old, older},
        {hv::FileOp::flush, "{} 를 쓰지 못했다", true, old, older},
        {hv::FileOp::close, "{} 를 쓰지 못했다", true, old, older},
        {hv::FileOp::keep, "{} 를 남겨 두지 못했다", false, old, older},
        // The old target is still in place beside its backup copy.
        {hv::FileOp::replace, "{} 로 바꾸지 못했다", false, old, old},
        // Renamed, but not known to be on the disk.
        {hv::FileOp::flush_folder, "{} 로 바꾸지 못했다", false, fresh, old},
    };
    for (const auto& c : cases) {
        // New files each time: a backup may be a second name of the last target.
        fs::remove(slot());
        fs::remove(bak());
        put(slot(), old);
        put(bak(), older);
        fs::path partial;
        // The hook runs before each step. Returning 0 lets the step go on, and another value is
        // taken as the errno it failed with; EIO is 5, hence "os error 5" below. The create step
        // is where the partial file's path is first seen, so it is caught there for the message.
        hv::WriteSeam seam{.now_ms = {}, .before = [&](hv::FileOp op, const fs::path& file) {
                               if (op == hv::FileOp::create) partial = file;
                               return op == c.op ? EIO : 0;
                           }};
        auto r = write_json_atomic(slot(), release_b, &seam);
        ASSERT_FALSE(r) << static_cast<int>(c.op);
        const std::string named = (c.partial_named ? partial : slot()).string();
        std::string message = c.message;
        // Two characters, the length of "{}", give way to the path. With keep, for example, the
        // text becomes the path of agent-slot.json followed by the rest of the message.
        message.replace(message.find("{}"), 2, named);
        EXPECT_EQ(r.error().text(), message + ": Input/output error (os error 5)") << static_cast<int>(c.op);
        EXPECT_EQ(get(slot()), c.target) << static_cast<int>(c.op);
        EXPECT_EQ(get(bak()), c.backup) << static_cast<int>(c.op);
        // No partial file is left behind by any failure.
        EXPECT_EQ(names(dir), (std::vector<std::string>{"agent-slot.json", "agent-slot.json.bak"}))
            << static_cast<int>(c.op);
    }
}

TEST_F(SlotFiles, TwoWritesInOneMillisecondUseTwoPartialFiles) {
    std::vector<fs::path> partials;
    // The clock stands still, so the time part of both names is the same and the counter alone has
    // to keep them apart.
    hv::WriteSeam seam{.now_ms = [] { return std::int64_t{1767225600123}; },
                       .before =
                           [&](hv::FileOp op, const fs::path& file) {
                               if (op == hv::FileOp::create) partials.push_back(file);
                               return 0;
                           }};
    ASSERT_TRUE(write_json_atomic(slot(), release_a, &seam));
    ASSERT_TRUE(write_json_atomic(slot(), release_b, &seam));
    ASSERT_EQ(partials.size(), 2u);
    EXPECT_NE(partials[0], partials[1]);
    // <name>.<pid>-<counter>-<ms>.partial, the counter one up.
    auto counter_of = [](const fs::path& p) -> long long {
        // Cuts the counter out from between the fixed head and tail, giving -1 for a name of
        // another shape. For "agent-slot.json.<pid>-4-1767225600123.partial" the digits left are
        // "4".
        const std::string name = p.filename();
        const std::string head = "agent-slot.json." + std::to_string(::getpid()) + "-";
        const std::string tail = "-1767225600123.partial";
        if (!name.starts_with(head) || !name.ends_with(tail)) return -1;
        const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::stoll(digits);
    };
    // Checked first because -1 stands for a bad name: a first name that failed to parse, followed
    // by counter 0, would pass the one-up check below.
    ASSERT_GE(counter_of(partials[0]), 0) << partials[0];
    EXPECT_EQ(counter_of(partials[1]), counter_of(partials[0]) + 1) << partials[1];
    // The partial file sits beside its target because a rename cannot cross file systems.
    EXPECT_EQ(partials[0].parent_path(), dir);
}

TEST_F(SlotFiles, APartialFileOfTheSameNameIsNeverShared) {
    fs::path last;
    hv::WriteSeam seam{.now_ms = [] { return std::int64_t{7}; },
                       .before =
                           [&](hv::FileOp op, const fs::path& file) {
                               if (op == hv::FileOp::create) last = file;
                               return 0;
                           }};
    // This write is here to learn the name in use: the process id and counter in it are needed to
    // foretell the next one.
    ASSERT_TRUE(write_json_atomic(slot(), release_a, &seam));
    // The name the next write of this process will take, already held by another writer.
    const std::string first = last.filename();
    // Takes the name apart from its end. From "agent-slot.json.<pid>-4-7.partial" the cut leaves
    // "agent-slot.json.<pid>-4", the last dash stands before the 4, and the name built for the
    // next write is "agent-slot.json.<pid>-5-7.partial".
    const std::string head = first.substr(0, first.size() - std::string("-7.partial").size());
    const auto dash = head.rfind('-');
    const auto n = std::stoull(head.substr(dash + 1));
    const fs::path next = dir / (head.substr(0, dash + 1) + std::to_string(n + 1) + "-7.partial");
    put(next, "someone else's");
    // Creating the partial file must fail if the name exists, with EEXIST, 17, instead of opening
    // and truncating it. Otherwise two writers could fill the same file.
    auto r = write_json_atomic(slot(), release_b, &seam);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), next.string() + " 를 쓰지 못했다: File exists (os error 17)");
    // The clean-up after a failed write must not remove a partial file this write did not create.
    EXPECT_EQ(get(next), "someone else's");
    EXPECT_EQ(get(slot()), hv::json::encode_pretty(release_a));
}

// What lies at the two paths before a load, and what the load gives. An empty string would be an
// empty file; nullopt means that the file is not there at all.
struct BackupCase {
    const char* name;
    std::optional<std::string> main;  // none: no file
    std::optional<std::string> backup;
    std::string expected;  // the slots written compactly, or the error
};

TEST_F(SlotFiles, LoadFallsBackToTheBackup) {
    const std::string good = hv::json::encode_pretty(release_b);
    const std::string b = hv::json::encode(release_b), defaults = hv::json::encode(Slots{});
    const std::string main_path = slot().string();
    // A good main file wins over the backup, and a good backup stands in for a main file that is
    // missing or does not parse. With no good backup the two part ways: a missing main file gives
    // the defaults even beside a broken backup, but a broken one gives its own error. Column 11 is
    // the length of {"current": where the text ends.
    const BackupCase cases[] = {
        {"no file and no backup", std::nullopt, std::nullopt, defaults},
        {"an empty object", "{}", std::nullopt, defaults},
        {"a good file", hv::json::encode_pretty(release_a), good, hv::json::encode(release_a)},
        {"broken JSON and a good backup", "{\"current\":", good, b},
        {"current null and a good backup", R"({"current":null})", good, b},
        {"a bad version and a good backup", R"({"current":{"kind":"release","version":"../x"}})", good, b},
        {"broken and broken", "{\"current\":", "{",
         main_path + " 를 해석하지 못했다: EOF while parsing a value at line 1 column 11"},
        {"missing and broken", std::nullopt, "{", defaults},
        {"missing and a good backup", std::nullopt, good, b},
    };
    for (const auto& c : cases) {
        // Both files go first, since a row with nullopt relies on the path being empty and the row
        // before may have filled it.
        fs::remove(slot());
        fs::remove(bak());
        if (c.main) put(slot(), *c.main);
        if (c.backup) put(bak(), *c.backup);
        auto r = load_slots_with_backup(slot());
        // Success and failure are folded into one string, so a row expecting slots also fails with
        // the error's text in view.
        EXPECT_EQ(r ? hv::json::encode(*r) : r.error().text(), c.expected) << c.name;
    }
}

TEST_F(SlotFiles, AnUnreadableFileIsNotAMissingOne) {
    // A folder at the path makes reading fail without depending on permissions, which would not
    // stop a test run as root.
    fs::create_directory(slot());  // opens, but cannot be read
    put(bak(), "{");
    auto r = load_slots_with_backup(slot());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), slot().string() + " 를 읽지 못했다: 파일이 아니라 폴더다");
    put(bak(), hv::json::encode_pretty(release_b));
    // Once the backup parses, it covers for an unreadable main file just as it does for a broken
    // one.
    EXPECT_EQ(*load_slots_with_backup(slot()), release_b);
    // The star opens the result and what is inside is an optional: a missing file is a successful
    // read of nothing, not an error.
    EXPECT_EQ(*read_slots_file(dir / "none.json"), std::nullopt);
}

// ---- requests -------------------------------------------------------------------------------

TEST_F(SlotFiles, TakingARequest) {
    // Two layers again: the result says whether taking worked, the optional whether there was a
    // request. An empty folder is the normal case and must stay empty.
    EXPECT_EQ(*take_try_request(dir), std::nullopt);
    EXPECT_EQ(*take_confirm_request(dir), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir));

    ASSERT_TRUE(write_json_atomic(dir / "agent-try.json", TryRequest{v("B"), true}));
    // Starts as true so that the check below proves the call wrote false, rather than leaving the
    // flag alone.
    bool again = true;
    EXPECT_EQ(*take_try_request(dir, &again), (TryRequest{v("B"), true}));
    EXPECT_FALSE(again);
    // Taking a request does not end it. This call does, and it leaves nothing behind that a later
    // take could find.
    finish_requests(dir);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(*take_try_request(dir), std::nullopt);

    ASSERT_TRUE(write_json_atomic(dir / "agent-confirm.json", ConfirmRequest{v("B")}));
    EXPECT_EQ(*take_confirm_request(dir), ConfirmRequest{v("B")});
    finish_requests(dir);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SlotFiles, ARequestTakenBeforeAStopIsTakenAgainUntilItIsFinished) {
    ASSERT_TRUE(write_json_atomic(dir / "agent-try.json", TryRequest{v("B"), false}));
    EXPECT_EQ(*take_try_request(dir), (TryRequest{v("B"), false}));
    // Stopped here: nothing recorded what became of it.
    bool again = false;
    // The first take moved the request aside instead of deleting it, so it can be read again. The
    // flag tells the caller that this one was handed out before and may have been partly acted on.
    EXPECT_EQ(*take_try_request(dir, &again), (TryRequest{v("B"), false}));
    EXPECT_TRUE(again);
    finish_requests(dir);
    // The flag is still true from the take before, so this also shows that finding nothing sets it
    // back to false.
    EXPECT_EQ(*take_try_request(dir, &again), std::nullopt);
    EXPECT_FALSE(again);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SlotFiles, PartialFilesLeftByAStopAreRemovedAndNothingElse) {
    // The suffix decides: a partial name with process id, counter and time goes, and so does one
    // without them. The slot file has another suffix, and the folder stays because it is not a
    // file, although its name matches.
    put(dir / "agent-slot.json.123-0-1700000000000.partial", "{");
    put(dir / "app-slot.json.partial", "{");
    put(dir / "agent-slot.json", "{}");
    fs::create_directories(dir / "folder.partial");
    remove_partial_files(dir);
    EXPECT_FALSE(fs::exists(dir / "agent-slot.json.123-0-1700000000000.partial"));
    EXPECT_FALSE(fs::exists(dir / "app-slot.json.partial"));
    EXPECT_TRUE(fs::exists(dir / "agent-slot.json"));
    EXPECT_TRUE(fs::exists(dir / "folder.partial"));
}

TEST_F(SlotFiles, ABrokenRequestIsReportedAndGone) {
    put(dir / "agent-try.json", "{\"version\":");
    auto r = take_try_request(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              (dir / "agent-try.json").string() + " 를 해석하지 못했다: EOF while parsing a value at line 1 column 11");
    // A request that does not parse is gone without finish_requests. If it stayed, each later take
    // would report the same error again.
    EXPECT_TRUE(fs::is_empty(dir));

    put(dir / "agent-confirm.json", R"({"version":"no way"})");
    auto c = take_confirm_request(dir);
    ASSERT_FALSE(c);
    // Compares just the outermost message; the causes below it in the chain are left out here.
    EXPECT_EQ(c.error().chain().front(), (dir / "agent-confirm.json").string() + " 를 해석하지 못했다");
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SlotFiles, AStaleTakenFileIsReplacedByTheNextTake) {
    put(dir / "agent-try.json.taken", R"({"version":"OLD"})");
    put(dir / "agent-try.json", R"({"version":"NEW"})");
    // With both files there the new request wins over the one taken earlier, and OLD is not handed
    // out first. retry is absent from the text and reads as false.
    EXPECT_EQ(*take_try_request(dir), (TryRequest{v("NEW"), false}));
    finish_requests(dir);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SlotFiles, ARequestThatCannotBeMovedStaysForTheNextTake) {
    // A folder at the .taken name blocks the move, since a file cannot be renamed over a folder:
    // EISDIR, 21.
    fs::create_directories(dir / "agent-try.json.taken" / "in-the-way");
    put(dir / "agent-try.json", R"({"version":"B"})");
    auto r = take_try_request(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              (dir / "agent-try.json").string() + " 를 가져오지 못했다: Is a directory (os error 21)");
    // The move comes before the reading, so when it fails the request is still whole under its own
    // name and can be taken once the way is clear.
    EXPECT_EQ(get(dir / "agent-try.json"), R"({"version":"B"})");
    fs::remove_all(dir / "agent-try.json.taken");
    EXPECT_EQ(*take_try_request(dir), (TryRequest{v("B"), false}));
}

// A second process renames requests in, each once the last is gone, while this one takes
// them: every request is read, once, in order.
TEST_F(SlotFiles, RequestsRenamedInWhileTakingAreNeitherLostNorReadTwice) {
    constexpr int count = 300;
    const fs::path request = dir / "agent-try.json";
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child leaves through _exit on both paths. Returning would run the rest of the test in a
    // second process, with the fixture's clean-up working on the same folder.
    if (writer == 0) {
        for (int i = 0; i < count; ++i) {
            while (::access(request.c_str(), F_OK) == 0) ::usleep(50);
            if (!write_json_atomic(request, TryRequest{v(("v" + std::to_string(i)).c_str()), false})) ::_exit(2);
        }
        ::_exit(0);
    }
    std::vector<std::string> seen;
    bool writer_done = false;
    int status = 0;
    for (;;) {
        auto taken = take_try_request(dir);
        ASSERT_TRUE(taken) << taken.error().text();
        if (*taken) {
            seen.push_back((*taken)->version.str());
            // The writer waits just for agent-try.json to go, so the next request may already be
            // in place when this runs. Finishing must clear the taken one and leave that one
            // alone.
            finish_requests(dir);
            continue;
        }
        if (writer_done) break;
        // The writer's end is only known after a take that found nothing; one more take then
        // finds whatever it wrote last.
        writer_done = ::waitpid(writer, &status, WNOHANG) == writer;
        if (!writer_done) ::usleep(50);
    }
    // Exit code 2 from the child means that one of its writes failed, which would otherwise look
    // like a lost request.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) expected.push_back("v" + std::to_string(i));
    // One comparison covers loss, repeats and order: v0 to v299, each in its place.
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(fs::exists(dir / "agent-try.json.taken"));
    EXPECT_FALSE(fs::exists(dir / "agent-try.json.bak"));  // no request was ever overwritten
}

}  // namespace
}  // namespace hv::slots
