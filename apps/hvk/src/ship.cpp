/*
 * Rolls a release out to the kiosks of one channel and reports what became of each. The run packs
 * the given files or checks a stored release, sets the channel's target when the application needs
 * it, and waits for the kiosks to fetch it. The layers other than media then go out one kiosk at a
 * time, and an outcome that stops the run leaves the remaining kiosks unsent. Media follows for
 * the channel as a whole, for kiosks whose layers went well. Run keeps the fetch verdicts and
 * earlier versions shared by these steps, and ship_end turns the results into the exit code.
 */
#include "hv/hvk/ship.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/hvk/apply_verdict.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/layer.hpp"
#include "hv/hvk/media_release.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release.hpp"
#include "hv/hvk/release_store.hpp"
#include "hv/release/programs.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::PatchState;
using proto::KioskId;

// The gap between two fleet requests in both waits, so a change on a kiosk can show up to about
// this much later.
constexpr auto poll_every = std::chrono::seconds(2);
constexpr std::int64_t fetch_wait_secs = 300;  // given up once this many whole seconds have passed
constexpr std::int64_t apply_wait_secs = 479;  // given up once more whole seconds have passed
constexpr auto media_wait = std::chrono::seconds(7200);

using Staged = std::vector<std::pair<KioskId, StagingVerdict>>;

// The names are indexed by the value of the enum; the null pointer serves only to pick the table
// by its type.
std::string component_name(Component c) {
    return std::string(hv_json_names(static_cast<const Component*>(nullptr)).names[static_cast<std::size_t>(c)]);
}

// Fractions are cut off: 2.9 seconds count as 2. The limits of the two waits are written with that
// in mind.
std::int64_t whole_secs(async::SteadyClock& clock, async::SteadyClock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since).count();
}

// Points into the snapshot, so the result must not outlive it. Null means that the kiosk is no
// longer listed.
const proto::DeviceView* find_listed(const proto::FleetSnapshot& snapshot, const KioskId& kiosk) {
    for (const auto& v : snapshot.devices)
        if (v.kiosk_id == kiosk) return &v;
    return nullptr;
}

// Whether the same kiosk may get its next layer. Unsupported is a failure in the report but does
// not stand in the way of the other layers.
bool keeps_going(RolloutOutcome o) {
    return o == RolloutOutcome::Applied || o == RolloutOutcome::Already || o == RolloutOutcome::Unchanged ||
           o == RolloutOutcome::Unsupported;
}

// Whether the kiosks after this one are left alone. Outcomes in neither set, such as FetchTimeout
// or FallenBack, end the work on one kiosk while the run goes on to the next.
bool stops_run(RolloutOutcome o) {
    return o == RolloutOutcome::Refused || o == RolloutOutcome::RolledBack || o == RolloutOutcome::ApplyTimeout ||
           o == RolloutOutcome::Vanished || o == RolloutOutcome::SendFailed;
}

// Holds references to the connection, context, arguments and clock, so these must outlive it. The
// caller fills froms, and fetched when a fetch was needed, before it calls layer.
class Run {
public:
    Run(client::OperatorConnection& c, const Context& ctx, const rel::Ship& args, async::SteadyClock& clock)
        : c_(c), ctx_(ctx), args_(args), clock_(clock) {}

    // Control characters are escaped, since a line can carry text that came from a kiosk and would
    // otherwise reach the terminal as commands.
    void say(std::string_view line) const {
        std::string text = escaped_controls(line) + "\n";
        if (ctx_.json)
            print_err(text);
        else
            print_out(text);
    }
    // A wait's progress where say() writes, so --json keeps standard output to the document.
    std::unique_ptr<WaitLine> wait_line(std::string header) const {
        // Copied into the writer below, so the wait line does not depend on this object. The
        // terminal check looks at the same stream that the writer uses.
        const bool json = ctx_.json;
        const bool terminal = json ? err_is_terminal() : out_is_terminal();
        return std::make_unique<WaitLine>(std::move(header), clock_, terminal, [json](std::string_view text) {
            if (json)
                print_err(text);
            else
                print_out(text);
        });
    }

