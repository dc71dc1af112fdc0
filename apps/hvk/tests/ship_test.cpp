// release ship against the real server and scripted launchers, with the stand-in packing tool
// beside hvk packing real releases into a temporary store: the prod guard and argument
// refusals, the target set only where needed, kiosks brought through layer by layer, the stop
// at the first kiosk that cannot be, media last, and the report. The runs with waits of
// minutes run in this process on a clock the test moves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hv/hvk/failure.hpp"
#include "hv/hvk/release_store.hpp"
#include "hv/hvk/run.hpp"
#include "hv/hvk/ship.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/launcher.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/temp_dir.hpp"

#include "fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = hv::proto;
using hv::hvk::Component;
using hv::hvk::DeviceResult;
using hv::hvk::LayerResult;
using hv::hvk::Report;
using hv::hvk::RolloutOutcome;
using hv::testing::Env;
using hv::testing::LauncherScript;
using hv::testing::ManualSteadyClock;
using hv::testing::Reaction;
using hv::testing::ScriptedLauncher;
using namespace hv::hvk::test;
using O = RolloutOutcome;

// The three IDs are in ascending order, the order in which reports list the kiosks and runs reach
// them. The rollback test depends on k3 coming after k2.
constexpr const char* k1 = "KSK-2B4C6D8F";
constexpr const char* k2 = "KSK-3H5J7K9M";
constexpr const char* k3 = "KSK-7QF2K3M9";

