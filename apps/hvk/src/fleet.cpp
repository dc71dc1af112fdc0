// status (once or watched), pending, approve, reject and audit: one fleet snapshot or one audit
// answer per drawing, printed as text for people or as JSON for scripts.
#include <chrono>
#include <csignal>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/client/rows.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/tables.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

// A fleet's output goes to standard output in parts of this size as it is made.
constexpr std::size_t output_part = 256 * 1024;
// Clears the terminal and moves the cursor to the top left, so each drawing of the watch replaces
// the one before.
constexpr std::string_view clear_screen = "\x1b[2J\x1b[H";
constexpr const char* same_key_warning =
    "이미 승인된 기기와 ID 가 같고 키가 다릅니다. PC 를 바꿨거나 다시 설치한 경우에만 승인하세요. 승인하면 예전 "
    "키로는 접속할 수 없게 됩니다.";

// The connection lives for this one request and ends with the coroutine. Commands that ask for
// more than the snapshot open their own and keep it.
asio::awaitable<Result<proto::FleetSnapshot>> fetch_fleet(const Context& ctx) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    co_return co_await client::request_fleet(*connection);
}

std::string codes_of(const std::vector<const proto::PendingDevice*>& entries) {
    std::string out;
    for (const auto* e : entries) out += (out.empty() ? "" : ", ") + e->fingerprint.str();
    return out;
}

// Wraps the entry in a snapshot of its own so that pending_rows formats it exactly as in the list.
// `at` has to be the time of the real snapshot, because the waiting time is worked out from it.
client::PendingRow row_of(const proto::PendingDevice& entry, std::int64_t at) {
    proto::FleetSnapshot one;
    one.at = at;
    one.pending.push_back(entry);
    return client::pending_rows(one).front();
}

}  // namespace

// ---- texts ----

Result<proto::PendingDevice> pick_pending(const std::vector<proto::PendingDevice>& pending, const KioskId& kiosk,
                                          const std::optional<Fingerprint>& code) {
    // Holds pointers into the caller's list, which is why the chosen entry is returned as a copy.
    // Several devices can wait under one kiosk ID, told apart by their fingerprints.
    std::vector<const proto::PendingDevice*> candidates;
    for (const auto& p : pending)
        if (p.kiosk_id == kiosk) candidates.push_back(&p);
    if (candidates.empty())
        return fail(
            fmt::format("{} 는 승인을 기다리고 있지 않습니다. `hvk pending` 으로 목록을 확인하세요. (런처가 "
                        "서버에 연결돼 있는 동안에만 목록에 나옵니다)",
                        kiosk.str()));
    // A given code is compared even when just one device waits, so a mistyped code ends in an
    // error instead of picking that device anyway.
    if (code) {
        for (const auto* c : candidates)
            if (c->fingerprint == *code) return *c;
        return fail(fmt::format("{} 가 기다리고 있지만 확인 코드가 다릅니다. 입력한 코드: {}, 서버가 본 코드: {}",
                                kiosk.str(), code->str(), codes_of(candidates)));
    }
    // Without a code the choice has to be unambiguous. Two devices under one ID give an error that
    // lists both codes.
    if (candidates.size() > 1)
        return fail(fmt::format("{} 로 기다리는 기기가 {}대입니다. `--code` 로 확인 코드를 지정하세요: {}", kiosk.str(),
                                candidates.size(), codes_of(candidates)));
    return *candidates.front();
}

std::string pending_table(const proto::FleetSnapshot& snapshot) {
    if (snapshot.pending.empty())
        return "승인을 기다리는 기기가 없습니다. 런처가 서버에 연결돼 있는 동안에만 여기에 나타납니다.\n";
    std::vector<std::vector<std::string>> rows;
    const auto pending = client::pending_rows(snapshot);
    for (const auto& r : pending) rows.push_back({r.kiosk_id, r.code, r.hostname, r.remote_addr, r.launcher, r.waited});
    std::string out = render_table({"기기", "확인 코드", "PC 이름", "접속한 주소", "런처", "기다린 시간"}, rows);
    // The warnings follow the table, one for each waiting device that would replace the key of an
    // approved one.
    for (const auto& r : pending)
        if (r.replaces_approved) out += fmt::format("\n{}: {}\n", r.kiosk_id, same_key_warning);
    out += "\n승인: hvk approve <기기>    거절: hvk reject <기기>\n";
    return out;
}

std::string approve_block(const proto::PendingDevice& entry, std::int64_t at) {
    const client::PendingRow r = row_of(entry, at);
    std::string out = render_pairs({{"기기", r.kiosk_id},
                                    {"확인 코드", r.code},
                                    {"PC 이름", r.hostname},
                                    {"운영체제", r.os},
                                    {"접속한 주소", r.remote_addr},
                                    {"런처", r.launcher},
                                    {"기다린 시간", r.waited}});
    if (r.replaces_approved) out += fmt::format("\n  주의: {}\n", same_key_warning);
    return out;
}

// Prints the entries in the order given; both callers turn the server's answer round first. Empty
// cells become a dash so that a column does not look broken.
std::string audit_table(const std::vector<proto::AuditEntry>& entries) {
    if (entries.empty()) return "맞는 기록이 없습니다.\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& e : entries)
        rows.push_back({utc_time_text(e.at), e.action, e.kiosk_id.empty() ? "-" : e.kiosk_id,
                        e.detail.empty() ? "-" : e.detail, e.client});
    return render_table({"시각(UTC)", "한 일", "기기", "결과", "도구"}, rows);
}