    // Polls until no kiosk waits for the new target or 300 seconds have passed.
    asio::awaitable<Result<Staged>> fetch_wait(const std::vector<KioskId>& kiosks, const proto::ReleaseVersion& v) {
        const auto start = clock_.now();
        auto line = wait_line(
            fmt::format("  {} 을 받기를 기다리는 중. 최대 {} 기다립니다", v.str(), span_text(fetch_wait_secs)));
        for (;;) {
            HV_CO_TRY(snapshot, co_await client::request_fleet(c_));
            // Judges the kiosks afresh from each snapshot; no verdict is carried over from the
            // round before.
            Staged judged = judge_awaited_devices(kiosks, *snapshot, v.str(), staging_verdict);
            // A kiosk welcomed a moment ago is on line before its first report: it is not off line.
            for (auto& [kiosk, verdict] : judged) {
                const proto::DeviceView* view = find_listed(*snapshot, kiosk);
                if (view && view->online_since && !view->report && std::holds_alternative<Ended>(verdict))
                    verdict = Waiting{};
            }
            for (const auto& [kiosk, verdict] : judged) {
                const proto::DeviceView* view = find_listed(*snapshot, kiosk);
                if (!std::holds_alternative<Waiting>(verdict) || !view) continue;
                // A row whose target is still another version has not been told of the new one, so
                // its state would describe the old target and is not shown.
                const client::PatchRow row = client::patch_row(*view);
                line->step(kiosk.str(), row.state == client::PatchState::Unknown
                                            ? std::string_view("첫 보고를 기다리는 중")
                                        : row.target != v.str() ? std::string_view("목표를 알리는 중")
                                                                : patch_state_label(row.state));
            }
            const bool waiting = std::any_of(judged.begin(), judged.end(),
                                             [](const auto& j) { return std::holds_alternative<Waiting>(j.second); });
            // Tested after judging, so there is at least one look at the fleet. On a timeout the
            // list goes back with some entries still Waiting, which layer turns into FetchTimeout.
            if (!waiting || whole_secs(clock_, start) >= fetch_wait_secs) co_return judged;
            co_await clock_.sleep_until(clock_.now() + poll_every);
        }
    }

    // After apply_release was answered: the ship apply verdict, or a timeout after 480 seconds.
    asio::awaitable<Result<LayerResult>> apply_wait(const KioskId& kiosk, const proto::ReleaseVersion& v,
                                                    const ApplyBaseline& before) {
        const auto start = clock_.now();
        auto line = wait_line(fmt::format("  {}: 제대로 뜨는지 지켜보는 중. 최대 {} 기다립니다", kiosk.str(),
                                          span_text(apply_wait_secs + 1)));
        bool answered = false;
        for (;;) {
            // With fractions cut off, 479.9 seconds passes this test and 480 fails it, which is
            // why the header shows one second more than the constant.
            if (whole_secs(clock_, start) > apply_wait_secs)
                co_return LayerResult{Component::App, RolloutOutcome::ApplyTimeout, std::nullopt};
            // Sleeps before the first look, because the command has only just been sent.
            co_await clock_.sleep_until(clock_.now() + poll_every);
            HV_CO_TRY(snapshot, co_await client::request_fleet(c_));
            const proto::DeviceView* view = find_listed(*snapshot, kiosk);
            // A rollback reported before the command is no answer to it (see release apply).
            if (view && shows_new_apply(*view, before)) answered = true;
            // One kiosk goes in, so front() is its verdict.
            auto judged = judge_awaited_devices({kiosk}, *snapshot, v.str(), ship_apply_verdict);
            const auto* end = std::get_if<Ended>(&judged.front().second);
            // A rollback counts only after the kiosk has shown a new apply. If it still reports
            // the rollback of yesterday's attempt, that is old news and the wait goes on.
            if (!end || (end->outcome == RolloutOutcome::RolledBack && !answered)) {
                if (view)
                    line->step(kiosk.str(), answered ? patch_state_label(client::patch_row(*view).state)
                                                     : std::string_view("답을 기다리는 중"));
                continue;
            }
            co_return LayerResult{Component::App, end->outcome, end->detail};
        }
    }

    // The latest fetch verdict for each kiosk. The caller fills it for the targets together, and
    // layer replaces a kiosk's entry when its launcher was changed.
    Staged fetched;
    // The version each kiosk ran before this run changed anything, for the messages and the
    // report.
    std::vector<std::pair<KioskId, std::string>> froms;

