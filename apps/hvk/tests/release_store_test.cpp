// The release store read for manifests: file lists compared, and whether a kiosk's layer
// already runs the wanted version or one with the same files. Real files in a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hv/hvk/release_store.hpp"
#include "hv/json/codec.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::hvk {
namespace {

namespace fs = std::filesystem;

// The parse result is unwrapped without a check, so a test may pass only text that is a valid
// version.
proto::ReleaseVersion v(const char* text) { return proto::release_version_from_str(text).value(); }

constexpr const char* a_sha = "aa11";
constexpr const char* b_sha = "bb22";

// Path and digest go into the JSON unescaped, so a quote or backslash in either would break the
// manifest. The size is unsigned, which is why the entry with size -1 further down is written by
// hand.
std::string file(const std::string& path, std::uint64_t size, const std::string& sha) {
    return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha + R"("})";
}
// A signed manifest's outer form: the manifest as a text, its signature beside it.
std::string signed_manifest(const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ",") + f;
    // The inner manifest is built as JSON first, then encoded once more, so the outer "manifest"
    // value is a JSON string with escaped quotes and not a nested object. A comma goes only before
    // the second and later entries, so an empty list gives "files":[].
    const std::string inner = R"({"version":"x","created_at":1,"files":[)" + list + "]}";
    return R"({"manifest":)" + json::encode(inner) + R"(,"signature":"00"})";
}

struct Store : ::testing::Test {
    hv::testing::TempDir dir;
    fs::path store = dir.path() / "releases";

    void put(const char* component, const char* version, const std::string& text) {
        // The folders must exist first, because an output stream does not create them. The stream
        // is a temporary, so the manifest is flushed and closed by the end of the statement and
        // can be read right after.
        fs::create_directories(store / component / version);
        std::ofstream(store / component / version / "manifest.json") << text;
    }
    void put_files(const char* component, const char* version, const std::vector<std::string>& files) {
        put(component, version, signed_manifest(files));
    }
};

TEST_F(Store, FileListsCompareWhateverTheirOrderAndDigestCase) {
    // Version 1 is the one that the others are compared with. Version 2 holds the same two files
    // in reverse order with one digest in capitals, and must still count as equal.
    put_files("app", "1", {file("a.exe", 3, a_sha), file("b.dll", 4, b_sha)});
    put_files("app", "2", {file("b.dll", 4, "BB22"), file("a.exe", 3, a_sha)});
    // Each of the next versions differs in one way: 3 has an extra file, 4 another size for a.exe
    // (5, not 3), and 5 another digest for it.
    put_files("app", "3", {file("a.exe", 3, a_sha), file("b.dll", 4, b_sha), file("c", 1, "cc")});
    put_files("app", "4", {file("a.exe", 5, a_sha), file("b.dll", 4, b_sha)});
    put_files("app", "5", {file("a.exe", 3, "ab11"), file("b.dll", 4, b_sha)});
    // These three manifests cannot be read as file lists: in 6 the manifest is an object where a
    // text is expected, in 7 the size is negative, and in 8 the size is absent.
    put("app", "6", R"({"manifest":{"files":[]},"signature":"00"})");
    put("app", "7", signed_manifest({R"({"path":"a.exe","size":-1,"sha256":"aa11"})"}));
    put("app", "8", signed_manifest({R"({"path":"a.exe","sha256":"aa11"})"}));

    EXPECT_TRUE(same_release_files(store, Component::App, v("1"), v("2")));
    // Version 9 was not stored at all, so a missing manifest is covered too: whatever cannot be
    // read counts as different, not as equal.
    for (const char* other : {"3", "4", "5", "6", "7", "8", "9"})
        EXPECT_FALSE(same_release_files(store, Component::App, v("1"), v(other))) << other;
    // Another component's folder is another store.
    EXPECT_FALSE(same_release_files(store, Component::Launcher, v("1"), v("2")));
    // Version 2 was written with b.dll first and the digest BB22, yet it is read back with a.exe
    // first and bb22. The list is put in one form when read, so equal releases give equal lists.
    auto listed = release_files(store, Component::App, v("2"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], (StoredFile{"a.exe", 3, "aa11"}));
    EXPECT_EQ((*listed)[1], (StoredFile{"b.dll", 4, "bb22"}));
    EXPECT_FALSE(release_files(store, Component::App, v("6")));
}