void write_file(const fs::path& p, const std::string& text) {
    // Makes the parent folders first, so nested paths such as media/music/calm/01.mp3 need no
    // preparation.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The lines of `text` that do not start with a blank: what is left once the waits' own lines go.
std::string unindented(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // `at` is below the size here, so the index is valid. An empty line begins with its
        // newline and is therefore kept, as is a last line without one.
        if (text[at] != ' ') out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

// ---- the pure parts ----

TEST(ShipReport, TextFormWithLayersCountsAndClosingLine) {
    // The two flags after the components say whether the run packed the release and whether it
    // ended well. The second is false here, which brings the closing sentence about the channel's
    // target.
    Report r{proto::Channel::Dev, version("2.0"), {Component::Launcher, Component::App}, true, false, {}};
    // The kiosk's result is drawn from its layers: one unchanged and one applied make it applied.
    // A refused layer passes both its result and its detail up to the kiosk's line.
    r.devices.push_back(hv::hvk::device_result(
        id(k1), "1.0", {{Component::Launcher, O::Unchanged, {}}, {Component::App, O::Applied, {}}}));
    r.devices.push_back(hv::hvk::device_result(
        id(k2), "내장", {{Component::Launcher, O::Refused, "에이전트가 받아들이지 않았습니다: x"}}));
    // Built directly and without layers, for kiosks that no layer was tried on; they print as a
    // single line. Refused and not sent together make the 2 of the last count.
    r.devices.push_back(DeviceResult{id(k3), O::NotSent, "1.0", std::nullopt, {}});
    r.devices.push_back(DeviceResult{id("KSK-4N6P8Q2R"), O::Offline, "-", std::nullopt, {}});
    EXPECT_EQ(hv::hvk::ship_lines(r),
              "\ndev 채널, 버전 2.0\n"
              "  KSK-2B4C6D8F  적용됨  (전: 1.0)\n"
              "    launcher  파일이 같아 그대로\n"
              "    app  적용됨\n"
              "  KSK-3H5J7K9M  받아들이지 않음  (전: 내장)  에이전트가 받아들이지 않았습니다: x\n"
              "    launcher  받아들이지 않음  에이전트가 받아들이지 않았습니다: x\n"
              "  KSK-7QF2K3M9  보내지 않음  (전: 1.0)\n"
              "  KSK-4N6P8Q2R  꺼져 있어 건너뜀  (전: -)\n"
              "적용 1대, 건너뜀 1대, 그 밖 2대\n"
              "앱이 들었으면 채널의 목표 버전은 2.0 으로 남아 있습니다. 바뀌지 않은 기기는 돌던 것을 그대로 씁니다.\n");

    // One component: the device line carries it, and a run that ended well has no closing line.
    Report one{proto::Channel::Prod, version("m1"), {Component::Media}, false, true, {}};
    // A kiosk that already had the version is counted under applied, so the summary says 1
    // although nothing was done to it.
    one.devices.push_back(hv::hvk::device_result(id(k1), "1.0", {{Component::Media, O::Already, {}}}));
    EXPECT_EQ(hv::hvk::ship_lines(one),
              "\nprod 채널, 버전 m1\n  KSK-2B4C6D8F  이미 그 버전  (전: 1.0)\n적용 1대, 건너뜀 0대, 그 밖 0대\n");
}

TEST(ShipReport, ExitCodePrecedence) {
    struct Case {
        std::vector<O> outcomes;
        int code;
    };
    // The worst outcome decides, whatever else succeeded. Unsupported and fetch failures give 6,
    // then a vanished kiosk gives 1 even beside a timeout, then timeouts give 5. With none of
    // these, one kiosk on the new files is enough for 0; only offline or unsent kiosks, or no
    // kiosks at all, give 4.
    const Case cases[] = {
        {{O::Applied, O::FetchTimeout, O::Vanished, O::Unsupported}, 6},
        {{O::FetchFailed}, 6},
        {{O::ApplyTimeout, O::Vanished}, 1},
        {{O::Applied, O::FetchTimeout}, 5},
        {{O::Offline, O::Unchanged, O::NotSent}, 0},
        {{O::Offline, O::NotSent}, 4},
        {{}, 4},
    };
    for (const auto& c : cases) {
        std::vector<DeviceResult> devices;
        for (O o : c.outcomes) devices.push_back(DeviceResult{id(k1), o, "-", std::nullopt, {}});
        EXPECT_EQ(hv::hvk::ship_end(devices).code, c.code) << c.outcomes.size();
    }
    EXPECT_EQ(hv::hvk::ship_end({DeviceResult{id(k1), O::Offline, "-", std::nullopt, {}}}).text,
              "새 버전이 적용된 기기가 없습니다.");
}

TEST(ShipReport, VersionBeforeAndAwaitedKiosks) {
    // "내장" is a recorded value like any other and comes back as it is; "-" is the answer for a
    // kiosk that is not in the list.
    const std::vector<std::pair<proto::KioskId, std::string>> recorded = {{id(k1), "1.0"}, {id(k2), "내장"}};
    EXPECT_EQ(hv::hvk::version_before(recorded, id(k2)), "내장");
    EXPECT_EQ(hv::hvk::version_before(recorded, id(k3)), "-");

    proto::FleetSnapshot snapshot;
    snapshot.devices.push_back(
        proto::DeviceView{id(k1), 0, std::nullopt, 0, std::nullopt, proto::Channel::Dev, std::nullopt, std::nullopt});
    std::vector<std::string> seen;
    // Results follow the order of the IDs asked for, k2 before k1, and not the snapshot's. A kiosk
    // missing from the snapshot is still judged, with a null row, so each judging function has to
    // allow for null.
    auto judged = hv::hvk::judge_awaited_devices(
        {id(k2), id(k1)}, snapshot, "2.0", [&](const hv::client::PatchRow* row, std::string_view v) {
            seen.push_back(row ? row->kiosk_id + "@" + std::string(v) : "none");
            return row != nullptr;
        });
    ASSERT_EQ(judged.size(), 2u);
    EXPECT_EQ(judged[0], std::make_pair(id(k2), false));
    EXPECT_EQ(judged[1], std::make_pair(id(k1), true));
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "KSK-2B4C6D8F@2.0"}));
}

TEST(ShipReport, FromFolderTakesTheProgramsThatAreThere) {
    hv::testing::TempDir dir;
    write_file(dir.path() / "hv-launcher", "l");
    fs::create_directories(dir.path() / "hv-kiosk");  // a folder is not the program
    write_file(dir.path() / "hv-agent.exe", "a");     // nor a file of another platform
    auto found = hv::hvk::from_folder(dir.path());
    // Programs that are missing are left out without an error, so a folder holding one program
    // ships just that layer.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], std::make_pair(Component::Launcher, dir.path() / "hv-launcher"));
}

// ---- runs against the real server ----

