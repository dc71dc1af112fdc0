/*
 * Moves the launcher from the server it was installed with to one named in a signed order, and
 * keeps the result in state/server.json. load_server_move rebuilds the state at start; apply_move
 * checks an order, then either commits it at once, when the server in use stays the same, or saves
 * a trial. start_trial_link runs a link to the new server, take_trial_end collects how it ended,
 * and on_trial_result commits or drops the trial. All of them work on one ServerMoveState, and
 * current_choice says which server and store are in force; a trial does not change that answer
 * until it is committed.
 */
#include "hv/launcher/server_move.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "hv/async/never.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/decimal.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/launcher/link_opening.hpp"
#include "hv/log.hpp"
#include "hv/net/address.hpp"
#include "hv/release/move_order.hpp"
#include "hv/slots/files.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {

// An address as the log shows it: a user name and password written into it (which the store
// and the link refuse anyway) are not logged in the clear.
std::string without_user_info(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::string(address);
    // The user info can only stand between `://` and the first `/`, `?` or `#`, so an `@` further
    // on in the path is left alone. With none of those three, the search gives npos and min()
    // turns it into the end of the text.
    const auto start = scheme + 3;
    const auto end = std::min(address.find_first_of("/?#", start), address.size());
    const auto at = address.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    return std::string(address.substr(0, start)) + "***@" + std::string(address.substr(start + at + 1));
}

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr hv::log::Target log("hv_launcher::server_move");
constexpr hv::log::Target link_log("hv_launcher::link");

// In milliseconds. apply_move grants it on the signing time, on the expiry and on the newest order
// it remembers.
constexpr std::int64_t clock_tolerance_ms = 600'000;
constexpr std::string_view no_key_text = "이 런처에는 믿는 서명 열쇠가 없다. 서버를 옮기지 않는다";
constexpr std::string_view untrusted_move = "적어 둔 서버 옮기기를 믿을 수 없어 쓰지 않는다";
constexpr std::string_view untrusted_trial = "적어 둔 서버 옮기기 시험을 믿을 수 없어 버린다";

// Dereferences the trusted key without a test, so each caller makes sure first that there is one.
// The order's times are not judged here: apply_move does that for a new order, and a saved one may
// well be past its expiry.
Result<proto::MoveOrder> verify(const ServerMoveState& state, const proto::SignedMove& signed_move) {
    return release::verify_signed_move(signed_move, *state.trusted_key, state.kiosk, state.device);
}

// A saved order checked again at start; when it cannot be trusted, that is logged as `refused`.
std::optional<proto::MoveOrder> reverified(const ServerMoveState& state, const proto::SignedMove& signed_move,
                                           std::string_view refused) {
    if (!state.trusted_key) {
        log.error(refused, {{"reason", no_key_text}});
        return std::nullopt;
    }
    auto order = verify(state, signed_move);
    if (!order) {
        log.error(refused, {{"reason", order.error().text()}});
        return std::nullopt;
    }
    return std::move(*order);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // tolower takes an int that must fit an unsigned char; a negative char from a non-ASCII byte
    // would be undefined behaviour without the inner cast.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
    text = hv::trim_unicode_space(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The refusal text of a new server address or store, none when both can be used.
std::optional<std::string> address_refusal(const ServerMoveState& state, const proto::MoveOrder& order) {
    // The checks run from the text of the address to the store, and the first that fails names the
    // reason. Messages quote the server as the order wrote it, while the parsing works on the
    // trimmed text.
    const std::string& server = order.server;
    const std::string_view trimmed = hv::trim_unicode_space(server);
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed) return fmt::format("서버 주소로 읽을 수 없다({}): {}", server, parsed.error().message());
    const std::string scheme = lower_ascii(parsed->scheme());
    if (scheme != "ws" && scheme != "wss") return "서버 주소는 ws:// 나 wss:// 여야 한다: " + server;
    if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
        return "서버 주소에 사용자 이름, 비밀번호, `?`, `#` 을 붙일 수 없다: " + server;
    // The link would refuse it at every attempt: an order for it is refused here, in the link's words.
    if (auto address = net::read_link_address(trimmed); !address && address.error().find_kind<net::PlainOffLoopback>())
        return "ws:// 는 이 PC 안의 서버에만 쓴다. 다른 서버는 wss:// 로 적는다: " + server;
    // Asked only when the order names a store and a check has been set; without the hook a store
    // is taken as it is.
    if (order.releases && state.check_store) {
        if (auto refused = state.check_store(*order.releases))
            return fmt::format("보관소를 쓸 수 없다({}): {}", *order.releases, *refused);
    }
    return std::nullopt;
}

// Must run while state.committed still holds the move being replaced, because the store is
// inherited from it. If order A names a store and B and C name none, B keeps A as releases_from,
// and C finds no store in B and takes over B's releases_from, which is A again. The whole signed
// order is kept rather than just its store, so that the next start can verify it.
ServerMoveState::Commit build_commit(const ServerMoveState& state, const HeldOrder& order) {
    ServerMoveState::Commit commit{order, state.installed_server, std::nullopt};
    if (!order.order.releases && state.committed) {
        commit.releases_from =
            state.committed->order.order.releases ? state.committed->order : state.committed->releases_from;
    }
    return commit;
}

std::optional<std::string> store_of(const ServerChoice& choice) { return choice.releases; }

using async::never;

// Shared by the two ways a trial can end without its own answer: an exception in the link, and a
// task dropped before it sent a result.
constexpr std::string_view stopped_prefix = "새 서버에 붙어 보다 멈췄다: ";

}  // namespace

