// Whether only the system, the administrators and the own account could change the agent
// folder: every rule over a view held in memory, then the same checks on real folders.
#include "hv/slots/folders.hpp"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "hv/platform/fake_security.hpp"
#include "support.hpp"

namespace hv::slots {
namespace {

namespace fs = std::filesystem;
using platform::AccessEntry;
using platform::FakeSecurityView;
using platform::PathKind;
using platform::Security;

// The case table below treats the bits of 0x500D0156 as those that can change something. modify
// shares 0x10116 with them and so fails for an untrusted account; read_execute shares none, which
// is why hardened() can grant it to the built-in users.
constexpr std::uint32_t full = 0x1F01FF;
constexpr std::uint32_t modify = 0x1301BF;
constexpr std::uint32_t read_execute = 0x1200A9;
constexpr std::uint8_t inherited = platform::object_inherit | platform::container_inherit;

const Sid own = Sid::of("S-1-5-80-1111-2222");
const Sid user = Sid::of("S-1-5-21-1-2-3-1001");

AccessEntry allow(const Sid& sid, std::uint32_t mask, std::uint8_t flags = inherited) {
    return {.type = platform::access_allowed, .flags = flags, .mask = mask, .sid = sid};
}

// The hardened list: full access for the system, the administrators and the own account,
// read and execute for the built-in users.
Security hardened(const Sid& owner = platform::administrators) {
    // The list is optional in a Security: having none at all is judged as open to everyone, while
    // an empty list grants nobody anything and passes.
    return {
        .owner = owner,
        .access = std::vector<AccessEntry>{allow(platform::local_system, full), allow(platform::administrators, full),
                                           allow(own, full), allow(platform::builtin_users, read_execute)}};
}

const fs::path root = "/srv/data/kiosk";
const fs::path agent = "/srv/data/kiosk/agent";
const fs::path slot_file = "/srv/data/kiosk/agent/agent-slot.json";
const fs::path releases = "/srv/data/kiosk/agent/releases";
const fs::path program = "/srv/data/kiosk/agent/releases/agent/1.0/files/hv-agent.exe";

// A trusted agent folder with a slot file, logs and one release, under a root whose parent
// also holds a file of someone else (the root's parent is judged by itself only).
FakeSecurityView trusted_tree() {
    FakeSecurityView view;
    view.set_current_account(own);
    auto folder = [&](const fs::path& p) { view.add(p, {.kind = PathKind::folder, .security = hardened()}); };
    auto file = [&](const fs::path& p) { view.add(p, {.kind = PathKind::file, .security = hardened(own)}); };
    folder("/srv");
    folder("/srv/data");
    // An untrusted owner and no list: if this file were visited, every case that expects no
    // problem would fail.
    view.add("/srv/data/other", {.kind = PathKind::file, .security = {.owner = user, .access = std::nullopt}});
    folder(root);
    // Just as bad, but beside the agent folder: of what the root holds, only the agent folder's
    // tree is walked.
    view.add(root / "launcher.log", {.kind = PathKind::file, .security = {.owner = user, .access = std::nullopt}});
    folder(agent);
    file(slot_file);
    folder(agent / "logs");
    file(agent / "logs" / "boot.log");
    folder(releases);
    folder(releases / "agent");
    folder(releases / "agent" / "1.0");
    file(releases / "agent" / "1.0" / "manifest.json");
    folder(releases / "agent" / "1.0" / "files");
    file(program);
    return view;
}

// One row: change is applied to a fresh trusted tree, and problem is the full text the check must
// return, or nothing when the folder still counts as trusted.
struct Case {
    const char* name;
    std::function<void(FakeSecurityView&)> change;
    std::optional<std::string> problem;
};

TEST(FolderTrust, EveryRuleOverTheView) {
    // Returns a reference into the view, so a push_back changes what the check will see. The path
    // must already be in the view with a list, because the optional is dereferenced.
    auto entries = [](FakeSecurityView& v, const fs::path& p) -> std::vector<AccessEntry>& {
        return *v.at(p).security.access;
    };
    // The mask rows fix the write bits from both sides: 0x100 and 0x40000000 each lie within
    // 0x500D0156 and fail alone, while a single entry with all the other bits, 0xAFF2FEA9, passes.
    const Case cases[] = {
        {"a trusted tree", [](FakeSecurityView&) {}, std::nullopt},
        {"a missing agent folder",
         [](FakeSecurityView& v) {
             // A new view drops everything trusted_tree() had set, the current account included,
             // so the account is set again before the folders above the agent folder are added.
             v = FakeSecurityView{};
             v.set_current_account(own);
             v.add("/srv", {});
             v.add("/srv/data", {.security = hardened()});
             v.add(root, {.security = hardened()});
         },
         agent.string() + ": No such file or directory (os error 2)"},
        {"a file owned by an ordinary user", [](FakeSecurityView& v) { v.at(slot_file).security.owner = user; },
         slot_file.string() + " 의 주인이 S-1-5-21-1-2-3-1001 다"},
        {"files owned by the own account, the system and the administrators",
         [](FakeSecurityView& v) {
             v.at(program).security.owner = own;
             v.at(slot_file).security.owner = platform::local_system;
             v.at(agent).security.owner = platform::administrators;
         },
         std::nullopt},
        {"no owner at all", [](FakeSecurityView& v) { v.at(agent / "logs").security.owner.reset(); },
         (agent / "logs").string() + " 의 주인이 (없음) 다"},
        {"an owner the system cannot write as text",
         [](FakeSecurityView& v) { v.at(program).security.owner = Sid::unwritable(); },
         program.string() + " 의 주인이 (알 수 없음) 다"},
        {"modify rights for the built-in users deep below",
         [&](FakeSecurityView& v) { entries(v, program).push_back(allow(platform::builtin_users, modify, 0)); },
         program.string() + " 를 S-1-5-32-545 가 고칠 수 있다"},
        {"each write right on its own counts",
         [&](FakeSecurityView& v) { entries(v, slot_file).push_back(allow(user, 0x100, 0)); },
         slot_file.string() + " 를 S-1-5-21-1-2-3-1001 가 고칠 수 있다"},
        {"generic write counts",
         [&](FakeSecurityView& v) { entries(v, slot_file).push_back(allow(user, 0x40000000, 0)); },
         slot_file.string() + " 를 S-1-5-21-1-2-3-1001 가 고칠 수 있다"},
        {"read, execute, synchronise and other bits do not",
         [&](FakeSecurityView& v) { entries(v, slot_file).push_back(allow(user, ~0x500D0156u, 0)); }, std::nullopt},
        {"a folder mounted below the agent folder", [](FakeSecurityView& v) { v.at(agent / "logs").device = 7; },
         (agent / "logs").string() + " 는 다른 장치를 붙여 둔 자리다(마운트 지점)"},
        {"a file mounted over one in the agent folder", [](FakeSecurityView& v) { v.at(slot_file).device = 7; },
         slot_file.string() + " 는 다른 장치를 붙여 둔 자리다(마운트 지점)"},
        {"the agent folder mounted inside the root", [](FakeSecurityView& v) { v.at(agent).device = 7; },
         agent.string() + " 는 다른 장치를 붙여 둔 자리다(마운트 지점)"},
        {"the root itself on a device of its own",
         [](FakeSecurityView& v) {
             // Devices are compared from the root downwards: what lies above moves to device 9
             // while the root's tree stays where it was, and that passes. trusted_tree() adds no
             // entry for "/", hence the look at kind() before at().
             for (const char* p : {"/", "/srv", "/srv/data"})
                 if (v.kind(p)) v.at(p).device = 9;
         },
         std::nullopt},
        {"a deny entry for anyone passes",
         [&](FakeSecurityView& v) {
             // A deny entry only takes rights away, so even the full mask gives nobody a way to
             // change the file.
             entries(v, slot_file)
                 .push_back({.type = platform::access_denied, .mask = full, .sid = Sid::of("S-1-1-0")});
         },
         std::nullopt},
        {"creator owner with full access passes",
         [&](FakeSecurityView& v) {
             // Creator owner is a placeholder that is replaced by the creating account when an
             // item inherits the entry. The next row has the same flags for an ordinary account
             // and fails, so it is the account and not inherit_only that lets this one pass.
             entries(v, agent).push_back(allow(platform::creator_owner, full, inherited | platform::inherit_only));
         },
         std::nullopt},
        {"an inherit-only write entry for an ordinary account fails like any other",
         [&](FakeSecurityView& v) {
             entries(v, releases).push_back(allow(user, modify, inherited | platform::inherit_only));
         },
         releases.string() + " 를 S-1-5-21-1-2-3-1001 가 고칠 수 있다"},
        {"a writing account the system cannot write as text",
         [&](FakeSecurityView& v) { entries(v, program).push_back(allow(Sid::unwritable(), modify)); },
         program.string() + " 를 (알 수 없음) 가 고칠 수 있다"},
        {"an object allow entry",
         [&](FakeSecurityView& v) {
             // The mask 0x1 is not among the write bits, so the unknown type alone causes the
             // failure: an entry that cannot be interpreted is reported whatever it grants.
             entries(v, agent / "logs" / "boot.log").push_back({.type = 5, .mask = 0x1, .sid = user});
         },
         (agent / "logs" / "boot.log").string() + " 에 이 프로그램이 모르는 권한 항목(종류 5)이 있다"},
        {"an entry that cannot be read",
         [&](FakeSecurityView& v) {
             // Placed ahead of the trusted entries to show that good entries after it do not make
             // up for one that could not be read.
             entries(v, slot_file).insert(entries(v, slot_file).begin(), AccessEntry{.readable = false});
         },
         slot_file.string() + " 의 권한을 읽지 못했다"},
        {"an empty access list passes", [&](FakeSecurityView& v) { entries(v, slot_file).clear(); }, std::nullopt},
        {"a null access list on the root's parent",
         [](FakeSecurityView& v) { v.at("/srv/data").security.access.reset(); },
         "/srv/data 는 누구나 고칠 수 있다(권한 목록이 없다)"},
        {"the root's parent writable by the users",
         [&](FakeSecurityView& v) { entries(v, "/srv/data").push_back(allow(platform::builtin_users, modify)); },
         "/srv/data 를 S-1-5-32-545 가 고칠 수 있다"},
        {"the root owned by an ordinary user", [](FakeSecurityView& v) { v.at(root).security.owner = user; },
         root.string() + " 의 주인이 S-1-5-21-1-2-3-1001 다"},
        {"a link below the agent folder", [](FakeSecurityView& v) { v.at(agent / "logs").kind = PathKind::link; },
         (agent / "logs").string() + " 가 다른 곳으로 이어지는 연결이다"},
        {"a link as a file deep below", [](FakeSecurityView& v) { v.at(program).kind = PathKind::link; },
         program.string() + " 가 다른 곳으로 이어지는 연결이다"},
        {"the agent folder itself a link", [](FakeSecurityView& v) { v.at(agent).kind = PathKind::link; },
         agent.string() + " 가 다른 곳으로 이어지는 연결이다"},
        {"the root a link", [](FakeSecurityView& v) { v.at(root).kind = PathKind::link; },
         root.string() + " 가 다른 곳으로 이어지는 연결이다"},
        {"an ancestor of the root a link", [](FakeSecurityView& v) { v.at("/srv").kind = PathKind::link; },
         "/srv 가 다른 곳으로 이어지는 연결이다"},
        {"an ancestor that cannot be read is passed over",
         [](FakeSecurityView& v) { v.at("/srv").kind_error = EACCES; }, std::nullopt},
        {"an entry whose attributes cannot be read",
         [](FakeSecurityView& v) { v.at(agent / "logs" / "boot.log").kind_error = EACCES; },
         (agent / "logs" / "boot.log").string() + ": Permission denied (os error 13)"},
        {"a folder that cannot be listed", [](FakeSecurityView& v) { v.at(releases).list_error = EACCES; },
         releases.string() + " 를 읽지 못했다: Permission denied (os error 13)"},
        {"owner and list that cannot be read", [](FakeSecurityView& v) { v.at(program).security_error = EIO; },
         program.string() + " 의 권한을 읽지 못했다: Input/output error (os error 5)"},
        {"the own account unknown",
         [](FakeSecurityView& v) { v.set_current_account(std::unexpected(hv::os_error(EACCES))); },
         "이 프로그램의 계정을 알지 못했다: Permission denied (os error 13)"},
        {"the first problem in order wins: ancestors, root's parent, root, then the tree",
         [](FakeSecurityView& v) {
             // Three problems at three depths. The root's parent is judged before the root and the
             // program, so only its text comes back.
             v.at(program).security.owner = user;
             v.at(root).security.owner = user;
             v.at("/srv/data").security.access.reset();
         },
         "/srv/data 는 누구나 고칠 수 있다(권한 목록이 없다)"},
    };
    for (const auto& c : cases) {
        // A new tree for each row keeps one row's change out of the next.
        FakeSecurityView view = trusted_tree();
        c.change(view);
        EXPECT_EQ(check_folder_trust(agent, root, view), c.problem) << c.name;
    }
}

TEST(FolderTrust, ARootWithoutParentIsJudgedByItself) {
    FakeSecurityView view;
    view.set_current_account(own);
    view.add("/", {.security = hardened()});
    view.add("/agent", {.security = hardened()});
    view.add("/agent/agent-slot.json", {.kind = PathKind::file, .security = hardened()});
    // The parent path of "/" is "/" again, so no separate folder above it is left to judge. The
    // owner is then spoiled to show that the root itself is still examined.
    EXPECT_EQ(check_folder_trust("/agent", "/", view), std::nullopt);
    view.at("/").security.owner = user;
    EXPECT_EQ(check_folder_trust("/agent", "/", view), "/ 의 주인이 S-1-5-21-1-2-3-1001 다");
}

TEST(FolderTrust, ASidTheSystemCannotWriteEqualsNoOther) {
    FakeSecurityView view;
    // The current account and the owner of /agent are both unwritable. If two such values compared
    // equal, /agent would count as owned by the own account and pass.
    view.set_current_account(Sid::unwritable());
    const Security system_only{.owner = platform::local_system,
                               .access = std::vector<AccessEntry>{allow(platform::local_system, full)}};
    view.add("/", {.security = system_only});
    view.add("/agent", {.security = {.owner = Sid::unwritable(), .access = system_only.access}});
    EXPECT_EQ(check_folder_trust("/agent", "/", view), "/agent 의 주인이 (알 수 없음) 다");
}

TEST(FolderTrust, SidTexts) {
    // An absent owner and an owner without a text form get different words, so a message tells the
    // two apart.
    EXPECT_EQ(sid_text(std::nullopt), "(없음)");
    EXPECT_EQ(sid_text(Sid::unwritable()), "(알 수 없음)");
    EXPECT_EQ(sid_text(platform::local_system), "S-1-5-18");
}

// ---- the kiosk root ---------------------------------------------------------------------------

TEST(KioskRoot, FromTheEnvironmentUnlessEmpty) {
    struct Case {
        const char* value;  // nullptr: not set
        fs::path root;
    };
    // An empty value counts as not set. Other values are taken as they stand: the last row keeps
    // its blanks and stays relative.
    const Case cases[] = {
        {nullptr, "/var/lib/halvora/kiosk"},
        {"", "/var/lib/halvora/kiosk"},
        {"/opt/kiosk", "/opt/kiosk"},
        {" relative/ ", " relative/ "},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("HV_KIOSK_ROOT", c.value, 1);
        else
            ::unsetenv("HV_KIOSK_ROOT");
        // Streaming a null char pointer is undefined, so the row that is not set prints a text of
        // its own.
        EXPECT_EQ(kiosk_root(), c.root) << (c.value ? c.value : "(not set)");
    }
    ::unsetenv("HV_KIOSK_ROOT");
    EXPECT_EQ(agent_folder("/opt/kiosk"), "/opt/kiosk/agent");
    EXPECT_EQ(agent_releases_folder("/opt/kiosk/agent"), "/opt/kiosk/agent/releases");
}

// ---- real folders ---------------------------------------------------------------------------

class RealFolderTrust : public testing::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        // A fatal failure here keeps the test body from running. As root the tests can chown to
        // other uids, and the files that put() makes belong to uid 0, which the check trusts.
        ASSERT_EQ(::geteuid(), 0u) << "these tests hand files to other accounts";
        ::umask(022);
        top = dir / "kiosk";
        folder = agent_folder(top);
        // Has to come before put(), which would make the folders itself: create_hardened_folder
        // leaves an existing folder's mode alone, so the tests would no longer see the mode it
        // sets.
        ASSERT_TRUE(create_hardened_folder(folder));
        // Under the umask of 022, put() makes files with 0644 and folders with 0755, so only their
        // owner can write.
        put(folder / "agent-slot.json", "{}");
        put(folder / "logs" / "boot.log", "");
        put(agent_releases_folder(folder) / "agent" / "1.0" / "files" / "hv-agent.exe", "");
        exe = agent_releases_folder(folder) / "agent" / "1.0" / "files" / "hv-agent.exe";
    }
    // Called without a view, the check reads the real files and the account of this process.
    std::optional<std::string> check() const { return check_folder_trust(folder, top); }