// ---- handlers ----

// The JSON form of `status` and `pending`: the snapshot's time and one of its lists.
template <class List>
Status print_snapshot_list(std::int64_t at, const char* key, const List& list) {
    write_snapshot_list(at, key, list, output_part, print_out);
    return {};
}

asio::awaitable<Status> status(const Context& ctx) {
    HV_CO_TRY(snapshot, co_await fetch_fleet(ctx));
    if (!ctx.json)
        write_status_text(*snapshot, output_part, print_out);
    else
        write_snapshot_list(snapshot->at, "devices", snapshot->devices, output_part, print_out);
    // Moves the snapshot away, so this has to stay after the last write that reads it.
    leave_to_exit(std::move(*snapshot));
    co_return Status{};
}

// Draws the fleet every two seconds over one connection kept between passes. A failed pass drops
// it and the next one connects again. The loop ends on Ctrl+C, with success, or when a login is
// required, with that error.
asio::awaitable<Status> status_watch(const Context& ctx) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    asio::signal_set signals(executor, SIGINT);
    bool interrupted = false;
    // The handler refers to locals of this coroutine. When the coroutine ends, the signal set
    // cancels the wait and the handler is still called, with an error, after those locals are
    // gone. It therefore has to return before touching them.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        interrupted = true;
        timer.cancel();
    });

    std::optional<client::OperatorConnection> connection;
    for (;;) {
        // Only a starting value: either the failed connect or the request below replaces it before
        // it is read.
        Result<proto::FleetSnapshot> snapshot = fail("");
        if (!connection) {
            auto opened = co_await connect_logged_in(ctx.server);
            if (opened)
                connection.emplace(std::move(*opened));
            else
                snapshot = fail(std::move(opened.error()));
        }
        if (connection) snapshot = co_await client::request_fleet(*connection);

        if (snapshot) {
            print_out(fmt::format("{}{}\n(2초마다 갱신, Ctrl+C 로 종료)\n", clear_screen, status_text(*snapshot)));
        } else {
            // Trying again cannot bring back a missing login, so this one failure ends the watch
            // instead of being retried.
            if (client::is_login_required(snapshot.error())) co_return fail(std::move(snapshot.error()));
            connection.reset();
            print_out(fmt::format("{}서버에 연결할 수 없습니다. 다시 시도하는 중…\n  {}\n", clear_screen,
                                  snapshot.error().text()));
        }

        // Ctrl+C during the request finds no timer wait to cancel, and without this check a full
        // wait would follow. The check after the wait covers a signal that cut the wait short.
        if (interrupted) co_return Status{};
        timer.expires_after(std::chrono::seconds(2));
        co_await timer.async_wait(async::use_tuple);
        if (interrupted) co_return Status{};
    }
}

asio::awaitable<Status> pending(const Context& ctx) {
    HV_CO_TRY(snapshot, co_await fetch_fleet(ctx));
    if (!ctx.json) {
        print_out(pending_table(*snapshot));
        co_return Status{};
    }
    co_return print_snapshot_list(snapshot->at, "pending", snapshot->pending);
}

// Shows the device before asking. `args.yes` skips the question but not the block, so the output
// still records which device was approved. A refusal at the prompt sends nothing and counts as
// success.
asio::awaitable<Status> approve(const Context& ctx, const cmd::Approve& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
    HV_CO_TRY(chosen, pick_pending(snapshot->pending, args.kiosk, args.code));

    print_out(approve_block(*chosen, snapshot->at));
    if (!args.yes) {
        print_out("\n키오스크 화면에 보이는 확인 코드와 같은지 확인해 주세요.\n");
        HV_CO_TRY(yes, confirm("이 기기를 승인할까요?"));
        if (!*yes) {
            print_out("승인하지 않았습니다.\n");
            co_return Status{};
        }
    }
    // Sends the fingerprint that was just shown along with the ID, so the request names the device
    // the operator compared and not merely its kiosk ID.
    HV_CO_TRY(done, co_await client::request_approve(*connection, chosen->kiosk_id, chosen->fingerprint));
    print_out(fmt::format("{} 를 승인했습니다.\n", args.kiosk.str()));
    co_return Status{};
}

// Asks no question. When several devices wait under the ID, pick_pending insists on a code before
// anything is sent.
asio::awaitable<Status> reject(const Context& ctx, const cmd::Reject& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
    HV_CO_TRY(chosen, pick_pending(snapshot->pending, args.kiosk, args.code));
    HV_CO_TRY(done, co_await client::request_reject(*connection, chosen->kiosk_id, chosen->fingerprint));
    print_out(fmt::format("{} (확인 코드 {}) 를 돌려보냈습니다.\n", args.kiosk.str(), chosen->fingerprint.str()));
    co_return Status{};
}

asio::awaitable<Status> audit(const Context& ctx, const cmd::Audit& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(entries, co_await client::request_audit(*connection, args.kiosk, args.since, args.action,
                                                      args.with_log_reads, args.lines));
    // Reversed once for both outputs, so the table and the JSON list run in the same order.
    std::vector<proto::AuditEntry> oldest_first(entries->rbegin(), entries->rend());
    if (!ctx.json) {
        print_out(audit_table(oldest_first));
        co_return Status{};
    }
    co_return print_json_tree([&](json::Writer& w) {
        w.begin_object();
        w.key("entries");
        json::write(w, oldest_first);
        w.end_object();
    });
}

}  // namespace hv::hvk
