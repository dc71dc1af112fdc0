/*
 * Brings the media of named kiosks, or of a whole channel, to one version and waits for each to
 * settle. release_media_with checks the arguments, picks the kiosks and, for a channel, sets the
 * server's target first. roll_out_media settles what it can from a snapshot, sends commands where
 * they are needed, then polls until media_verdict decides or the time runs out. The result names,
 * such as "synced" or "offline", tie the parts together: media_label turns them into text and
 * media_exit_code into a single exit code.
 */
#include "hv/hvk/media_release.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/layer_verdict.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release_store.hpp"
#include "hv/hvk/tables.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;
using proto::MediaSync;
using proto::MediaSyncPhase;

constexpr auto poll_every = std::chrono::seconds(2);
// Limits progress lines for each kiosk, not polling: with a poll every 2 seconds, about every 15th
// one prints a line.
constexpr std::int64_t progress_every_secs = 30;

struct Label {
    std::string_view name;
    std::string_view label;
};
// "send_failed" has no row and gets the fallback text of media_label. A new result name needs a
// row here and a place in media_exit_code, or it is shown as not sent and counts like an offline
// kiosk.
constexpr Label labels[] = {
    {"synced", "맞춤"},
    {"already", "이미 그 미디어"},
    {"unchanged", "파일이 같아 그대로"},
    {"failed", "받지 못함"},
    {"timeout", "기한 안에 끝나지 않음"},
    {"offline", "꺼져 있어 건너뜀"},
    {"vanished", "보냈지만 결과를 모름"},
    {"unsupported", "이 기기에서는 원격으로 맞출 수 없음"},
};

const proto::DeviceView* find_listed(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk) {
    for (const auto& v : snapshot.devices)
        if (v.kiosk_id == kiosk) return &v;
    return nullptr;
}

// Takes a null device, so the result of find_listed can be passed straight in. The pointer aims
// into that view.
const MediaSync* media_of(const proto::DeviceView* device) {
    if (!device || !device->report || !device->report->value || !device->report->value->media) return nullptr;
    return &*device->report->value->media;
}

// Version and byte counts come from the given view; without a media report they stay empty and
// zero.
MediaResult result_for(const proto::KioskId& kiosk, const proto::DeviceView* device, std::string name,
                       std::optional<std::string> detail) {
    MediaResult r{kiosk, std::move(name), std::move(detail), std::nullopt, 0, 0};
    if (const MediaSync* m = media_of(device)) {
        r.current = m->current;
        r.done_bytes = m->done_bytes;
        r.total_bytes = m->total_bytes;
    }
    return r;
}

bool finished(MediaSyncPhase phase) { return phase == MediaSyncPhase::Synced || phase == MediaSyncPhase::Failed; }

// The media state is held by value, as it was before the command, so media_verdict can compare it
// with every later snapshot. It is empty if the kiosk reported no media then.
struct Awaited {
    proto::KioskId kiosk;
    std::optional<MediaSync> before;
};

}  // namespace

std::string_view media_label(std::string_view name) {
    for (const auto& l : labels)
        if (l.name == name) return l.label;
    return "보내지 못함";
}

// An empty return means keep waiting. A lost connection ends the wait at once, unlike in
// layer_verdict. A finished state counts only if it differs from the earlier copy: a failure with
// the same start time and problem is the old one, while the same problem with a new start time is
// a fresh failure.
std::optional<MediaJudged> media_verdict(const proto::DeviceView* device, const proto::ReleaseVersion& version,
                                         const std::optional<MediaSync>& before) {
    if (!device)
        return MediaJudged{"vanished", "보낸 뒤 기기가 목록에서 사라졌습니다. `hvk status` 로 기기를 확인하세요"};
    if (!device->online_since)
        return MediaJudged{"offline", "기다리는 동안 연결이 끊겼습니다. 런처가 다시 켜지면 이어서 받습니다"};
    const MediaSync* now = media_of(device);
    // Until the kiosk reports this version as wanted, its phase speaks of some other media.
    if (!now || now->wanted != version) return std::nullopt;
    // The finished state the kiosk showed before the command is no answer to it.
    if (before && finished(before->phase) && before->wanted == now->wanted && before->phase == now->phase &&
        before->started_at == now->started_at && before->problem == now->problem)
        return std::nullopt;
    if (now->phase == MediaSyncPhase::Failed)
        return MediaJudged{"failed",
                           fmt::format("{}. 기기는 간격을 늘려 가며 다시 받습니다", now->problem.value_or(""))};
    // Synced alone is not enough; the version in place must be the requested one.
    if (now->phase == MediaSyncPhase::Synced && now->current == version) return MediaJudged{"synced", std::nullopt};
    return std::nullopt;
}

