// The Linux security view over real files: owners, modes and POSIX access lists as entries.
// The tests run as root, so they can hand files to other accounts.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "hv/platform/security.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hv::platform::AccessEntry;
using hv::platform::Sid;
namespace rights = hv::platform::rights;

constexpr std::uint32_t read_execute = 0x1200A9;
// Tests ask whether any of these bits is set, so a single one is enough to count as writing.
constexpr std::uint32_t write_bits =
    rights::write_data | rights::append_data | rights::write_ea | rights::write_attributes;

// Gives each test a temporary folder of its own and helpers to make files, set access lists on
// them and look up entries in what the view reports.
class SecurityViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only root may give files away with chown. A fatal failure here also keeps the test's
        // body from running.
        ASSERT_EQ(::geteuid(), 0u) << "these tests hand files to other accounts";
        ::umask(022);
    }

    // The mode is set by chmod after the file is made, so the umask has no say in it: 0664 stays
    // 0664 and is not cut to 0644.
    fs::path file(const std::string& name, mode_t mode = 0644) {
        fs::path p = dir / name;
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), mode);
        return p;
    }
    // The assertions end only this helper, not the test that called it; the test goes on with the
    // failure recorded.
    static void set_acl(const fs::path& p, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
        acl_t acl = acl_from_text(text);
        ASSERT_NE(acl, nullptr) << text;
        ASSERT_EQ(acl_set_file(p.c_str(), type, acl), 0) << text;
        acl_free(acl);
    }
    // A failed query records a failure and gives an empty list. A view without an access list
    // gives an empty list too but records nothing, so callers must check that the entry they want
    // is there.
    static std::vector<AccessEntry> entries(const fs::path& p) {
        auto sec = hv::platform::system_security().security(p);
        EXPECT_TRUE(sec) << (sec ? "" : sec.error().text());
        return sec && sec->access ? *sec->access : std::vector<AccessEntry>{};
    }
    // The flags must match exactly, so the default of 0 finds only entries without inheritance
    // flags. The pointer leads into the given list, which must outlive it; callers therefore keep
    // the list in a variable.
    static const AccessEntry* entry_for(const std::vector<AccessEntry>& list, const Sid& sid, std::uint8_t flags = 0) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const AccessEntry& e) { return e.sid == sid && e.flags == flags; });
        return it == list.end() ? nullptr : &*it;
    }

    ::hv::testing::TempDir temp_;
    // Declared after temp_, because members are initialised in order and this one reads its path.
    const fs::path dir = temp_.path();
};

TEST_F(SecurityViewTest, ModeBitsBecomeOwnerGroupAndUsersEntries) {
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        Sid owner;
        Sid group;
        bool group_writes;
        bool users_write;
    };
    // User 0 is seen as the local system and group 0 as the administrators; other numbers go at
    // the end of S-1-22-1- for a user and S-1-22-2- for a group, as with 65534.
    const Case cases[] = {
        {0644, 0, 0, hv::platform::local_system, hv::platform::administrators, false, false},
        {0664, 0, 0, hv::platform::local_system, hv::platform::administrators, true, false},
        {0646, 0, 0, hv::platform::local_system, hv::platform::administrators, false, true},
        {0664, 65534, 65534, Sid::of("S-1-22-1-65534"), Sid::of("S-1-22-2-65534"), true, false},
    };
    for (const auto& c : cases) {
        auto p = file("f", c.mode);
        ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
        auto sec = hv::platform::system_security().security(p);
        ASSERT_TRUE(sec);
        EXPECT_EQ(sec->owner, c.owner);
        ASSERT_TRUE(sec->access);
        const auto* owner = entry_for(*sec->access, c.owner);
        const auto* group = entry_for(*sec->access, c.group);
        const auto* users = entry_for(*sec->access, hv::platform::builtin_users);
        ASSERT_TRUE(owner && group && users) << std::oct << c.mode;
        EXPECT_EQ(owner->type, hv::platform::access_allowed);
        // An owner can change the mode of a file whatever that mode is, so the entry must carry
        // write_dac.
        EXPECT_NE(owner->mask & rights::write_dac, 0u);
        EXPECT_EQ((group->mask & write_bits) != 0, c.group_writes) << std::oct << c.mode;
        EXPECT_EQ((users->mask & write_bits) != 0, c.users_write) << std::oct << c.mode;
        EXPECT_EQ(users->mask & ~write_bits, 0x120089u);  // read, by every mode here
        // Removed so that the next case starts with a new file of root's, not one already handed
        // to another account.
        fs::remove(p);
    }
}

TEST_F(SecurityViewTest, WritableFolderLetsOthersDeleteItsEntries) {
    fs::path sub = dir / "sub";
    // The umask of 022 cuts 0757 down to 0755 here, so the chmod that follows is what gives others
    // their write bit.
    ASSERT_EQ(::mkdir(sub.c_str(), 0757), 0);
    ::chmod(sub.c_str(), 0757);
    const auto list = entries(sub);
    const auto* users = entry_for(list, hv::platform::builtin_users);
    ASSERT_TRUE(users);
    // The whole mask is compared, so one right too many fails as well. Others hold 7 on this
    // folder, and write with search lets them remove entries, hence delete_child.
    EXPECT_EQ(users->mask, read_execute | write_bits | rights::delete_child);
}