// ---- server.json ----

Result<std::optional<Saved>> read_saved(const fs::path& path) {
    // Three answers: an error when the file cannot be read or decoded, an empty optional when
    // there is no file, and otherwise the content. load_server_move needs the difference to decide
    // whether a warning is due.
    auto bytes = read_file_if_present(path, hv::state_file_limit);
    if (!bytes) return fail(std::move(bytes.error()).context(path.string() + " 를 읽지 못했다"));
    if (!*bytes) return std::nullopt;
    auto saved = hv::json::decode<Saved>(**bytes);
    if (!saved) return fail(std::move(saved.error()).context(path.string() + " 를 해석하지 못했다"));
    return std::move(*saved);
}

// Writes the signed form of each order, not the fields read from it, so a start can check the
// signatures again instead of believing the file. The progress of a trial is not written.
Saved saved_of(const ServerMoveState& state) {
    Saved saved;
    if (state.committed) {
        const auto& c = *state.committed;
        saved.committed = SavedCommit{c.order.signed_move, c.over, std::nullopt};
        if (c.releases_from) saved.committed->releases_from = c.releases_from->signed_move;
    }
    if (state.trial)
        saved.trial = SavedTrial{state.trial->order.signed_move, state.trial->started_at, state.trial->deadline};
    saved.last = state.last;
    return saved;
}

Status save_saved(const ServerMoveState& state) {
    return slots::write_json_text_atomic(state.path, hv::json::encode_pretty(saved_of(state)), state.write_seam);
}

// For outcomes that stand in memory whether or not the disk takes them. Where the file has to
// agree before going on, apply_move and commit_trial call save_saved and undo their change on
// failure.
void save_or_warn(const ServerMoveState& state) {
    if (auto saved = save_saved(state); !saved)
        log.warn("서버 옮기기의 결과를 적어 두지 못했다", {{"error", saved.error()}});
}

// ---- rules ----

std::chrono::seconds trial_window_from(const char* text) {
    // Used when the variable is not set or is not a decimal number.
    constexpr std::chrono::seconds fallback{300};
    const auto value = text ? unsigned_decimal(text) : std::nullopt;
    if (!value) return fallback;
    // Beyond what a duration holds, the window is as good as endless.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    // The cap is the largest int64 divided by 1000, because callers turn the window into
    // milliseconds and the product has to fit in 64 bits.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(*value, most)));
}

std::chrono::seconds trial_window() { return trial_window_from(std::getenv("HV_SERVER_MOVE_TRIAL_SECS")); }