TEST_F(Store, StoredComponentsAreFoldersInTheirOrder) {
    // Media is stored before agent, but the expected list has agent first, so the order does not
    // come from the order of creation.
    put_files("media", "7", {});
    put_files("agent", "7", {});
    fs::create_directories(store / "launcher");
    // The launcher has a folder, but its entry "7" is a plain file. Only a folder with the
    // version's name makes a component count as stored.
    std::ofstream(store / "launcher" / "7") << "a file, not a release";
    EXPECT_EQ(stored_components(store, v("7")), (std::vector<Component>{Component::Agent, Component::Media}));
    EXPECT_TRUE(stored_components(store, v("8")).empty());
}

// `fill` changes a copy of the sample report before it is moved behind a pointer to const, so the
// changes have to be made there and not on the returned view.
proto::DeviceView with_report(const std::function<void(proto::LauncherReport&)>& fill) {
    proto::LauncherReport report = hv::testing::sample_report();
    fill(report);
    proto::DeviceView view{*proto::kiosk_id_new("KSK-7QF2K3M9"), 1, 2, 3, std::nullopt, proto::Channel::Dev, {}, {}};
    view.report = proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(report)), 4};
    return view;
}

TEST_F(Store, TheApplicationCheckReadsTheRunningSlot) {
    put_files("app", "1", {file("a.exe", 3, a_sha)});
    put_files("app", "2", {file("a.exe", 3, a_sha)});
    put_files("app", "3", {file("a.exe", 4, a_sha)});
    auto running = [](proto::AppSlot slot) {
        return with_report([slot](proto::LauncherReport& r) {
            r.patch.emplace();
            r.patch->current = slot;
        });
    };
    const auto on_1 = running(proto::AppSlot(proto::AppSlotRelease{v("1")}));
    // The same version gives Already. Version 2 has another name but the same a.exe, so it gives
    // Unchanged. In version 3 the size is 4 and not 3, so no outcome is returned and the rollout
    // would have to go on.
    EXPECT_EQ(app_release_check(on_1, store, v("1")), RolloutOutcome::Already);
    EXPECT_EQ(app_release_check(on_1, store, v("2")), RolloutOutcome::Unchanged);
    EXPECT_EQ(app_release_check(on_1, store, v("3")), std::nullopt);
    // A version never packed on this PC is never unchanged.
    const auto on_9 = running(proto::AppSlot(proto::AppSlotRelease{v("9")}));
    EXPECT_EQ(app_release_check(on_9, store, v("2")), std::nullopt);
    // A bundled slot names no release, so there is no stored manifest to compare with the wanted
    // one.
    EXPECT_EQ(app_release_check(running(proto::AppSlot(proto::AppSlotBundled{})), store, v("1")), std::nullopt);
    EXPECT_EQ(app_release_check(with_report([](proto::LauncherReport&) {}), store, v("1")), std::nullopt);
}

TEST_F(Store, TheLayerCheckReadsTheAgentsStatus) {
    put_files("launcher", "1", {file("l.exe", 3, a_sha)});
    put_files("launcher", "2", {file("l.exe", 3, a_sha)});
    put_files("agent", "1", {file("g.exe", 3, a_sha)});
    put_files("agent", "2", {file("g.exe", 3, b_sha)});
    // One agent status carries both layers: `release` is the agent's own version and the seat
    // holds the launcher's. Both are 1 here, so the checks below differ only by the layer and the
    // stored files.
    const auto device = with_report([](proto::LauncherReport& r) {
        proto::AgentStatus status;
        status.agent_version = "0.1.0";
        status.release = v("1");
        status.role = proto::AgentRole::Current;
        proto::LauncherSeat seat;
        seat.current = proto::AppSlot(proto::AppSlotRelease{v("1")});
        seat.running = proto::RunningLauncher{proto::AgentRole::Current, seat.current, std::nullopt};
        status.launcher = seat;
        r.agent = proto::AgentReport(std::move(status));
    });
    EXPECT_EQ(layer_release_check(Layer::Launcher, device, store, v("1")), RolloutOutcome::Already);
    // Launcher 1 and 2 share one file list, so going to 2 is Unchanged. Agent 1 and 2 differ in
    // the digest of g.exe, so the same step for the agent gives no outcome.
    EXPECT_EQ(layer_release_check(Layer::Launcher, device, store, v("2")), RolloutOutcome::Unchanged);
    EXPECT_EQ(layer_release_check(Layer::Agent, device, store, v("1")), RolloutOutcome::Already);
    EXPECT_EQ(layer_release_check(Layer::Agent, device, store, v("2")), std::nullopt);
    EXPECT_EQ(layer_release_check(Layer::Agent, with_report([](proto::LauncherReport&) {}), store, v("1")),
              std::nullopt);
}

}  // namespace
}  // namespace hv::hvk