TEST_F(SecurityViewTest, NamedAccountsOfTheAccessListCountUnderItsMask) {
    struct Case {
        const char* acl;
        Sid sid;
        bool writes;
    };
    // The mask entry limits named accounts: in the second case u:1234:rw- under m::r-- leaves only
    // r--, so no write bit may show.
    const Case cases[] = {
        {"u::rw-,u:1234:rw-,g::r--,m::rw-,o::r--", Sid::of("S-1-22-1-1234"), true},
        {"u::rw-,u:1234:rw-,g::r--,m::r--,o::r--", Sid::of("S-1-22-1-1234"), false},
        {"u::rw-,g::r--,g:4321:rw-,m::rw-,o::r--", Sid::of("S-1-22-2-4321"), true},
        {"u::rw-,g::r--,g:0:rw-,m::rw-,o::r--", hv::platform::administrators, true},
        {"u::rw-,u:0:rw-,g::r--,m::rw-,o::r--", hv::platform::local_system, true},
    };
    for (const auto& c : cases) {
        auto p = file("f");
        // Owned by another account, so the owner and group entries name no account of the cases.
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        set_acl(p, c.acl);
        const auto list = entries(p);
        const auto* e = entry_for(list, c.sid);
        ASSERT_TRUE(e) << c.acl;
        EXPECT_EQ((e->mask & write_bits) != 0, c.writes) << c.acl;
        fs::remove(p);
    }
}

TEST_F(SecurityViewTest, DefaultListOfAFolderIsInheritOnly) {
    fs::path sub = dir / "sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    // A default list does not govern access to the folder itself; it is copied to what is later
    // created inside.
    set_acl(sub, "u::rwx,u:1234:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT);
    const auto list = entries(sub);
    const std::uint8_t inherited =
        hv::platform::object_inherit | hv::platform::container_inherit | hv::platform::inherit_only;
    const auto* named = entry_for(list, Sid::of("S-1-22-1-1234"), inherited);
    ASSERT_TRUE(named);
    // The named user has rwx in the default list, which on a folder made below includes deleting
    // its entries.
    EXPECT_NE(named->mask & rights::delete_child, 0u);
    // The owner and group of a default list are whoever creates the new entry, so they appear as
    // the creator placeholders and not as the folder's present owner and group.
    EXPECT_TRUE(entry_for(list, hv::platform::creator_owner, inherited));
    EXPECT_TRUE(entry_for(list, hv::platform::creator_group, inherited));
    EXPECT_FALSE(entry_for(list, Sid::of("S-1-22-1-1234")));  // not on the folder itself
}

TEST_F(SecurityViewTest, LinksAreSeenNotFollowed) {
    auto target = file("target");
    fs::create_symlink(target, dir / "link");
    fs::create_directory_symlink(dir, dir / "folder-link");
    const auto& view = hv::platform::system_security();
    EXPECT_EQ(*view.kind(dir / "link"), hv::platform::PathKind::link);
    EXPECT_EQ(*view.kind(dir / "folder-link"), hv::platform::PathKind::link);
    EXPECT_EQ(*view.kind(target), hv::platform::PathKind::file);
    EXPECT_EQ(*view.kind(dir), hv::platform::PathKind::folder);
    EXPECT_EQ(view.kind(dir / "none").error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(view.list(dir / "folder-link").error().text(), "Not a directory (os error 20)");
    // lchown changes the link alone and the target stays root's, so a view that followed the link
    // would report the local system as owner.
    ASSERT_EQ(::lchown((dir / "link").c_str(), 65534, 65534), 0);
    auto sec = view.security(dir / "link");
    ASSERT_TRUE(sec);
    EXPECT_EQ(sec->owner, Sid::of("S-1-22-1-65534"));
}

TEST_F(SecurityViewTest, ListingNamesEveryEntryOnce) {
    file("a");
    file("b");
    fs::create_directory(dir / "c");
    auto listed = hv::platform::system_security().list(dir);
    ASSERT_TRUE(listed);
    // A folder is read in no set order, hence the sort. The exact comparison also shows that the
    // entries "." and ".." are left out.
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<fs::path>{dir / "a", dir / "b", dir / "c"}));
    EXPECT_EQ(hv::platform::system_security().list(dir / "a").error().text(), "Not a directory (os error 20)");
}

TEST_F(SecurityViewTest, RootRunsAsTheLocalSystem) {
    EXPECT_EQ(*hv::platform::system_security().current_account(), hv::platform::local_system);
}

TEST_F(SecurityViewTest, HardenedFolderIsWritableByItsOwnerOnly) {
    fs::path sub = dir / "hardened";
    ASSERT_TRUE(hv::platform::make_hardened_folder(sub));
    struct stat st;
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A folder that already exists is an error and is not taken over, and in the next check a
    // missing parent is not created.
    EXPECT_EQ(hv::platform::make_hardened_folder(sub).error().text(), "File exists (os error 17)");
    EXPECT_EQ(hv::platform::make_hardened_folder(dir / "none" / "x").error().text(),
              "No such file or directory (os error 2)");
}

}  // namespace
