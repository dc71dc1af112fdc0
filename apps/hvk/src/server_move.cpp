/*
 * Moves kiosks to another server, or changes just their release store when the target is the
 * server in use. The arguments are checked first, then the chosen kiosks are looked up, and
 * without --yes the run ends with a description of the plan. Each kiosk is registered on the new
 * server before a signed order goes to it through the current one. The kiosks that took an order
 * are then polled on both servers, and the order's issued_at ties a report to this run. Each kiosk
 * ends as one entry with its own exit status, and the largest becomes the tool's.
 */
#include "hv/hvk/server_move.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "hv/client/connection.hpp"
#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/client/session.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/output.hpp"
#include "hv/net/address.hpp"
#include "hv/proto/channel.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

// Searched for in the error text in send_failure. It must match the wording that comes back from
// the kiosk, or an old launcher is shown as refused instead of unsupported.
constexpr const char* old_launcher_words = "기기의 런처가 이 명령을 모릅니다. 런처가 오래된 버전일 수 있습니다.";

// Folds ASCII letters only and leaves other bytes alone, so UTF-8 text passes through unharmed and
// the locale plays no part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefix must be given in lower case, because only text is folded.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

// As above, b has to be lower case: WSS against wss is equal, but wss against WSS is not.
bool equal_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_nocase(a, b); }