bool same_address(std::string_view a, std::string_view b) {
    a = without_trailing_slashes(a);
    b = without_trailing_slashes(b);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string format_time(std::int64_t ms) { return hv::format_utc_ms(ms); }

// Copies issued_at from the order as well as its addresses: through state.last it is what
// apply_move compares later orders with, so a refused or reverted order cannot be played again.
proto::MoveOutcome make_outcome(const proto::MoveOrder& order, proto::MoveResult result, std::string detail,
                                std::int64_t at) {
    return proto::MoveOutcome{order.server, order.releases, order.issued_at, result, std::move(detail), at};
}

// ---- start-up ----

ServerMoveState load_server_move(const MoveStart& start) {
    ServerMoveState state{.path = start.data_dir / "state" / "server.json",
                          .kiosk = start.kiosk,
                          .device = start.device,
                          .installed_server = start.installed_server,
                          .installed_releases = start.installed_releases,
                          .trusted_key = start.trusted_key,
                          .window = start.window,
                          .committed = {},
                          .trial = {},
                          .last = {},
                          .trial_task = {},
                          .trial_progress = {},
                          .check_store = {},
                          .replace_store = {}};

    // 1. The file, else its backup.
    std::optional<Saved> saved;
    // The backup is tried both when the main file is missing and when it is broken. If it does not
    // help, only a broken main file is worth a warning; a missing one is what a launcher that
    // never moved has.
    auto main_file = read_saved(state.path);
    if (main_file && *main_file) {
        saved = std::move(**main_file);
    } else if (auto backup = read_saved(backup_path(state.path)); backup && *backup) {
        saved = std::move(**backup);
    } else if (!main_file) {
        log.warn("적어 둔 서버 옮기기를 읽지 못했다. 설치할 때 받은 서버를 쓴다", {{"error", main_file.error()}});
    }

    if (saved) {
        // Taken over before the orders are verified, so the time of the last order handled still
        // blocks older ones even if the commit or the trial below is rejected.
        state.last = saved->last;
        // 2. The committed move, checked again without looking at its times.
        if (saved->committed) {
            const auto& c = *saved->committed;
            if (auto order = reverified(state, c.order, untrusted_move)) {
                // `over` is the installed server as it was when the move was committed. If a move
                // went over A and the setup now says B, the setup is the newer word: the commit is
                // left out and B is used.
                if (!same_address(c.over, state.installed_server)) {
                    log.info("설치할 때 받은 서버가 옮길 때와 달라졌다. 다시 설치한 것으로 보고 설치 값을 쓴다",
                             {{"moved_to", order->server}, {"installed", state.installed_server}});
                } else {
                    state.committed = ServerMoveState::Commit{{c.order, std::move(*order)}, c.over, std::nullopt};
                    if (c.releases_from) {
                        // verify can be called directly here, since reverified has just passed and
                        // so there is a key. A failure costs only the inherited store: the move
                        // stays, and current_choice falls back to the installed store.
                        if (auto from = verify(state, *c.releases_from); !from)
                            log.error("보관소를 정한 명령을 믿을 수 없어 설치 값의 보관소를 쓴다",
                                      {{"reason", from.error().text()}});
                        else
                            state.committed->releases_from = HeldOrder{*c.releases_from, std::move(*from)};
                    }
                }
            }
        }
        // 3. The trial.
        if (saved->trial) {
            const auto& t = *saved->trial;
            if (auto order = reverified(state, t.order, untrusted_trial)) {
                // The trial was never put into the state, so saving now also removes it from the
                // file, and the next start does not report the same end again.
                if (start.now >= t.deadline) {
                    state.last =
                        make_outcome(*order, proto::MoveResult::Reverted,
                                     "런처가 꺼져 있는 사이에 시험 기한이 지났다. 쓰던 서버에 남는다", start.now);
                    save_or_warn(state);
                } else {
                    const std::int64_t window_ms = std::chrono::milliseconds(state.window).count();
                    // Tested by subtraction, because now + window_ms could itself overflow with a
                    // very long window.
                    const std::int64_t latest = start.now > std::numeric_limits<std::int64_t>::max() - window_ms
                                                    ? std::numeric_limits<std::int64_t>::max()
                                                    : start.now + window_ms;
                    // The saved deadline is wall time, and a clock set back while the launcher was
                    // off would stretch the trial. With a window of 300 s, a deadline 900 s ahead
                    // is cut to 300 s, while one 120 s ahead stays at 120 s.
                    state.trial = ServerMoveState::Trial{
                        {t.order, std::move(*order)}, t.started_at, std::min(t.deadline, latest), std::nullopt};
                }
            }
        }
    }

    const ServerChoice choice = current_choice(state);
    log.info("이 서버에 붙는다", {{"server", without_user_info(choice.server)},
                                  {"releases", without_user_info(choice.releases.value_or(""))},
                                  {"moved", state.committed.has_value()}});
    if (state.trial) log.info("하던 서버 옮기기 시험을 이어 간다", {{"to", state.trial->order.order.server}});
    return state;
}

// The server comes from the committed order, or from the setup when nothing is committed. The
// store is looked for in the committed order, then in the earlier order it inherits from, then in
// the setup.
ServerChoice current_choice(const ServerMoveState& state) {
    if (!state.committed) return {state.installed_server, state.installed_releases};
    const auto& c = *state.committed;
    if (c.order.order.releases) return {c.order.order.server, c.order.order.releases};
    if (c.releases_from && c.releases_from->order.releases)
        return {c.order.order.server, c.releases_from->order.releases};
    return {c.order.order.server, state.installed_releases};
}

proto::ServerReport server_report(const ServerMoveState& state) {
    const ServerChoice choice = current_choice(state);
    proto::ServerReport report{choice.server, choice.releases, std::nullopt, std::nullopt, state.last};
    // The time the order was signed, not the time the move was committed.
    if (state.committed) report.moved = state.committed->order.order.issued_at;
    if (state.trial) {
        const auto& t = *state.trial;
        report.trial = proto::MoveTrial{t.order.order.server,
                                        t.order.order.releases,
                                        t.order.order.issued_at,
                                        t.started_at,
                                        t.deadline,
                                        t.progress};
    }
    return report;
}

// ---- orders ----

std::expected<std::string, std::string> apply_move(ServerMoveState& state, const proto::SignedMove& signed_move,
                                                   std::int64_t now) {
    using R = std::expected<std::string, std::string>;
    // 1-2. Trust.
    if (!state.trusted_key) return R(std::unexpect, std::string(no_key_text));
    auto verified = verify(state, signed_move);
    if (!verified) return R(std::unexpect, verified.error().text());
    // Refers into `verified`, which has to live until the end of the function; what must outlast
    // the call is copied into `held` below.
    const proto::MoveOrder& order = *verified;

    // 3. Clocks, ten minutes either way.
    if (order.issued_at > now + clock_tolerance_ms)
        return R(std::unexpect,
                 fmt::format("명령의 서명 시각({})이 이 기기의 시계({})보다 10분 넘게 앞선다. 서명한 PC 나 이 기기의 "
                             "시계를 맞춘 뒤 다시 옮긴다",
                             format_time(order.issued_at), format_time(now)));
    if (order.expires_at + clock_tolerance_ms < now)
        return R(std::unexpect, fmt::format("기한({})이 지난 명령이다(이 기기의 시계 {}). hvk move-server 를 다시 하면 "
                                            "새로 서명한다",
                                            format_time(order.expires_at), format_time(now)));
    // The newest signing time among the committed order and the last one with an outcome, be it
    // moved, reverted or refused. A running trial is not counted, so sending its order again is
    // answered by step 4.
    std::optional<std::int64_t> newest;
    if (state.committed) newest = state.committed->order.order.issued_at;
    if (state.last) newest = std::max(newest.value_or(state.last->issued_at), state.last->issued_at);
    // An equal time is refused too, which is how the same order is recognised: after one signed at
    // 5000, 5000 fails and 5001 passes. A remembered time more than the tolerance ahead of this
    // clock is ignored; otherwise a clock that once ran far ahead would block every new order
    // until real time caught up.
    if (newest && *newest <= now + clock_tolerance_ms && order.issued_at <= *newest)
        return R(std::unexpect,
                 fmt::format("이미 따른 명령({})보다 먼저 서명한 명령이다. 같은 명령을 다시 받은 것이다. "
                             "hvk move-server 를 다시 하면 새로 서명한다",
                             format_time(*newest)));

    // 4. One move at a time.
    if (state.trial) return R(std::unexpect, "이미 " + state.trial->order.order.server + " 로 옮기는 중이다");

    // 5. The address and the store, recorded when refused.
    if (auto refused = address_refusal(state, order)) {
        // Refusals before this step leave no trace in the state. This one is recorded, so the
        // report shows it and the same order sent again stops at step 3.
        state.last = make_outcome(order, proto::MoveResult::Refused, *refused, now);
        save_or_warn(state);
        return R(std::unexpect, std::move(*refused));
    }

    // 6. The store after the move.
    const ServerChoice current = current_choice(state);
    // An order without a store keeps the one in use, the same result build_commit reaches through
    // releases_from.
    const std::optional<std::string> target_store = order.releases ? order.releases : current.releases;
    const HeldOrder held{signed_move, order};

    // 7. The server in use: at once.
    if (same_address(order.server, current.server)) {
        std::string text = target_store == current.releases
                               ? "이미 " + order.server + " 를 쓰고 있다"
                               : "서버는 그대로 두고 보관소를 " + target_store.value_or("") + " 로 바꿨다";
        // Built before the old commit is moved away on the next line, since build_commit reads the
        // store to inherit from it.
        auto commit = build_commit(state, held);
        auto previous = std::move(state.committed);
        auto previous_last = state.last;
        state.committed = std::move(commit);
        state.last = make_outcome(order, proto::MoveResult::Moved, text, now);
        if (auto saved = save_saved(state); !saved) {
            state.committed = std::move(previous);
            // Nothing was written, so the report must not claim the move either.
            state.last = std::move(previous_last);
            return R(std::unexpect, "적어 두지 못했다: " + saved.error().text());
        }
        return R(std::move(text));
    }

    // 8. Another server: a trial, saved before it starts.
    const std::int64_t window_ms = std::chrono::milliseconds(state.window).count();
    // state.last is left as it was: a trial has no outcome until it is committed or abandoned.
    state.trial = ServerMoveState::Trial{held, now, now + window_ms, std::nullopt};
    if (auto saved = save_saved(state); !saved) {
        // Without the saved trial a restart would know nothing of it, so it is dropped and the
        // order can be sent again.
        state.trial.reset();
        return R(std::unexpect, "시험을 적어 두지 못해 시작하지 않았다: " + saved.error().text());
    }
    log.info("서버 옮기기를 시험한다", {{"to", order.server}, {"releases", target_store.value_or("")}});
    return R(fmt::format("{} 에 붙어 본다. {}초 안에 받아들여지면 옮기고, 아니면 쓰던 서버에 남는다", order.server,
                         state.window.count()));
}

// Ends the trial in every case. On success the new choice is returned; if the file cannot be
// written, the old commit comes back, the outcome becomes Reverted and the caller gets the reason.
std::expected<ServerChoice, std::string> commit_trial(ServerMoveState& state, std::int64_t now) {
    if (!state.trial) return std::unexpected(std::string("시험 중인 옮기기가 없다"));
    const HeldOrder order = std::move(state.trial->order);
    state.trial.reset();
    // A copy, not a move: build_commit on the next line still reads state.committed.
    auto previous = state.committed;
    state.committed = build_commit(state, order);
    state.last = make_outcome(order.order, proto::MoveResult::Moved, "새 서버가 받아들였다", now);
    if (auto saved = save_saved(state); !saved) {
        state.committed = std::move(previous);
        std::string text = "새 서버가 받아들였지만 적어 두지 못해 쓰던 서버에 남는다: " + saved.error().text();
        state.last = make_outcome(order.order, proto::MoveResult::Reverted, text, now);
        save_or_warn(state);
        return std::unexpected(std::move(text));
    }
    return current_choice(state);
}

void abandon_trial(ServerMoveState& state, std::string reason, std::int64_t now) {
    if (!state.trial) return;
    // Copied out before the reset destroys the trial that holds it.
    const proto::MoveOrder order = state.trial->order.order;
    state.trial.reset();
    state.last = make_outcome(order, proto::MoveResult::Reverted, std::move(reason), now);
    save_or_warn(state);
}

// ---- the link's side ----

std::expected<std::string, std::string> on_move_server(ServerMoveState& state, const proto::SignedMove& signed_move) {
    // Taken before the order is applied, so the store in use before and after can be compared.
    // When only a trial begins, the choice has not changed and the store is not switched.
    const ServerChoice previous = current_choice(state);
    auto applied = apply_move(state, signed_move, state.wall->now_ms());
    if (!applied) {
        link_log.warn("서버 옮기기를 받지 않았다", {{"reason", applied.error()}});
        return applied;
    }
    switch_release_store(state, previous);
    return applied;
}

void start_trial_link(ServerMoveState& state, const asio::any_io_executor& executor, const Identity& identity,
                      const proto::HostInfo& host, const LinkSettings& settings) {
    // Calling it again while a trial link runs does nothing, so a caller need not remember whether
    // it has started one. A trial resumed by load_server_move starts here as well.
    if (!state.trial || state.trial_task) return;
    auto& clock = *settings.clock;
    // The deadline is wall time but the link measures on the steady clock, so only the remaining
    // time is carried over. A deadline of 500'000 at wall time 380'000 leaves 120'000 ms; one
    // already past leaves 0, not a negative span.
    const std::int64_t left_ms = std::max<std::int64_t>(state.trial->deadline - state.wall->now_ms(), 0);
    auto [progress, progress_view] = async::watch<std::optional<std::string>>(std::nullopt);
    // identity and settings go in as pointers, so both must outlive the trial link's coroutine.
    TrialLinkInputs inputs{device_url(state.trial->order.order.server),
                           &identity,
                           host,
                           clock.now() + std::chrono::milliseconds(left_ms),
                           std::move(progress),
                           progress_view,
                           &settings};
    auto [end_tx, end_rx] = async::one_shot<TrialEnd>();
    state.trial_task.emplace(std::move(end_rx));
    state.trial_progress.emplace(std::move(progress_view));
    asio::co_spawn(executor, run_trial_link(std::move(inputs)),
                   [tx = std::move(end_tx)](std::exception_ptr e, TrialEnd end) mutable {
                       // A link that throws still has to produce an end, or the trial would stay
                       // open; the exception becomes a refusal with its text as the reason.
                       if (e) {
                           std::string why = "알 수 없는 까닭";
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               why = ex.what();
                           } catch (...) {
                           }
                           end = TrialEnd{false, std::string(stopped_prefix) + why};
                       }
                       std::move(tx).send(std::move(end));
                   });
}