// A swap taken on and confirmed at once, media fetched and switched in: a kiosk that comes through.
LauncherScript comes_through(bool follows_media) {
    // Starts on application 1.0 with media m0 already synced, which is where the 1.0 in the
    // reports below comes from. `follows_media` decides whether the kiosk takes the channel's
    // media target by itself or has to be told by a command.
    LauncherScript s;
    s.report.patch = proto::PatchReport{};
    s.report.patch->current = proto::AppSlot(proto::AppSlotRelease{version("1.0")});
    s.report.media = proto::MediaSync{version("m0"), version("m0"), proto::MediaSyncPhase::Synced, 100, 10, 10, 1, 1,
                                      std::nullopt,  follows_media};
    // Two reports in a row: fetching, with m0 still in use and v as the target, then synced with v
    // as both. A run that took the first for the end would finish too early.
    auto media_steps = [](const proto::ReleaseVersion& v) {
        return std::vector<hv::testing::ReportStep>{
            hv::testing::media_state(
                {version("m0"), v, proto::MediaSyncPhase::Fetching, 200, 1, 10, 0, 1, std::nullopt, true}),
            hv::testing::media_state({v, v, proto::MediaSyncPhase::Synced, 200, 10, 10, 1, 1, std::nullopt, true})};
    };
    s.on_media_target = [media_steps](const proto::ReleaseVersion& v, const proto::LauncherReport&) {
        return media_steps(v);
    };
    s.on_command = [media_steps](const proto::DeviceCommand& command, const proto::LauncherReport&) {
        // Answered at once as done, but that reply only says the work has begun; the media result
        // has to be read from the reports that follow.
        if (const auto* sync = std::get_if<proto::DeviceCommandSyncMedia>(&command)) {
            Reaction r;
            r.reply = proto::CommandReplyDone{"미디어를 맞춥니다"};
            r.after = media_steps(sync->version);
            return r;
        }
        Reaction r = hv::testing::takes_swap(command);
        const bool agent = std::holds_alternative<proto::DeviceCommandApplyAgent>(command);
        // Expects a launcher swap whenever it is not an agent swap, and std::get throws on
        // anything else. Releases of the application are scripted through on_apply instead.
        const auto v = agent ? std::get<proto::DeviceCommandApplyAgent>(command).version
                             : std::get<proto::DeviceCommandApplyLauncher>(command).version;
        // The confirmation is a separate report after the swap was taken on, as the new program
        // has to prove itself first. It captures by value because it runs after this function has
        // returned.
        r.after.push_back({[agent, v](proto::LauncherReport& report) {
            hv::testing::swap_confirmed(report, agent, v, 1'750'000'000'000);
        }});
        return r;
    };
    return s;
}

// The tools beside hvk, a store to pack into and a build folder.
struct ToolFolder : ToolsBesideHvk {
    // Both lie in the temporary folder of the base, which is constructed before these members and
    // removes them with it.
    fs::path store = dir.path() / "store";
    fs::path build = dir.path() / "build";