    asio::awaitable<Result<LayerResult>> layer(const KioskId& kiosk, Component component,
                                               const proto::ReleaseVersion& v,
                                               const std::vector<LayerResult>& done_layers) {
        // Asked anew for each layer, because the layer before may have restarted the kiosk or
        // changed its versions.
        HV_CO_TRY(snapshot, co_await client::request_fleet(c_));
        const proto::DeviceView* view = find_listed(*snapshot, kiosk);
        if (!view)
            co_return LayerResult{component, RolloutOutcome::Vanished,
                                  "기기가 목록에서 사라졌습니다. `hvk status` 로 기기를 확인하세요"};
        if (component == Component::Agent || component == Component::Launcher) {
            const Layer l = component == Component::Agent ? Layer::Agent : Layer::Launcher;
            // A value here already settles the layer, so nothing is sent and the outcome is
            // returned as it is.
            if (auto pre = layer_release_check(l, *view, args_.store, v)) co_return LayerResult{component, *pre, {}};
            say(fmt::format("{}: {} → {} 을 보냅니다.", kiosk.str(), layer_label(l), v.str()));
            const LayerSwap swap{l, kiosk, v, false, false};
            const proto::DeviceView device = *view;
            HV_CO_TRY(verdict, co_await swap_layer(c_, device, swap, clock_));
            std::optional<std::string> detail;
            // A success carries no detail, so the report shows text just where something needs
            // explaining.
            if (verdict->code != 0) detail = verdict->detail;
            // A word the table does not know comes back as Refused and so stops the run.
            co_return LayerResult{component, outcome_from_name(verdict->result), std::move(detail)};
        }

        if (auto pre = app_release_check(*view, args_.store, v)) co_return LayerResult{component, *pre, {}};
        // Looks at this kiosk's own layers from this run. A launcher that was already right does
        // not count, as nothing was restarted for it.
        const bool new_launcher = std::any_of(done_layers.begin(), done_layers.end(), [](const LayerResult& r) {
            return r.component == Component::Launcher && r.result == RolloutOutcome::Applied;
        });
        if (new_launcher) {
            // A new launcher fetches the application again.
            std::erase_if(fetched, [&](const auto& f) { return f.first == kiosk; });
            const std::vector<KioskId> alone = {kiosk};
            // The verdict from before the launcher change is dropped above, or the find below
            // would take the old one. This kiosk gets a fresh wait of up to 300 seconds by itself.
            HV_CO_TRY(again, co_await fetch_wait(alone, v));
            for (auto& f : *again) fetched.push_back(std::move(f));
        }
        const auto entry =
            std::find_if(fetched.begin(), fetched.end(), [&](const auto& f) { return f.first == kiosk; });
        // No entry, or one still Waiting when its time ran out, means the kiosk is not known to
        // have the files, so no apply is sent.
        if (entry == fetched.end() || std::holds_alternative<Waiting>(entry->second))
            co_return LayerResult{component, RolloutOutcome::FetchTimeout, std::nullopt};
        if (const auto* end = std::get_if<Ended>(&entry->second))
            co_return LayerResult{component, end->outcome, end->detail};

        // Must be taken before the command goes out: apply_wait compares later reports with it to
        // tell a new apply from an old one.
        const ApplyBaseline before = apply_baseline(view);
        say(fmt::format("{}: 앱 {} → {} 적용을 보냅니다.", kiosk.str(), version_before(froms, kiosk), v.str()));
        KioskId to = kiosk;  // named (g++ 12 rule: hv/async/named_arguments.hpp)
        proto::DeviceCommand command = proto::DeviceCommandApplyRelease{v};
        auto sent = co_await client::send_command(c_, std::move(to), std::move(command));
        // Recorded as this layer's outcome and not returned as an error, so the report is still
        // printed; SendFailed then stops the run.
        if (!sent) co_return LayerResult{component, RolloutOutcome::SendFailed, sent.error().text()};
        co_return co_await apply_wait(kiosk, v, before);
    }

private:
    client::OperatorConnection& c_;
    const Context& ctx_;
    const rel::Ship& args_;
    async::SteadyClock& clock_;
};

}  // namespace