// Keeps the result name that send_failure_outcome picks but drops its exit code, since
// media_exit_code works from names alone.
MediaResult target_failure_result(const proto::KioskId& kiosk, const Error& error) {
    Verdict v = send_failure_outcome(error);
    return MediaResult{
        kiosk, std::move(v.result), "채널의 미디어 목표를 정하지 못했습니다: " + v.detail, std::nullopt, 0, 0};
}

// Gives each awaited kiosk the same "vanished" result, because after a lost connection nothing is
// known about any of them.
std::vector<MediaResult> media_vanished_results(const std::vector<proto::KioskId>& awaited, const Error& error) {
    std::vector<MediaResult> out;
    const std::string detail =
        fmt::format("미디어를 기다리다 서버와의 연결이 끊겼습니다: {}. 기기는 받던 것을 계속 받습니다", error.text());
    for (const auto& k : awaited) out.push_back(MediaResult{k, "vanished", detail, std::nullopt, 0, 0});
    return out;
}

// Returns one result per entry of kiosks, in their order, unless an error ends the whole roll-out.
// A null taken makes it fetch its own snapshot; a given one must outlive the call. In channel_mode
// the channel's target has to be set already, since some kiosks are then only waited for. The file
// comparison runs only when a store is given.
asio::awaitable<Result<std::vector<MediaResult>>> roll_out_media(
    client::OperatorConnection& c, const std::vector<proto::KioskId>& kiosks, const proto::ReleaseVersion& version,
    std::chrono::seconds wait, bool channel_mode, const std::optional<std::filesystem::path>& store,
    async::SteadyClock& clock, const proto::FleetSnapshot* taken) {
    // Owns the fetched snapshot for the whole call, as the device and media pointers below aim
    // into it.
    std::optional<proto::FleetSnapshot> asked;
    if (!taken) {
        HV_CO_TRY(fleet, co_await client::request_fleet(c));
        asked = std::move(*fleet);
    }
    const proto::FleetSnapshot* snapshot = taken ? taken : &*asked;

    std::vector<MediaResult> results;
    std::vector<Awaited> waiting;
    for (const auto& kiosk : kiosks) {
        const proto::DeviceView* device = find_listed(*snapshot, kiosk);
        // find_device is called only for its error text, which relies on it failing for the same
        // kiosk that find_listed missed.
        if (!device) co_return fail(find_device(*snapshot, kiosk).error());
        const MediaSync* media = media_of(device);
        // Comes first, so an offline kiosk is reported as "offline" even if its last report shows
        // the right media.
        if (!device->online_since) {
            results.push_back(
                result_for(kiosk, device, "offline",
                           channel_mode ? std::optional<std::string>("켜지면 채널의 미디어 목표를 듣고 스스로 맞춥니다")
                                        : std::nullopt));
            continue;
        }
        // The wanted version has to match too. A kiosk that holds 1.4 but wants 1.5 is about to
        // move away, so a request for 1.4 is still sent.
        if (media && media->phase == MediaSyncPhase::Synced && media->current == version && media->wanted == version) {
            results.push_back(result_for(kiosk, device, "already", std::nullopt));
            continue;
        }
        // Skips the transfer when the version in place has the same files under another number.
        // Only a synced kiosk qualifies, as the comparison needs to know what is in place.
        if (store && media && media->phase == MediaSyncPhase::Synced && media->current &&
            same_release_files(*store, Component::Media, *media->current, version)) {
            results.push_back(
                result_for(kiosk, device, "unchanged", "기기에 놓인 미디어와 파일이 같아 보내지 않았습니다"));
            continue;
        }
        const std::optional<MediaSync> before = media ? std::optional(*media) : std::nullopt;
        // Such a kiosk learns the new version from the channel target itself, so no command is
        // sent and it joins the wait directly. Others in the channel get a command like named
        // kiosks do.
        if (channel_mode && media && media->follows_target) {
            print_err(fmt::format("{}: 채널의 미디어 목표를 듣고 맞추기를 기다립니다\n", kiosk.str()));
            waiting.push_back({kiosk, before});
            continue;
        }
        proto::KioskId to = kiosk;  // named (g++ 12 rule: hv/async/named_arguments.hpp)
        proto::DeviceCommand command = proto::DeviceCommandSyncMedia{version};
        auto answer = co_await client::send_command(c, std::move(to), std::move(command));
        if (!answer) {
            // A missing login ends the roll-out for all kiosks. Any other send failure becomes the
            // result of this kiosk alone and the loop goes on.
            if (client::is_login_required(answer.error())) co_return fail(std::move(answer.error()));
            Verdict v = send_failure_outcome(answer.error());
            results.push_back(result_for(kiosk, device, std::move(v.result), std::move(v.detail)));
            continue;
        }
        print_err(fmt::format("{}: {}\n", kiosk.str(), escaped_controls(answer->value_or(""))));
        waiting.push_back({kiosk, before});
    }

    // One deadline for all kiosks, counted from the moment the last command has been sent.
    const auto start = clock.now();
    if (!waiting.empty())
        print_err(fmt::format("  미디어를 맞추기를 기다리는 중. 최대 {} 기다립니다\n", span_text(wait.count())));
    std::map<proto::KioskId, async::SteadyClock::time_point> last_line;
    while (!waiting.empty()) {
        co_await clock.sleep_until(clock.now() + poll_every);
        HV_CO_TRY(view, co_await client::request_fleet(c));
        const auto now = clock.now();
        std::vector<Awaited> still;
        for (auto& w : waiting) {
            const proto::DeviceView* device = find_listed(*view, w.kiosk);
            // Judged before the deadline is checked, so a kiosk that finishes in the last round
            // still gets its real result instead of "timeout".
            if (auto verdict = media_verdict(device, version, w.before)) {
                print_err(escaped_controls(fmt::format("{}: {}{}", w.kiosk.str(), verdict->result,
                                                       verdict->detail ? " " + *verdict->detail : "")) +
                          "\n");
                results.push_back(result_for(w.kiosk, device, verdict->result, verdict->detail));
                continue;
            }
            if (const MediaSync* media = media_of(device)) {
                auto last = last_line.find(w.kiosk);
                // The first poll prints a line at once; after that 30 seconds must pass for the
                // same kiosk.
                if (last == last_line.end() ||
                    std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count() >=
                        progress_every_secs) {
                    print_err(escaped_controls(fmt::format("{}: {}", w.kiosk.str(), media_sync_text(*media))) + "\n");
                    last_line[w.kiosk] = now;
                }
            }
            still.push_back(std::move(w));
        }
        waiting = std::move(still);
        // Checked after the poll, so even a wait of 0 gets one look, and the end falls on a poll:
        // a wait of 3 seconds ends after about 4. Clearing the list is what ends the loop.
        if (now - start >= wait) {
            for (const auto& w : waiting)
                results.push_back(result_for(w.kiosk, find_listed(*view, w.kiosk), "timeout",
                                             "기한 안에 끝나지 않았습니다. 기기는 계속 받습니다. `hvk status` 에서 "
                                             "진행을 보고, 같은 명령으로 다시 기다릴 수 있습니다"));
            waiting.clear();
        }
    }

    // The given order, whatever order the verdicts came in.
    auto position = [&](const proto::KioskId& k) {
        return std::find(kiosks.begin(), kiosks.end(), k) - kiosks.begin();
    };
    // Kiosks a, b, c with b offline and c done before a arrive as b, c, a and leave as a, b, c.
    std::stable_sort(results.begin(), results.end(), [&](const MediaResult& a, const MediaResult& b) {
        return position(a.kiosk_id) < position(b.kiosk_id);
    });
    co_return results;
}