    // Three programs under their Linux names plus a music and a video file, enough for all four
    // layers to be packed. The contents are plain text, as nothing in this folder is started.
    ToolFolder() {
        for (const char* name : {"hv-kiosk", "hv-launcher", "hv-agent"})
            write_file(build / name, std::string("program ") + name);
        write_file(build / "media/music/calm/01.mp3", "tune");
        write_file(build / "media/video/intro.mp4", "film");
    }
    // The tool replaced by a script that writes its arguments and answers `answer`.
    void fake(const std::string& answer) {
        fs::remove(tool);
        // `answer` stands between single quotes in the script, so it must not contain one itself.
        // Whatever hvk asks for, the reply is the same and no release is made.
        std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file().string() << "'\necho '" << answer
                            << "'\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::optional<std::string> args() const {
        std::ifstream in(args_file());
        // No file means the tool never ran, which is different from a run without arguments; the
        // prod guard test relies on telling them apart.
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

class Ship : public OneServer {
protected:
    Ship() : OneServer(true) {
        program = tools.hvk;
        // The default store is the relative folder "releases", so running in the temporary folder
        // keeps a run without --store from writing into the build tree.
        cwd = tools.dir.path();
    }
    Env env() const override {
        Env e = OperatorPc::env();
        e.emplace_back("HV_RELEASE_KEY_FILE", tools.key.string());
        return e;
    }
    std::unique_ptr<ScriptedLauncher> kiosk(const char* kiosk_id, LauncherScript script) {
        return approved(server, kiosk_id, std::move(script), proto::Channel::Dev);
    }
    std::optional<proto::ReleaseVersion> app_target() {
        // Empty both when dev has no application target yet and when the fleet lists no dev
        // channel.
        for (const auto& c : fleet().channels)
            if (c.channel == proto::Channel::Dev) return c.target.app;
        return std::nullopt;
    }
    void pack(const std::vector<std::string>& parts) {
        std::vector<std::string> args = {"pack", "--json", "--store", tools.store.string()};
        args.insert(args.end(), parts.begin(), parts.end());
        auto r = hv::testing::run(HV_RELEASE_DEV_TOOL, args, env());
        // An ASSERT in a helper returns from the helper alone, so after a failed pack the calling
        // test still goes on, with the failure recorded.
        ASSERT_EQ(r.code, 0) << r.err;
    }

    // The handler in this process on a clock that moves whenever it sleeps.
    struct InProcess {
        // Clock, result and arguments live together here, so the coroutine needs one reference
        // that stays valid until run() returns.
        ManualSteadyClock clock;
        std::optional<hv::Status> status;
        hv::hvk::Context ctx;
        hv::hvk::rel::Ship args;
        hv::hvk::ShipSettings settings;

        static asio::awaitable<void> body(InProcess& self) {
            // The coroutine is static and takes the object as a parameter, so its frame holds just
            // that reference and no lambda that could be gone by the time it resumes.
            self.status = co_await hv::hvk::ship_with(self.ctx, self.args, self.settings);
        }
        std::string run() {
            ::testing::internal::CaptureStdout();
            // Blocks until the handler has finished, with waits of minutes passing on the clock
            // alone. The server logs into the same process, so its lines are taken out of the
            // captured text afterwards.
            run_on_moving_clock(clock, body(*this));
            return without_server_log(::testing::internal::GetCapturedStdout());
        }
    };
    std::unique_ptr<InProcess> in_process(hv::hvk::rel::Ship args) {
        // Allocated on the heap because the settings point at the clock inside the same object;
        // moving the object would leave that pointer aimed at the old place.
        auto p = std::make_unique<InProcess>();
        p->ctx = {url_of(server), false};
        p->args = std::move(args);
        p->settings.clock = &p->clock;
        // The test binary has no tool beside it, so the lookup is pointed at the tool folder's
        // hvk, and PATH is left out to keep the result independent of the machine.
        p->settings.tool.own_program = tools.hvk;
        p->settings.tool.search_path.reset();
        return p;
    }
    hv::hvk::rel::Ship ship_args() {
        // Value-initialised so that flags start as false and optional parts as absent; each test
        // then names just the layers it ships.
        hv::hvk::rel::Ship a{};
        a.channel = proto::Channel::Dev;
        a.store = tools.store;
        return a;
    }

    ToolFolder tools;
};

TEST(ShipChecks, ProdNeedsItsConfirmationBeforeAnyConnection) {
    ToolFolder tools;
    tools.fake(R"({"version":"1.2","trusted":true})");
    hv::testing::TempDir operators;
    // Nothing listens there: a connection attempt would fail with another text.
    auto r = hv::testing::run(tools.hvk, {"--server", "ws://127.0.0.1:9", "release", "ship", "prod", "--app", "A"},
                              {{"HV_OPERATOR_DIR", operators.path().string()}}, "", tools.dir.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: prod 채널은 손님이 쓰는 기기입니다. 내리려면 --confirm-prod 를 함께 줘야 합니다.\n");
    EXPECT_FALSE(tools.args());
}

TEST_F(Ship, NothingToShipAndAnUntrustedPackChangeNothing) {
    auto k = kiosk(k1, comes_through(false));
    // Neither a part to pack nor a version to take from the store: a usage error with code 2,
    // before the tool is run.
    auto none = hvk({"release", "ship", "dev"});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err, "오류: --app, --launcher, --agent, --media 가운데 하나나 --version 을 줘야 합니다.\n");

    tools.fake(R"({"version":"1.2","trusted":false})");
    // "A" and "L" do not exist, which does not matter because the fake tool never opens them; hvk
    // passes the paths on as typed. The version goes last and the store is the default one.
    auto r = hvk({"release", "ship", "dev", "--app", "A", "--launcher", "L", "--version", "1.2"});
    EXPECT_EQ(tools.args(), "pack\n--json\n--store\nreleases\n--app\nA\n--launcher\nL\n--version\n1.2\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "오류: 릴리스 1.2 을 만들었지만 이 PC 의 서명 열쇠는 런처가 믿는 열쇠가 아닙니다. 기기가 받아들이지 "
              "않으므로 내리지 않았습니다. `hv-release key show` 로 확인하세요.\n");
    // The release counts as made, yet the channel still has no target, so kiosks that connect
    // later will not pick it up either.
    EXPECT_EQ(app_target(), std::nullopt);
    EXPECT_TRUE(k->commands().empty());
}

TEST_F(Ship, TheKeyFileOptionReachesTheToolBeforeItsVariable) {
    auto k = kiosk(k1, comes_through(false));
    // The stand-in writes the key file it was handed and answers untrusted, so nothing ships.
    fs::remove(tools.tool);
    // Single quotes around the format keep the shell from touching it, while the variable is
    // expanded in double quotes, so a path with blanks is recorded whole.
    std::ofstream(tools.tool) << "#!/bin/sh\nprintf '%s\\n' \"$HV_RELEASE_KEY_FILE\" > '" << tools.args_file().string()
                              << "'\necho '{\"version\":\"1.2\",\"trusted\":false}'\n";
    ::chmod(tools.tool.c_str(), 0755);
    const std::string other = (tools.dir.path() / "other.key").string();
    // Both sources are present in this run, as env() still sets the variable to tools.key. The
    // tool sees the option's path, so the option replaces the variable for the child.
    auto given = hvk({"release", "ship", "dev", "--app", "A", "--key-file", other});
    EXPECT_EQ(given.code, 1) << given.err;
    EXPECT_EQ(tools.args(), other + "\n");
    // Without the option the variable reaches the tool unchanged, so the second record differs
    // from the first only by the key path.
    auto from_env = hvk({"release", "ship", "dev", "--app", "A"});
    EXPECT_EQ(from_env.code, 1) << from_env.err;
    EXPECT_EQ(tools.args(), tools.key.string() + "\n");
    EXPECT_EQ(app_target(), std::nullopt);
    EXPECT_TRUE(k->commands().empty());
}

// A layer whose release lacks the program its kiosk side starts is refused once the release
// exists, before the channel's target moves or any kiosk is told anything.
TEST_F(Ship, AReleaseWithoutItsLayersProgramIsRefusedBeforeAnyTargetMoves) {
    write_file(tools.dir.path() / "notes/readme.txt", "no program here");
    const std::string notes = (tools.dir.path() / "notes").string();
    const std::string kiosk_program = (tools.build / "hv-kiosk").string();
    // Puts a release without the program into the store beforehand, so that the last case can ship
    // it by version alone and meet the same check without packing.
    pack({"--app", notes, "--version", "0.9"});
    struct Case {
        std::vector<std::string> args;
        const char* refused;
    };
    // The second and third cases pair a proper application with another layer that lacks its
    // program, so one bad layer has to refuse the whole release. Versions differ because each case
    // leaves its release in the store.
    const Case cases[] = {
        {{"--app", notes, "--version", "2.1"}, "릴리스 2.1 의 app 에 hv-kiosk.exe 가 없습니다."},
        {{"--app", kiosk_program, "--launcher", notes, "--version", "2.2"},
         "릴리스 2.2 의 launcher 에 hv-launcher.exe 가 없습니다."},
        {{"--agent", notes, "--app", kiosk_program, "--version", "2.3"},
         "릴리스 2.3 의 agent 에 hv-agent.exe 가 없습니다."},
        {{"--version", "0.9"}, "릴리스 0.9 의 app 에 hv-kiosk.exe 가 없습니다."},
    };
    auto k = kiosk(k1, comes_through(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        std::vector<std::string> args = {"release", "ship", "dev", "--store", tools.store.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = hvk(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        // Code 1 and not 2: the arguments were fine and the fault lies in the release's content.
        // The sentence after the missing program's name is the same for each layer.
        EXPECT_EQ(r.err, std::string("오류: ") + c.refused + " 기기가 띄울 수 없으므로 내리지 않았습니다.\n");
        for (const auto& ch : fleet().channels)
            if (ch.channel == proto::Channel::Dev) {
                // Checked after each case and not once at the end, so a target that moved is
                // reported with the case that moved it.
                EXPECT_EQ(ch.target.app, std::nullopt);
                EXPECT_EQ(ch.target.media, std::nullopt);
            }
        EXPECT_TRUE(k->commands().empty());
    }
}

// A build folder names the application as the Linux build does; the release holds it under the
// name the launcher starts, so a real launcher stages it, runs it and keeps it.
TEST_F(Ship, ABuildFoldersProgramIsShippedUnderTheNameTheLauncherRuns) {
    const fs::path from = tools.dir.path() / "kiosk-build";
    fs::create_directories(from);
    // A real executable this time, since the launcher is going to start it. It has the name the
    // Linux build gives, without .exe.
    fs::copy_file(HV_FAKE_KIOSK_BIN, from / "hv-kiosk");
    hv::testing::TempDir side;
    const fs::path data = side.path() / "data";
    // The launcher reads releases straight from the store folder hvk packs into, so no download
    // server is needed. The folder variables keep its data, pipes and root inside the temporary
    // folder.
    hv::testing::Program launcher(HV_LAUNCHER_BIN,
                                  {"--data-dir", data.string(), "--app", HV_FAKE_KIOSK_BIN, "--server", url(),
                                   "--releases", tools.store.string()},
                                  {{"XDG_DATA_HOME", (side.path() / "xdg").string()},
                                   {"HV_KIOSK_ROOT", (side.path() / "root").string()},
                                   {"HV_PIPE_DIR", (side.path() / "pipes").string()},
                                   {"NO_COLOR", "1"},
                                   {"HV_APPLY_CHECK_SECS", "1"},
                                   {"HV_LAUNCHER_REPORT_PERIOD_MS", "200"}});
    // The kiosk's ID is not known in advance here; it comes from the approval, and the channel
    // request and the expected output both use it. The kiosk has to be on dev before the ship,
    // which addresses that channel alone.
    const auto waiting = hv::testing::approve_launcher(launcher, data, *ops);
    request_done(proto::OperatorRequestSetChannel{waiting.id(), proto::Channel::Dev});

    auto r =
        hvk({"release", "ship", "dev", "--from", from.string(), "--version", "2.0", "--store", tools.store.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // "Applied" comes from a real launcher that started the program and kept it, not from a
    // scripted report.
    EXPECT_NE(r.out.find(waiting.kiosk + ": app 적용됨\n"), std::string::npos) << r.out << r.err;
    const auto listed = hv::hvk::release_files(tools.store, Component::App, version("2.0"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The source was named hv-kiosk, so the suffix was added while packing. The same name is then
    // looked for among the files the launcher staged.
    EXPECT_EQ(listed->front().path, "hv-kiosk.exe");
    EXPECT_TRUE(fs::is_regular_file(data / "releases/app/2.0/files/hv-kiosk.exe"));
}

TEST_F(Ship, KiosksAlreadyThereOrWithTheSameFilesGetNothing) {
    // 1.0 and 1.1 hold the same files.
    pack({"--app", (tools.build / "hv-kiosk").string(), "--version", "1.0"});
    pack({"--app", (tools.build / "hv-kiosk").string(), "--version", "1.1"});
    LauncherScript on_new = comes_through(false);
    // The first kiosk is already on 1.1, while the second keeps the script's 1.0. That makes one
    // case for the version check and one for the comparison of files.
    on_new.report.patch->current = proto::AppSlot(proto::AppSlotRelease{version("1.1")});
    auto a = kiosk(k1, std::move(on_new));
    auto b = kiosk(k2, comes_through(false));
    // --version without any part takes the release from the store, so the answer below says
    // "packed": false.
    auto r = hvk({"--json", "release", "ship", "dev", "--version", "1.1", "--store", tools.store.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // Both kiosks read "already", and only the layer tells why: the same version for the first,
    // the same files under another number for the second, which still shows 1.0 as what it had.
    EXPECT_EQ(r.out,
              "{\n  \"channel\": \"dev\",\n  \"version\": \"1.1\",\n  \"components\": [\n    \"app\"\n  ],\n  "
              "\"packed\": false,\n  \"ok\": true,\n  \"devices\": [\n"
              "    {\n      \"kiosk_id\": \"KSK-2B4C6D8F\",\n      \"result\": \"already\",\n      \"from\": \"1.1\",\n"
              "      \"detail\": null,\n      \"layers\": [\n        {\n          \"component\": \"app\",\n"
              "          \"result\": \"already\",\n          \"detail\": null\n        }\n      ]\n    },\n"
              "    {\n      \"kiosk_id\": \"KSK-3H5J7K9M\",\n      \"result\": \"already\",\n      \"from\": \"1.0\",\n"
              "      \"detail\": null,\n      \"layers\": [\n        {\n          \"component\": \"app\",\n"
              "          \"result\": \"unchanged\",\n          \"detail\": null\n        }\n      ]\n    }\n  ]\n}\n");
    EXPECT_EQ(r.err, "KSK-2B4C6D8F: app 이미 그 버전\nKSK-3H5J7K9M: app 파일이 같아 그대로\n");
    // The target stays unset because no kiosk needs the release. It is moved only when one has
    // something to fetch.
    EXPECT_EQ(app_target(), std::nullopt);
    EXPECT_TRUE(a->commands().empty());
    EXPECT_TRUE(b->commands().empty());
}

TEST_F(Ship, EveryOnlineKioskComesThroughLayerByLayerAndMediaLast) {
    auto a = kiosk(k1, comes_through(true));
    auto off = kiosk(k3, comes_through(true));
    off->drop();
    // Without this wait the run could count the kiosk as online and then spend its fetch limit
    // waiting for it.
    wait_offline(id(k3));
    auto b = kiosk(k2, comes_through(false));

    auto args = ship_args();
    // Takes the three programs by their names from the build folder. Its media folder is not among
    // them, so the media have to be named separately on the next line.
    args.from = tools.build;
    args.media = tools.build / "media";
    args.version = version("2.0");
    auto run = in_process(args);
    const std::string out = run->run();
    ASSERT_TRUE(run->status);
    EXPECT_TRUE(*run->status) << run->status->error().text();

    EXPECT_EQ(app_target(), version("2.0"));
    for (auto* k : {a.get(), b.get()}) {
        const auto commands = k->commands();
        ASSERT_GE(commands.size(), 3u);
        // The agent goes first, the launcher next and the application third, in the same order for
        // each kiosk. At least three are required up front so that these indexes are valid.
        EXPECT_EQ(commands[0], proto::DeviceCommand(proto::DeviceCommandApplyAgent{version("2.0"), false, false}));
        EXPECT_EQ(commands[1], proto::DeviceCommand(proto::DeviceCommandApplyLauncher{version("2.0"), false, false}));
        EXPECT_EQ(commands[2], proto::DeviceCommand(proto::DeviceCommandApplyRelease{version("2.0")}));
    }
    // The kiosk that follows the channel's media target is not told; the other is.
    EXPECT_EQ(a->commands().size(), 3u);
    // The fourth command exists just for the kiosk that does not follow the channel: k1 picked the
    // media up from the channel's target, k2 had to be told.
    ASSERT_EQ(b->commands().size(), 4u);
    EXPECT_EQ(b->commands()[3], proto::DeviceCommand(proto::DeviceCommandSyncMedia{version("2.0")}));
    EXPECT_TRUE(off->commands().empty());

    const std::string lines_of_one = "    agent  적용됨\n    launcher  적용됨\n    app  적용됨\n    media  적용됨\n";
    // The offline kiosk still shows 1.0, taken from its last report, and is counted as skipped. It
    // does not spoil the result, because the others came through.
    const std::string report = "\ndev 채널, 버전 2.0\n  KSK-2B4C6D8F  적용됨  (전: 1.0)\n" + lines_of_one +
                               "  KSK-3H5J7K9M  적용됨  (전: 1.0)\n" + lines_of_one +
                               "  KSK-7QF2K3M9  꺼져 있어 건너뜀  (전: 1.0)\n적용 2대, 건너뜀 1대, 그 밖 0대\n";
    ASSERT_TRUE(out.ends_with(report)) << out;
    // The report is cut off the end, so what is left is just the progress. Its length is known
    // because the ends_with above is an ASSERT.
    const std::string all_progress = out.substr(0, out.size() - report.size());
    // Each wait says its limit at once; its step lines (indented) come as the kiosks move on.
    EXPECT_NE(all_progress.find("기기가 받기를 기다립니다.\n  2.0 을 받기를 기다리는 중. 최대 5분 기다립니다\n"),
              std::string::npos)
        << all_progress;
    EXPECT_NE(all_progress.find("적용을 보냅니다.\n  KSK-2B4C6D8F: 제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다\n"),
              std::string::npos)
        << all_progress;
    // How often the indented step lines appear depends on when the launchers' reports arrive, so
    // they are dropped before the order of the remaining lines is compared.
    const std::string progress = unindented(all_progress);
    // One kiosk goes through agent, launcher and application before anything is said of the next,
    // so a bad release stops at the first kiosk it breaks.
    EXPECT_TRUE(
        progress.starts_with("릴리스 2.0 을 만들었습니다.\n"
                             "dev 채널의 목표 버전을 2.0 으로 정했습니다. 기기가 받기를 기다립니다.\n"
                             "KSK-2B4C6D8F: 에이전트 → 2.0 을 보냅니다.\n"
                             "KSK-2B4C6D8F: agent 적용됨\n"
                             "KSK-2B4C6D8F: 런처 → 2.0 을 보냅니다.\n"
                             "KSK-2B4C6D8F: launcher 적용됨\n"
                             "KSK-2B4C6D8F: 앱 1.0 → 2.0 적용을 보냅니다.\n"
                             "KSK-2B4C6D8F: app 적용됨\n"))
        << progress;
    // The media target is set once, after all the other layers, and both online kiosks are then
    // awaited together.
    EXPECT_TRUE(
        progress.ends_with("dev 채널의 미디어 목표를 2.0 으로 정했습니다. 2대를 기다립니다.\n"
                           "KSK-2B4C6D8F: media 적용됨\n"
                           "KSK-3H5J7K9M: media 적용됨\n"))
        << progress;
}

TEST_F(Ship, ARollbackStopsTheRunAndMediaIsSkipped) {
    auto a = kiosk(k1, comes_through(false));
    LauncherScript rolls = comes_through(false);
    // Replaces only the reaction to the application; the rest of the script still comes through,
    // so the rollback is the one thing that can stop this run.
    rolls.on_apply = [](const proto::ReleaseVersion& v, const proto::LauncherReport& now) {
        return hv::testing::rolls_back(v, now, "화면이 뜨지 않았다");
    };
    auto b = kiosk(k2, std::move(rolls));
    auto c = kiosk(k3, comes_through(false));

    auto args = ship_args();
    args.app = tools.build / "hv-kiosk";
    args.media = tools.build / "media";
    auto run = in_process(args);
    const std::string out = run->run();
    ASSERT_TRUE(run->status && !*run->status);
    EXPECT_EQ(hv::hvk::exit_code(run->status->error()), 6);
    EXPECT_EQ(run->status->error().text(), "새 버전을 받지 못했거나 제대로 뜨지 않은 기기가 있습니다.");
    // k3 is online and would have come through. It got nothing because the run stopped at k2, and
    // the report calls it not sent rather than skipped.
    EXPECT_TRUE(c->commands().empty());
    // The application alone: no second try after the rollback, and no media command although this
    // kiosk would need one.
    EXPECT_EQ(b->commands().size(), 1u);
    EXPECT_NE(out.find("앞 층에서 멈춰서 채널의 미디어 목표를 바꾸지 않았습니다.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  KSK-3H5J7K9M  되돌림  (전: 1.0)  화면이 뜨지 않았다\n    app  되돌림  화면이 뜨지 않았다\n"
                       "  KSK-7QF2K3M9  보내지 않음  (전: 1.0)\n적용 1대, 건너뜀 0대, 그 밖 2대\n"),
              std::string::npos)
        << out;
    for (const auto& ch : fleet().channels)
        if (ch.channel == proto::Channel::Dev) {
            // Had the media target been set, kiosks following the channel would have fetched new
            // media to go with an application that had just failed.
            EXPECT_EQ(ch.target.media, std::nullopt);
        }
}

TEST_F(Ship, NoVerdictWithin480SecondsIsAnApplyTimeout) {
    LauncherScript silent = comes_through(false);
    // Gives no reply and no later report, so neither can end the wait and only the clock does.
    silent.on_apply = [](const proto::ReleaseVersion&, const proto::LauncherReport&) {
        return hv::testing::answers(std::nullopt);
    };
    auto k = kiosk(k1, std::move(silent));
    auto args = ship_args();
    args.app = tools.build / "hv-kiosk";
    auto run = in_process(args);
    const std::string out = run->run();
    ASSERT_TRUE(run->status && !*run->status);
    // Hearing nothing is a timeout with code 5, while a reported rollback gives 6; the report
    // likewise says that no verdict came, not that the version failed.
    EXPECT_EQ(hv::hvk::exit_code(run->status->error()), 5);
    EXPECT_NE(out.find("  KSK-2B4C6D8F  판정을 받지 못함  (전: 1.0)\n"), std::string::npos) << out;
    // The watch gave up after more than 479 seconds, not before.
    EXPECT_GE(run->clock.now() - ManualSteadyClock::start, std::chrono::seconds(480));
}

}  // namespace