// A kiosk that was not recorded gives a dash, so messages always have something to show.
std::string version_before(const std::vector<std::pair<KioskId, std::string>>& recorded, const KioskId& kiosk) {
    for (const auto& [k, from] : recorded)
        if (k == kiosk) return from;
    return "-";
}

// Layers get lines of their own only when the release has two or more components, as with one they
// would repeat the kiosk's line.
std::string ship_lines(const Report& report) {
    auto detail_of = [](const std::optional<std::string>& d) { return d ? "  " + escaped_controls(*d) : ""; };
    std::string out = fmt::format("\n{} 채널, 버전 {}\n", proto::channel_text(report.channel), report.version.str());
    std::size_t applied = 0, skipped = 0, other = 0;
    for (const auto& d : report.devices) {
        out += fmt::format("  {}  {}  (전: {}){}\n", d.kiosk_id.str(), outcome_label(d.result),
                           escaped_controls(d.from), detail_of(d.detail));
        if (report.components.size() >= 2)
            for (const auto& l : d.layers)
                out += fmt::format("    {}  {}{}\n", component_name(l.component), outcome_label(l.result),
                                   detail_of(l.detail));
        // Counts what is in place, not what was sent: Applied, Already, Offline and RolledBack
        // give 2 applied, 1 skipped and 1 other.
        if (!is_failure(d.result))
            ++applied;
        else if (d.result == RolloutOutcome::Offline)
            ++skipped;
        else
            ++other;
    }
    out += fmt::format("적용 {}대, 건너뜀 {}대, 그 밖 {}대\n", applied, skipped, other);
    // The channel's target is not put back after a failure, so the operator is told where it
    // stands.
    if (!report.ok)
        out += fmt::format(
            "앱이 들었으면 채널의 목표 버전은 {} 으로 남아 있습니다. 바뀌지 않은 기기는 돌던 것을 그대로 씁니다.\n",
            report.version.str());
    return out;
}

// The tests run from worst to mildest and the first match decides. One RolledBack beside nine
// Applied gives 6, and Applied beside Offline gives 0. With nothing but Offline, or no kiosks at
// all, none of them match and the code is 4.
ShipEnd ship_end(const std::vector<DeviceResult>& devices) {
    auto any = [&](std::initializer_list<RolloutOutcome> set) {
        return std::any_of(devices.begin(), devices.end(), [&](const DeviceResult& d) {
            return std::find(set.begin(), set.end(), d.result) != set.end();
        });
    };
    using O = RolloutOutcome;
    if (any({O::Refused, O::Unsupported, O::FallenBack, O::RolledBack, O::SendFailed, O::FetchFailed}))
        return {6, "새 버전을 받지 못했거나 제대로 뜨지 않은 기기가 있습니다."};
    if (any({O::Vanished})) return {1, "적용을 보낸 뒤 결과를 모르게 된 기기가 있습니다. `hvk status` 로 확인하세요."};
    if (any({O::ApplyTimeout, O::FetchTimeout}))
        return {5, "기한 안에 끝나지 않은 기기가 있습니다. `hvk release status` 로 확인하세요."};
    if (any({O::Applied, O::Already, O::Unchanged})) return {0, ""};
    return {4, "새 버전이 적용된 기기가 없습니다."};
}

// Returns a message when the program is missing and empty when the component may go out.
std::optional<std::string> lacking_program(const fs::path& store, Component component,
                                           const proto::ReleaseVersion& version) {
    const std::string name = component_name(component);
    const auto program = release::component_program(name);
    // A component without a program to start has nothing to look for.
    if (!program) return std::nullopt;
    const auto files = release_files(store, component, version);
    // If the file list could not be read, this test fails too and the program is reported as
    // missing.
    if (files && std::any_of(files->begin(), files->end(), [&](const StoredFile& f) { return f.path == *program; }))
        return std::nullopt;
    return fmt::format("릴리스 {} 의 {} 에 {} 가 없습니다. 기기가 띄울 수 없으므로 내리지 않았습니다.", version.str(),
                       name, *program);
}