// The last target is the version and those before it are kiosks, so three targets give two kiosks
// and a version. Every failure carries code 2.
Result<MediaRequest> check_media_args(const std::vector<std::string>& targets,
                                      const std::optional<proto::Channel>& channel) {
    if (targets.empty()) return fail(stop(2, "미디어 버전을 줘야 합니다."));
    const std::string& last = targets.back();
    // Tested before the version is parsed, so leaving the version out gets a message that says so
    // instead of a parse error.
    if (proto::kiosk_id_from_str(last))
        return fail(stop(2, fmt::format("맨 뒤에 미디어 버전을 줘야 합니다. {} 는 기기 ID 입니다.", last)));
    auto version = proto::release_version_from_str(last);
    if (!version) return fail(stop(2, version.error().message()));
    MediaRequest out{{}, channel, std::move(*version)};
    for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
        auto kiosk = proto::kiosk_id_from_str(targets[i]);
        if (!kiosk) return fail(stop(2, kiosk.error().message()));
        out.kiosks.push_back(std::move(*kiosk));
    }
    // From here exactly one of the two is set: a channel or a non-empty kiosk list.
    // release_media_with relies on that to choose its path.
    if (channel && !out.kiosks.empty()) return fail(stop(2, "기기와 --channel 은 함께 줄 수 없습니다."));
    if (!channel && out.kiosks.empty()) return fail(stop(2, "맞출 기기나 --channel 을 줘야 합니다."));
    return out;
}