// Spaces go first, since a slash followed by a blank would not be at the end otherwise. The result
// is a view into the caller's text and lives no longer than that.
std::string_view without_trailing_slashes(std::string_view text) {
    text = trim_unicode_space(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// An absolute path on the kiosk's platform, never judged by this PC's rules: a drive letter
// with its separator, or for the Linux stand-in kiosks a path from "/".
bool kiosk_absolute_path(std::string_view p) {
    const bool letter = !p.empty() && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    // The separator is required: C:\store is absolute, while C:store depends on the current folder
    // of the drive and is turned down. The size check keeps p[2] in range.
    if (letter && p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
    return !p.empty() && p[0] == '/';
}

// Returns a pointer into the snapshot, so it is good only while that snapshot lives. Null means
// the server does not list the kiosk.
const proto::DeviceView* find_view(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk) {
    for (const auto& v : snapshot.devices)
        if (v.kiosk_id == kiosk) return &v;
    return nullptr;
}

// Null when there is no report, when the report has no value, or when it has no server part.
// Callers treat these alike, as nothing known yet.
const proto::ServerReport* server_part(const proto::DeviceView& view) {
    if (!view.report || !view.report->value || !view.report->value->server) return nullptr;
    return &*view.report->value->server;
}

// The code is this kiosk's share in the exit status of the whole run. The issued_at stays empty
// for entries made before a kiosk joined the waiting list.
ServerMoveEntry entry(const proto::KioskId& kiosk, std::string result, std::string detail, int code,
                      std::optional<std::int64_t> issued_at = std::nullopt) {
    return ServerMoveEntry{kiosk, std::move(result), std::move(detail), issued_at, code};
}

std::string join(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
}

// The result of a send that failed for any reason but a login.
ServerMoveEntry send_failure(const proto::KioskId& kiosk, const Error& e) {
    const std::string text = e.text();
    const auto code = client::refused_code(e);
    // Exit status 6 marks a kiosk or server that said no, as against a send that did not get
    // through, which keeps the code of its own error below.
    if (code == proto::ErrorCode::Unsupported) return entry(kiosk, "unsupported", text, 6);
    if (code == proto::ErrorCode::DeviceFailed) {
        // A launcher that does not know the command answers with a general device failure, so its
        // words are the one thing that tells it apart from a launcher that knows the command and
        // refuses.
        if (text.find(old_launcher_words) != std::string::npos)
            return entry(kiosk, "unsupported", fmt::format("서버를 옮길 줄 모르는 옛 런처입니다. {}", text), 6);
        return entry(kiosk, "refused", text, 6);
    }
    return entry(kiosk, "send_failed", text, exit_code(e));
}

// Uses the stored ticket for the new server and never asks for a password. A missing login gets a
// message with the login command to run; other failures are reported as a failed connection.
asio::awaitable<Result<client::OperatorConnection>> connect_target(const std::string& to) {
    HV_CO_TRY(store, client::sessions_path());
    const client::ClientOptions options;  // named: see connect_logged_in
    const std::string label = client_label();
    auto c = co_await client::connect_with_ticket(to, label, std::move(*store), options);
    if (c) co_return c;
    if (client::is_login_required(c.error()))
        co_return fail(std::move(c.error()).context(
            fmt::format("새 서버 {0} 에 로그인돼 있지 않습니다. `hvk --server {0} login` 으로 "
                        "먼저 로그인합니다",
                        to)));
    co_return fail(std::move(c.error()).context(fmt::format("새 서버 {} 에 접속하지 못했습니다", to)));
}

// The last whole second of a move's wait: every kiosk sent an order has 420 seconds in all.
constexpr std::int64_t last_move_second = 419;

// Where a kiosk that has not decided yet stands, as the two fleet views show it.
std::string_view move_step(const proto::KioskId& kiosk, const proto::FleetSnapshot& current,
                           const proto::FleetSnapshot& target, bool same) {
    // With the same server on both sides the target view is just the current one again, so being
    // online there would say nothing about a move.
    if (!same) {
        if (const auto* there = find_view(target, kiosk); there && there->online_since)
            return "새 서버에 붙어 확인을 기다리는 중";
    }
    // Reached when the new server does not show the kiosk online. Between the two servers it is
    // online on neither, which gives the last text.
    if (const auto* here = find_view(current, kiosk); here && here->online_since) return "지금 서버에 연결돼 있음";
    return "다시 붙기를 기다리는 중";
}

}  // namespace

// Needs no connection, so a bad --to ends with exit status 2 before anything is asked of a server.
Status check_move_target(const std::string& to) {
    const auto sep = to.find("://");
    const std::string_view scheme = sep == std::string::npos ? std::string_view() : std::string_view(to).substr(0, sep);
    // The scheme may be in any case: for WSS the separator is found at 3 and the three letters
    // before it match wss. A text without the separator has an empty scheme and fails.
    const bool form = sep != std::string::npos && (equal_nocase(scheme, "ws") || equal_nocase(scheme, "wss"));
    if (!form || to.find_first_of("?#") != std::string::npos)
        return fail(stop(2, fmt::format("--to 는 ws:// 나 wss:// 로 시작하는 서버 주소여야 합니다: {}", to)));
    // The kiosks would follow the order and then speak, credentials and all, over a plain link.
    auto address = net::read_link_address(trim_unicode_space(to));
    // Only the error for a plain link that leaves the machine is turned into a message here.
    if (!address && address.error().find_kind<net::PlainOffLoopback>())
        return fail(stop(2, fmt::format("ws:// 는 키오스크 PC 안의 서버에만 씁니다. 다른 서버로 옮기려면 --to 에 "
                                        "wss:// 주소를 줍니다: {}",
                                        to)));
    return {};
}

// Takes a web address, or a folder on the kiosk when the operator also says that a folder is
// meant. Without that flag a path is turned down, so a mistyped address is not taken for a folder.
Status check_move_releases(const std::string& releases, bool releases_folder) {
    const std::string_view t = trim_unicode_space(releases);
    std::string_view rest;
    if (starts_with_nocase(t, "http://"))
        rest = t.substr(7);
    else if (starts_with_nocase(t, "https://"))
        rest = t.substr(8);
    // The part up to the first slash must not be empty, so a rest of h/r passes and /r does not.
    // An @ would bring a user name or password into the order, and ? or # would break paths added
    // after it.
    if (!rest.empty() && rest.substr(0, rest.find('/')).size() > 0 && rest.front() != '/' &&
        rest.find_first_of(" #?@\\") == std::string_view::npos)
        return {};
    if (releases_folder && kiosk_absolute_path(releases)) return {};
    return fail(stop(2, fmt::format("--releases 는 http:// 나 https:// 주소여야 합니다(사용자 이름, 비밀번호, `?`, `#` "
                                    "없이). 키오스크 PC 의 폴더를 주려면 절대 경로에 --releases-folder 를 함께 "
                                    "줍니다: {}",
                                    releases)));
}

// Compares the written text, without case and without slashes at the end: Hub/ equals hub. Nothing
// is resolved, so an address with its default port spelled out differs from the same one without
// it.
bool same_server(std::string_view a, std::string_view b) {
    a = without_trailing_slashes(a);
    b = without_trailing_slashes(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Keeps the order of the views. The power state is the one in the snapshot they came from.
std::vector<std::string> power_label(const std::vector<proto::DeviceView>& views) {
    std::vector<std::string> out;
    out.reserve(views.size());
    for (const auto& v : views)
        out.push_back(fmt::format("{}({})", v.kiosk_id.str(), v.online_since ? "켜져 있음" : "꺼져 있음"));
    return out;
}

// Builds text only. The caller has already refused the same server without releases, so the empty
// fallback for releases is not seen in that case.
std::string move_plan(const std::vector<proto::DeviceView>& chosen, const std::string& to,
                      const std::optional<std::string>& releases, bool same) {
    const std::string list = join(power_label(chosen));
    if (same)
        return fmt::format(
            "{} 의 보관소를 {} 로 바꾸려고 합니다. 서버는 그대로입니다. 켜져 있는 기기에 서명한 명령을 "
            "보냅니다. 바꾸려면 --yes 를 함께 줍니다.",
            list, releases.value_or(""));
    const std::string store = releases ? fmt::format("보관소는 {} 로", *releases) : "보관소는 쓰던 것 그대로";
    return fmt::format(
        "{} 를 {} 로 옮기려고 합니다. {} 둡니다. 새 서버에 이 기기들을 넣고, 켜져 있는 기기에 서명한 "
        "명령을 보냅니다. 기기는 새 서버에 받아들여질 때만 옮기고 아니면 지금 서버에 남습니다. "
        "옮기려면 --yes 를 함께 줍니다.",
        list, to, store);
}

// Decides one kiosk from the newest views, or returns empty to keep waiting. The new server is
// asked first, because a kiosk that arrived there may still have an older report on the current
// one.
std::optional<ServerMoveEntry> move_verdict(const AwaitedMove& awaited, const proto::FleetSnapshot& current,
                                            const proto::FleetSnapshot& target) {
    if (const auto* there = find_view(target, awaited.kiosk_id); there && there->online_since) {
        // Being online there is not enough: the report must name this very order. With issued_at
        // 200 awaited, a kiosk that reports a move of 100 is still undecided.
        if (const auto* server = server_part(*there); server && server->moved == awaited.issued_at)
            return entry(awaited.kiosk_id, "moved", "새 서버에 연결됐습니다", 0, awaited.issued_at);
    }
    const auto* here = find_view(current, awaited.kiosk_id);
    const auto* server = here ? server_part(*here) : nullptr;
    // The same rule for the current server: a last result that belongs to an earlier order must
    // not be taken as the answer to this one.
    if (!server || !server->last || server->last->issued_at != awaited.issued_at) return std::nullopt;
    const std::string detail = server->last->detail.value_or("");
    switch (server->last->result) {
        case proto::MoveResult::Reverted:
            return entry(awaited.kiosk_id, "reverted", fmt::format("지금 서버에 남았습니다: {}", detail), 6,
                         awaited.issued_at);
        case proto::MoveResult::Refused: return entry(awaited.kiosk_id, "refused", detail, 6, awaited.issued_at);
        // Another result is not a failure, so the kiosk stays in the waiting list until the new
        // server shows it or time runs out.
        default: return std::nullopt;
    }
}

// For kiosks still undecided at the deadline. Exit status 5 says that the outcome is unknown, not
// that the move failed.
std::vector<ServerMoveEntry> move_timeout_results(const std::vector<AwaitedMove>& awaited) {
    std::vector<ServerMoveEntry> out;
    for (const auto& a : awaited)
        out.push_back(entry(a.kiosk_id, "timeout",
                            "기한 안에 결과를 받지 못했습니다. `hvk diagnose` 의 서버 칸으로 확인하세요", 5,
                            a.issued_at));
    return out;
}

// Guards the step between signing and sending. An order for another kiosk, key, server or store
// does not match, and an absent releases matches only an absent one. The issued_at is not
// compared, since the signer chooses it.
bool order_is_the_one_asked(const proto::MoveOrder& order, const proto::ApprovedDevice& device, const std::string& to,
                            const std::optional<std::string>& releases) {
    return order.kiosk == device.kiosk_id && order.device == device.public_key && order.server == to &&
           order.releases == releases;
}

asio::awaitable<Status> move_server(const Context& ctx, const cmd::MoveServer& args) {
    const MoveSettings settings;  // named (g++ 12 rule: hv/async/named_arguments.hpp)
    co_return co_await move_server_with(ctx, args, settings);
}

// Does the work of move_server with the clock and signing tool passed in. The arguments and
// settings are references, so the caller keeps them alive until the coroutine ends.
asio::awaitable<Status> move_server_with(const Context& ctx, const cmd::MoveServer& args,
                                         const MoveSettings& settings) {
    if (auto checked = check_move_target(args.to); !checked) co_return checked;
    if (args.releases) {
        if (auto checked = check_move_releases(*args.releases, args.releases_folder); !checked) co_return checked;
    }
    const bool same = same_server(ctx.server, args.to);
    if (same && !args.releases)
        co_return fail(stop(2, fmt::format("--to 가 지금 서버({})와 같습니다. 보관소만 바꾸려면 --releases 를 함께 "
                                           "줍니다.",
                                           ctx.server)));

    HV_CO_TRY(current, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(first, co_await client::request_fleet(*current));

    // Holds copies, taken once. Whether a kiosk counts as online below is decided by this first
    // snapshot.
    std::vector<proto::DeviceView> chosen;
    if (args.channel) {
        for (const auto& v : first->devices)
            if (v.channel == *args.channel) chosen.push_back(v);
        if (chosen.empty())
            co_return fail(stop(
                7, fmt::format("{} 채널에 기기가 없습니다.", *args.channel == proto::Channel::Dev ? "dev" : "prod")));
    } else {
        for (const auto& kiosk : args.kiosks) {
            // An unknown kiosk ends the run here, before any of the named ones was touched.
            HV_CO_TRY(view, find_device(*first, kiosk));
            chosen.push_back(std::move(*view));
        }
    }
    // Placed after the lookup so the plan can name the kiosks and their power state, and before
    // the new server is contacted or anything changes.
    if (!args.yes) co_return fail(stop(2, move_plan(chosen, args.to, args.releases, same)));

    // Both stay empty when only the store changes; they are read only where same is false.
    std::optional<client::OperatorConnection> target_connection;
    std::optional<proto::FleetSnapshot> target_first;
    if (!same) {
        // Opened before the first order is signed, so a missing login on the new server stops the
        // run while the kiosks are untouched.
        HV_CO_TRY(opened, co_await connect_target(args.to));
        target_connection.emplace(std::move(*opened));
        HV_CO_TRY(snapshot, co_await client::request_fleet(*target_connection));
        target_first = std::move(*snapshot);
    }

    std::vector<ServerMoveEntry> results;
    std::vector<AwaitedMove> waiting;
    for (const auto& view : chosen) {
        const proto::KioskId& kiosk = view.kiosk_id;
        if (!same) {
            // A kiosk already online on the new server needs no order and counts as success, which
            // lets the same command be repeated after a partial run.
            if (const auto* there = find_view(*target_first, kiosk); there && there->online_since) {
                results.push_back(entry(kiosk, "already", fmt::format("이미 {} 에 연결돼 있습니다", args.to), 0));
                continue;
            }
        }
        // Needed for a change of store as well, because the public key it returns goes into the
        // order.
        auto exported = co_await client::request_export_device(*current, view.kiosk_id);
        Status registered = exported ? Status{} : Status(std::unexpected(exported.error()));
        // Must come before the order: the kiosk moves only if the new server accepts it, and for
        // that it has to be known there.
        if (exported && !same) registered = co_await client::request_import_device(*target_connection, *exported);
        if (!registered) {
            // A lost login would fail for the following kiosks too, so it ends the run. Other
            // failures are noted for this kiosk and the loop goes on.
            if (client::is_login_required(registered.error())) co_return fail(std::move(registered.error()));
            results.push_back(entry(kiosk, "not_registered",
                                    fmt::format("새 서버에 넣지 못해 보내지 않았습니다: {}", registered.error().text()),
                                    1));
            continue;
        }
        // Checked after the import on purpose: an offline kiosk is already registered on the new
        // server, as its message says, and needs just the order on a later run.
        if (!view.online_since) {
            results.push_back(entry(kiosk, "offline",
                                    same ? "꺼져 있어 보내지 않았습니다. 켜진 뒤 같은 명령을 다시 합니다"
                                         : "꺼져 있어 보내지 않았습니다. 새 서버에는 넣어 두었습니다. 켜진 뒤 같은 "
                                           "명령을 다시 합니다",
                                    4));
            continue;
        }
        HV_CO_TRY(signed_move, sign_move(view.kiosk_id, exported->public_key, args.to, args.releases, settings.tool));
        // Reads back what was signed instead of relying on what was asked for, so the check below
        // covers the bytes that are going to be sent.
        auto order = release::read_move_order(signed_move->signed_move.order);
        if (!order) co_return fail(Error(order.error().text()));
        // A mismatch ends the whole run and not just this kiosk, since the signing tool would be
        // used for the next ones as well.
        if (!order_is_the_one_asked(*order, *exported, args.to, args.releases))
            co_return fail("hv-release 가 요청과 다른 명령에 서명했습니다. 보내지 않았습니다");

        // Named (g++ 12 rule: hv/async/named_arguments.hpp).
        proto::DeviceCommand command = proto::DeviceCommandMoveServer{signed_move->signed_move};
        auto sent = co_await client::send_command(*current, view.kiosk_id, std::move(command));
        if (!sent) {
            if (client::is_login_required(sent.error())) co_return fail(std::move(sent.error()));
            results.push_back(send_failure(kiosk, sent.error()));
            continue;
        }
        // Goes to standard error, which keeps standard output for the result, above all with
        // --json.
        print_err(fmt::format("{}: {}\n", kiosk.str(), sent->value_or("")));
        // The issued_at of the signed order is what move_verdict later compares with the reports.
        waiting.push_back({kiosk, order->issued_at});
    }

    if (!waiting.empty()) {
        async::SteadyClock& clock = settings.clock ? *settings.clock : async::SteadyClock::real();
        const auto start = clock.now();
        WaitLine line(fmt::format("  기기의 판정을 기다리는 중. 최대 {} 기다립니다", span_text(last_move_second + 1)),
                      clock, err_is_terminal(), print_err);
        // The cast cuts off fractions, so 419.9 seconds still counts as 419 and polls again, while
        // 420 ends the loop.
        while (!waiting.empty() &&
               std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count() <= last_move_second) {
            co_await clock.sleep_until(clock.now() + std::chrono::seconds(2));
            // A failed fetch from either server ends the command with that error; there is no
            // retry at this level.
            HV_CO_TRY(here, co_await client::request_fleet(*current));
            std::optional<proto::FleetSnapshot> there;
            if (!same) {
                HV_CO_TRY(got, co_await client::request_fleet(*target_connection));
                there = std::move(*got);
            }
            // For a change of store one view serves as both, so move_verdict can find the answer
            // in either of its two places.
            const proto::FleetSnapshot& target = same ? *here : *there;
            // Collects the undecided kiosks in a new list, as removing them from waiting would
            // upset the loop that reads it.
            std::vector<AwaitedMove> still;
            for (const auto& awaited : waiting) {
                if (auto decided = move_verdict(awaited, *here, target)) {
                    line.step(awaited.kiosk_id.str(), fmt::format("판정 {}", decided->result));
                    results.push_back(std::move(*decided));
                } else {
                    line.step(awaited.kiosk_id.str(), move_step(awaited.kiosk_id, *here, target, same));
                    still.push_back(awaited);
                }
            }
            waiting = std::move(still);
        }
        line.end();
        for (auto& late : move_timeout_results(waiting)) results.push_back(std::move(late));
    }

    // Entries were added in the order they were decided, so they are sorted by kiosk to give the
    // same order on each run.
    std::stable_sort(results.begin(), results.end(), [](const ServerMoveEntry& a, const ServerMoveEntry& b) {
        return a.kiosk_id.str() < b.kiosk_id.str();
    });
    if (ctx.json) {
        // The full result is printed before the exit status is worked out, so a run with failures
        // still shows what happened to each kiosk.
        if (auto printed = print_json(ServerMoveResult{ctx.server, args.to, args.releases, results}); !printed)
            co_return printed;
    } else {
        std::string text;
        for (const auto& r : results) text += fmt::format("{}: {} {}\n", r.kiosk_id.str(), r.result, r.detail);
        print_out(text);
    }
    int worst = 0;
    // The largest status wins: entries with 0, 4 and 6 end the tool with 6.
    for (const auto& r : results) worst = std::max(worst, r.exit_status);
    if (worst == 0) co_return Status{};
    co_return fail(stop(worst, "옮기지 못한 기기가 있습니다."));
}

}  // namespace hv::hvk