// Takes whichever of the three programs the folder holds. A missing one is simply left out, and
// the error_code form keeps an unreadable path from throwing.
std::vector<std::pair<Component, fs::path>> from_folder(const fs::path& folder) {
    std::vector<std::pair<Component, fs::path>> out;
    const std::pair<Component, const char*> files[] = {
        {Component::App, "hv-kiosk"}, {Component::Launcher, "hv-launcher"}, {Component::Agent, "hv-agent"}};
    for (const auto& [component, name] : files) {
        fs::path p = folder / (std::string(name) + std::string(program_suffix));
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) out.emplace_back(component, std::move(p));
    }
    return out;
}

// The order matters: what can fail without changing anything comes first, then the channel target,
// then the kiosks, then media. A lost login ends the run at any of the checked points, while a
// failure on one kiosk goes into the report.
asio::awaitable<Status> ship_with(const Context& ctx, const rel::Ship& args, const ShipSettings& settings) {
    using O = RolloutOutcome;
    async::SteadyClock& clock = settings.clock ? *settings.clock : async::SteadyClock::real();
    const std::string_view channel = proto::channel_text(args.channel);
    // Asked before a connection is made or a release is packed, so a forgotten flag leaves nothing
    // behind.
    if (args.channel == proto::Channel::Prod && !args.confirm_prod)
        co_return fail(stop(2, "prod 채널은 손님이 쓰는 기기입니다. 내리려면 --confirm-prod 를 함께 줘야 합니다."));

    // The given paths, then what --from holds for those not given.
    std::vector<std::pair<Component, fs::path>> given;
    if (args.app) given.emplace_back(Component::App, *args.app);
    if (args.launcher) given.emplace_back(Component::Launcher, *args.launcher);
    if (args.agent) given.emplace_back(Component::Agent, *args.agent);
    if (args.from)
        for (auto& f : from_folder(*args.from))
            if (std::none_of(given.begin(), given.end(), [&](const auto& g) { return g.first == f.first; }))
                given.push_back(std::move(f));
    if (args.media) given.emplace_back(Component::Media, *args.media);
    // Needed because explicit paths were added before those of the folder: with --agent and a
    // folder that holds the application, the agent comes first until this sort puts it last.
    std::stable_sort(given.begin(), given.end(), [](const auto& a, const auto& b) {
        // app, launcher, agent, media: the order the tool is given them
        auto rank = [](Component c) {
            return c == Component::App ? 0 : c == Component::Launcher ? 1 : c == Component::Agent ? 2 : 3;
        };
        return rank(a.first) < rank(b.first);
    });

    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    auto& c = *connection;
    HV_CO_TRY(first, co_await client::request_fleet(c));

    // Both lists point into first, which therefore has to stay alive and unchanged until the
    // offline kiosks are reported at the end.
    std::vector<const proto::DeviceView*> targets, offline;
    std::optional<KioskId> busy;
    for (const auto& v : first->devices) {
        if (v.channel != args.channel) continue;
        // Tested before the patch state, so an offline kiosk whose last report says Applying does
        // not block the channel.
        if (!v.online_since) {
            offline.push_back(&v);
            continue;
        }
        const PatchState state = client::patch_row(v).state;
        // A kiosk in the middle of another apply stops the whole run. The loop goes on to sort the
        // rest, but the first one found is the one named.
        if (state == PatchState::Applying || state == PatchState::Checking) {
            if (!busy) busy = v.kiosk_id;
            continue;
        }
        targets.push_back(&v);
    }
    if (busy)
        co_return fail(stop(1, fmt::format("{} 에서 다른 적용이 진행 중입니다. 끝난 뒤에 다시 하세요.", busy->str())));
    if (targets.empty()) {
        // Kiosks that are all switched off give 4, and a channel with no kiosks gives 7.
        if (!offline.empty())
            co_return fail(
                stop(4, fmt::format("{} 채널에 켜져 있는 기기가 없습니다. 아무것도 바꾸지 않았습니다.", channel)));
        co_return fail(stop(7, fmt::format("{} 채널에 기기가 없습니다.", channel)));
    }

    Run run(c, ctx, args, clock);
    // Recorded before the target moves, as a kiosk may start to change right after that.
    for (const auto* list : {&targets, &offline})
        for (const auto* v : *list) run.froms.emplace_back(v->kiosk_id, client::patch_row(*v).running);

    std::vector<Component> components;
    std::optional<proto::ReleaseVersion> made;
    if (!given.empty()) {
        std::vector<std::pair<std::string, fs::path>> parts;
        for (const auto& [component, path] : given) {
            parts.emplace_back(component_name(component), path);
            components.push_back(component);
        }
        HV_CO_TRY(packed, pack_release(parts, args.version, args.store, settings.tool));
        // The version comes back as text, also when none was given on the command line, and has to
        // be parsed before it can be used.
        auto checked = proto::release_version_from_str(packed->version);
        if (!checked) co_return fail(checked.error().message());
        made = std::move(*checked);
        run.say(fmt::format("릴리스 {} 을 만들었습니다.", made->str()));
    } else if (!args.version) {
        co_return fail(stop(2, "--app, --launcher, --agent, --media 가운데 하나나 --version 을 줘야 합니다."));
    } else {
        auto checked = check_release(*args.version, args.store, settings.tool);
        if (!checked) co_return checked;
        // No files were given, so what the stored release contains decides which layers are sent.
        components = stored_components(args.store, *args.version);
    }
    // This is the order in which each kiosk gets its layers, whatever order the options came in.
    // The application step can only take notice of a launcher that sorts before it.
    std::sort(components.begin(), components.end());
    const bool packed = made.has_value();
    // One of the two versions is present here, since the branch above refused a run that had
    // neither files nor a version.
    Report report{args.channel, made ? *made : *args.version, std::move(components), packed, false, {}};
    // A reference into report, so report must not be moved or replaced while the coroutine runs.
    const proto::ReleaseVersion& version = report.version;
    auto holds = [&](Component x) {
        return std::find(report.components.begin(), report.components.end(), x) != report.components.end();
    };

    // A layer whose release lacks the program the kiosk side starts would be taken, fail to
    // start and roll back on every kiosk: refused here, before any target moves.
    for (Component component : report.components) {
        if (auto lacking = lacking_program(args.store, component, version)) co_return fail(std::move(*lacking));
    }

    std::vector<KioskId> target_ids;
    for (const auto* v : targets) target_ids.push_back(v->kiosk_id);
    if (holds(Component::App)) {
        // The check gives a value when a kiosk needs no apply. If that holds for each target, the
        // channel target is left as it is and there is no fetch wait.
        const bool all_there = std::all_of(targets.begin(), targets.end(), [&](const proto::DeviceView* v) {
            return app_release_check(*v, args.store, version).has_value();
        });
        if (!all_there) {
            std::optional<proto::ReleaseVersion> app = version;
            // Setting the target makes the kiosks fetch the release; they start it when the apply
            // command reaches them one by one in the loop below.
            auto set = co_await client::request_set_target(c, args.channel, std::move(app));
            if (!set) co_return set;
            run.say(fmt::format("{} 채널의 목표 버전을 {} 으로 정했습니다. 기기가 받기를 기다립니다.", channel,
                                version.str()));
            // The targets are waited for together, so slow downloads overlap and do not add up per
            // kiosk.
            HV_CO_TRY(fetched, co_await run.fetch_wait(target_ids, version));
            run.fetched = std::move(*fetched);
        }
    }

    bool stopped = false;
    // One kiosk at a time, so a release that fails to start does its harm on one of them and the
    // rest are recorded as NotSent.
    for (const auto& kiosk : target_ids) {
        if (stopped) {
            report.devices.push_back(
                DeviceResult{kiosk, O::NotSent, version_before(run.froms, kiosk), std::nullopt, {}});
            continue;
        }
        std::vector<LayerResult> layers;
        for (Component component : report.components) {
            // Media has a channel-wide target and is handled after this loop.
            if (component == Component::Media) continue;
            HV_CO_TRY(result, co_await run.layer(kiosk, component, version, layers));
            run.say(fmt::format("{}: {} {}", kiosk.str(), component_name(component), outcome_label(result->result)));
            // Only sets the flag: the failing layer is still added below, so the kiosk's own
            // result shows why the run stopped.
            if (stops_run(result->result)) stopped = true;
            // Worked out before result is moved into the list.
            const bool go_on = keeps_going(result->result);
            layers.push_back(std::move(*result));
            if (!go_on) break;
        }
        report.devices.push_back(device_result(kiosk, version_before(run.froms, kiosk), std::move(layers)));
    }

    if (holds(Component::Media)) {
        if (stopped) {
            run.say("앞 층에서 멈춰서 채널의 미디어 목표를 바꾸지 않았습니다.");
        } else {
            std::vector<KioskId> media_targets;
            // A kiosk with a failed layer is not waited for. In a release with media alone the
            // layer lists are empty, which passes this test, so those kiosks are included.
            for (const auto& d : report.devices)
                if (d.result != O::NotSent && std::all_of(d.layers.begin(), d.layers.end(),
                                                          [](const LayerResult& l) { return keeps_going(l.result); }))
                    media_targets.push_back(d.kiosk_id);
            std::vector<MediaResult> media;
            // The kiosks as they were before the target: one that follows it may sync at once.
            auto before = co_await client::request_fleet(c);
            // Other failures are let through: the rollout goes on without the earlier view, and a
            // null pointer is handed over in its place.
            if (!before && client::is_login_required(before.error())) co_return fail(std::move(before.error()));
            std::optional<proto::ReleaseVersion> wanted = version;
            auto set = co_await client::request_set_media_target(c, args.channel, std::move(wanted));
            if (!set) {
                if (client::is_login_required(set.error())) co_return set;
                // Written down for each kiosk in place of ending the run, because the other layers
                // are already in place and their report must still come out.
                for (const auto& k : media_targets) media.push_back(target_failure_result(k, set.error()));
            } else {
                run.say(fmt::format("{} 채널의 미디어 목표를 {} 으로 정했습니다. {}대를 기다립니다.", channel,
                                    version.str(), media_targets.size()));
                const std::optional<fs::path> store = args.store;
                // Points into before, which stays alive in this frame while roll_out_media runs.
                const proto::FleetSnapshot* taken = before ? &*before : nullptr;
                auto rolled = co_await roll_out_media(c, media_targets, version, media_wait, true, store, clock, taken);
                if (!rolled) {
                    if (client::is_login_required(rolled.error())) co_return fail(std::move(rolled.error()));
                    // The target has been set by now, so a failure here leaves the outcome on the
                    // kiosks unknown, and they are recorded that way.
                    media = media_vanished_results(media_targets, rolled.error());
                } else {
                    media = std::move(*rolled);
                }
            }
            for (const auto& m : media) {
                auto d = std::find_if(report.devices.begin(), report.devices.end(),
                                      [&](const DeviceResult& r) { return r.kiosk_id == m.kiosk_id; });
                // A result for a kiosk that is not in the report has no place to go and is
                // dropped.
                if (d == report.devices.end()) continue;
                const O outcome = media_outcome_from_name(m.result);
                run.say(fmt::format("{}: media {}", m.kiosk_id.str(), outcome_label(outcome)));
                std::optional<std::string> detail;
                if (is_failure(outcome)) detail = m.detail;
                // The layers are taken out, extended and put back through device_result, so the
                // kiosk's result is worked out again with media: Already for the application and
                // Applied for media become Applied.
                auto layers = std::move(d->layers);
                layers.push_back(LayerResult{Component::Media, outcome, std::move(detail)});
                *d = device_result(d->kiosk_id, std::move(d->from), std::move(layers));
            }
        }
    }

    // Added last, after the media step, so these kiosks are never looked at as media targets.
    for (const auto* v : offline)
        report.devices.push_back(
            DeviceResult{v->kiosk_id, O::Offline, version_before(run.froms, v->kiosk_id), std::nullopt, {}});

    const ShipEnd end = ship_end(report.devices);
    // Set before printing, since both the JSON document and the text show it.
    report.ok = end.code == 0;
    if (ctx.json) {
        auto printed = print_json(report);
        if (!printed) co_return printed;
    } else {
        print_out(ship_lines(report));
    }
    // The report is already out at this point, so the message and the exit code come on top of it.
    if (end.code != 0) co_return fail(stop(end.code, end.text));
    co_return Status{};
}

// No clock is set here, so ship_with falls back to the real one. The settings live in this frame
// because they are passed on by reference.
asio::awaitable<Status> ship(const Context& ctx, const rel::Ship& args) {
    ShipSettings settings;
    settings.tool.key_file = args.key_file;
    co_return co_await ship_with(ctx, args, settings);
}

}  // namespace hv::hvk