// The most serious group decides, in the order of the tests. One synced and one timed out gives 5,
// while one synced and one offline gives 0. The last line is reached when all are offline or the
// list is empty.
int media_exit_code(const std::vector<MediaResult>& results) {
    auto any = [&](std::initializer_list<std::string_view> names) {
        return std::any_of(results.begin(), results.end(), [&](const MediaResult& r) {
            return std::find(names.begin(), names.end(), r.result) != names.end();
        });
    };
    if (any({"unsupported", "send_failed", "failed"})) return 6;
    if (any({"vanished"})) return 1;
    if (any({"timeout"})) return 5;
    if (any({"synced", "already", "unchanged"})) return 0;
    return 4;
}

asio::awaitable<Status> release_media_with(const Context& ctx, const rel::Media& args, async::SteadyClock& clock) {
    HV_CO_TRY(request, check_media_args(args.targets, args.channel));
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));

    std::vector<proto::KioskId> kiosks;
    if (request->channel) {
        for (const auto& v : snapshot->devices)
            if (v.channel == *request->channel) kiosks.push_back(v.kiosk_id);
        const std::string_view channel = proto::channel_text(*request->channel);
        // An empty channel stops here, before its target is changed.
        if (kiosks.empty()) co_return fail(stop(7, fmt::format("{} 채널에 기기가 없습니다.", channel)));
        // Must precede the roll-out, which sends nothing to kiosks that follow the target.
        auto set = co_await client::request_set_media_target(*connection, *request->channel, request->version);
        if (!set) co_return set;
        print_err(fmt::format("{} 채널의 미디어 목표를 {} 으로 정했습니다.\n", channel, request->version.str()));
    } else {
        // Looks up every named kiosk before anything is sent, so one unknown ID stops the command
        // with no kiosk touched.
        for (const auto& k : request->kiosks) {
            HV_CO_TRY(found, find_device(*snapshot, k));
        }
        kiosks = request->kiosks;
    }

    // With a channel, the view from before its target was set.
    const proto::FleetSnapshot* taken = request->channel ? &*snapshot : nullptr;
    // The older view matters for a channel: a kiosk may react to the new target at once, and a
    // fresh snapshot would record that outcome as the earlier state and never accept it as an
    // answer. Named kiosks have had no command yet, so a new snapshot is fetched for them. No
    // store is passed, so "unchanged" does not occur on this path.
    HV_CO_TRY(results, co_await roll_out_media(*connection, kiosks, request->version,
                                               std::chrono::seconds(static_cast<std::int64_t>(args.wait)),
                                               request->channel.has_value(), std::nullopt, clock, taken));
    const int code = media_exit_code(*results);
    // The results are printed before the exit code is turned into an error, so a partly failed
    // roll-out still lists every kiosk.
    if (ctx.json) {
        auto printed = print_json(MediaRollout{request->version, code == 0, *results});
        if (!printed) co_return printed;
    } else {
        std::string text;
        for (const auto& r : *results)
            text += escaped_controls(fmt::format("{}  {}{}", r.kiosk_id.str(), media_label(r.result),
                                                 r.detail ? "  " + *r.detail : "")) +
                    "\n";
        print_out(text);
    }
    // media_exit_code returns only 0, 1, 4, 5 or 6, so the default case stands for 4.
    switch (code) {
        case 0: co_return Status{};
        case 6: co_return fail(stop(6, "미디어를 받지 못했거나 맞출 수 없는 기기가 있습니다."));
        case 1: co_return fail(stop(1, "보낸 뒤 결과를 모르게 된 기기가 있습니다. `hvk status` 로 확인하세요."));
        case 5: co_return fail(stop(5, "기한 안에 끝나지 않은 기기가 있습니다. 기기는 계속 받습니다."));
        default: co_return fail(stop(4, "켜져 있는 기기가 없습니다. 아무것도 보내지 않았습니다."));
    }
}

asio::awaitable<Status> release_media(const Context& ctx, const rel::Media& args) {
    co_return co_await release_media_with(ctx, args, async::SteadyClock::real());
}

}  // namespace hv::hvk