    fs::path top, folder, exe;
};

TEST_F(RealFolderTrust, ACreatedFolderIsTrusted) {
    struct stat st;
    ASSERT_EQ(::stat(top.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // one of those would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(check(), std::nullopt);
}

TEST_F(RealFolderTrust, ASymlinkBelowTheAgentFolder) {
    fs::create_symlink("/etc/passwd", folder / "logs" / "agent.log");
    EXPECT_EQ(check(), (folder / "logs" / "agent.log").string() + " 가 다른 곳으로 이어지는 연결이다");
}

TEST_F(RealFolderTrust, WritableByEveryone) {
    // 0646 gives write to others but not to the group. Write for others is reported under the SID
    // of the built-in users.
    ASSERT_EQ(::chmod(exe.c_str(), 0646), 0);
    EXPECT_EQ(check(), exe.string() + " 를 S-1-5-32-545 가 고칠 수 있다");
}

TEST_F(RealFolderTrust, AFileOfAnotherAccount) {
    // The uid shows up as the last part of S-1-22-1-65534. The group stays 0, so the owner is the
    // only thing that changes.
    ASSERT_EQ(::chown((folder / "agent-slot.json").c_str(), 65534, 0), 0);
    EXPECT_EQ(check(), (folder / "agent-slot.json").string() + " 의 주인이 S-1-22-1-65534 다");
}

TEST_F(RealFolderTrust, GroupWriteIsTrustedForTheAdministratorsOnly) {
    // The mode stays 0775 for both checks and only the group changes: gid 0 counts as the
    // administrators and passes, gid 65534 becomes S-1-22-2-65534 and fails.
    ASSERT_EQ(::chmod((folder / "logs").c_str(), 0775), 0);
    EXPECT_EQ(check(), std::nullopt);  // group 0
    ASSERT_EQ(::chown((folder / "logs").c_str(), 0, 65534), 0);
    EXPECT_EQ(check(), (folder / "logs").string() + " 를 S-1-22-2-65534 가 고칠 수 있다");
}

TEST_F(RealFolderTrust, AnAccessListEntryForAnotherAccount) {
    // A named user's effective rights are its entry limited by the mask, so uid 4242 keeps rw-
    // only because m is rw- as well. The group and others have r--, which leaves this entry as the
    // one thing to report.
    acl_t acl = acl_from_text("u::rw-,u:4242:rw-,g::r--,m::rw-,o::r--");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file((folder / "agent-slot.json").c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    EXPECT_EQ(check(), (folder / "agent-slot.json").string() + " 를 S-1-22-1-4242 가 고칠 수 있다");
}

TEST_F(RealFolderTrust, ASymlinkedAncestor) {
    // The link stands beside dir, not inside it, and is the parent of the root passed in. It is
    // therefore removed by hand at the end, which deletes the link and not the folder it leads to.
    fs::create_directory_symlink(dir, dir.string() + "-link");
    const fs::path linked = dir.string() + "-link";
    EXPECT_EQ(check_folder_trust(agent_folder(linked / "kiosk"), linked / "kiosk"),
              linked.string() + " 가 다른 곳으로 이어지는 연결이다");
    fs::remove(linked);
}

TEST_F(RealFolderTrust, ARelativeRootHasTheWorkingFolderAsItsParent) {
    // The working folder belongs to the whole process, so it is kept here and put back for the
    // tests that follow.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    EXPECT_EQ(check_folder_trust("kiosk/agent", "kiosk"), std::nullopt);
    // "kiosk" has an empty parent path, so the working folder is judged in its place. 0707 lets
    // others write to it, and the message names it by its absolute path.
    ASSERT_EQ(::chmod(dir.c_str(), 0707), 0);
    EXPECT_EQ(check_folder_trust("kiosk/agent", "kiosk"), dir.string() + " 를 S-1-5-32-545 가 고칠 수 있다");
    fs::current_path(cwd);
}

TEST_F(RealFolderTrust, AnExistingWeakFolderIsLeftAsItIsAndReported) {
    // chmod ignores the umask, so the folder really gets 0777. Creation then succeeds without
    // tightening it, and it is the trust check that reports the weakness.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_TRUE(create_hardened_folder(folder));
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(check(), folder.string() + " 를 S-1-5-32-545 가 고칠 수 있다");
}

TEST_F(RealFolderTrust, AMissingAgentFolder) {
    // The root stays in place, so the checks on it and its parent pass and the missing agent
    // folder is what gets reported.
    fs::remove_all(folder);
    EXPECT_EQ(check(), folder.string() + ": No such file or directory (os error 2)");
}

TEST_F(RealFolderTrust, HardenedFolderCreationFailsWithTheBareSystemError) {
    // A plain file used as a folder in the path makes creation fail. The error text holds no path,
    // so a caller that wants one in its message has to add it.
    put(dir / "file", "");
    EXPECT_EQ(create_hardened_folder(dir / "file" / "agent").error().text(), "Not a directory (os error 20)");
    ASSERT_TRUE(create_hardened_folder(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
}

}  // namespace
}  // namespace hv::slots