// Without a trial link it waits for good instead of returning, so it can stand as a branch of a
// race without winning it.
asio::awaitable<void> trial_ready(ServerMoveState& state) {
    if (state.trial_task)
        co_await state.trial_task->ready();
    else
        co_await never();
}

std::optional<TrialEnd> take_trial_end(ServerMoveState& state) {
    if (!state.trial_task) return std::nullopt;
    auto end = state.trial_task->try_receive();
    // No value while the channel is open means the link is still at work, and the task is left in
    // place.
    if (!end && !state.trial_task->is_closed()) return std::nullopt;
    // Clearing both lets start_trial_link start a later trial. state.trial itself stays until
    // on_trial_result has decided.
    state.trial_task.reset();
    state.trial_progress.reset();
    if (!end) return TrialEnd{false, std::string(stopped_prefix) + "작업이 결과 없이 끝났다"};  // dropped unfinished
    return std::move(*end);
}

bool on_trial_result(ServerMoveState& state, const TrialEnd& end) {
    const ServerChoice previous = current_choice(state);
    std::string reason = end.reason;
    if (end.accepted) {
        auto committed = commit_trial(state, state.wall->now_ms());
        if (committed) {
            link_log.info("새 서버가 받아들였다. 서버를 옮긴다",
                          {{"from", previous.server}, {"to", committed->server}});
            switch_release_store(state, previous);
            return true;
        }
        reason = committed.error();
    }
    link_log.warn("서버를 옮기지 않았다. 쓰던 서버에 남는다", {{"reason", reason}, {"server", previous.server}});
    // Does nothing when commit_trial failed, because that call has already cleared the trial and
    // recorded its own outcome. It matters when the new server was not accepted.
    abandon_trial(state, reason, state.wall->now_ms());
    return false;
}

// Called after the state has changed, with the choice from before. An unchanged store is not
// replaced, so a move of the server alone leaves the downloads undisturbed.
void switch_release_store(ServerMoveState& state, const ServerChoice& previous) {
    const std::optional<std::string> now_store = store_of(current_choice(state));
    if (now_store == previous.releases) return;
    link_log.info("새 버전은 옮긴 보관소에서 받는다", {{"releases", now_store.value_or("")}});
    if (state.replace_store) state.replace_store(now_store);
}

}  // namespace hv::launcher
