/*
 * Keeps the state the monitor's pages show and changes it on user actions and feed events. An
 * action such as a login, request or device command is sent through commands_ and marked as out;
 * its answer comes back later through pump and apply_feed_event, which clears the mark and sets
 * the text to show. Changing page or device resets page state but keeps a device command that is
 * still out, so that its answer can be matched. None of these methods locks, so calls on one
 * Monitor must not overlap.
 */
#include "hv/monitor/state.hpp"

#include <utility>

#include <fmt/format.h>

#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/wipe.hpp"

namespace hv::monitor {
namespace {

constexpr hv::log::Target log("hv_monitor");

std::string_view channel_name(proto::Channel c) { return proto::channel_text(c); }

std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Tests ASCII whitespace only. Bytes of multi-byte UTF-8 characters are 0x80 or above and do not
// match, so trimming cannot cut a character in half.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The code point at `i` and its length; none for a byte that starts no well-formed sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The length is 1 until a sequence proves well formed, so a caller that meets a broken byte
    // can step over just that byte and go on.
    length = 1;
    if (b < 0x80) return b;
    std::size_t n = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the sequence length and its low bits start the value.
    // For ED 95 9C, n is 3 and the parts 0xD, 0x15 and 0x1C join, six bits at a time, to 0xD55C.
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length: the smallest value that needs that many bytes. C0 80 decodes to
    // 0, which is below least[2], so this overlong form is refused. Surrogates and values past
    // 0x10FFFF are refused too.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    length = n;
    return cp;
}

// Counts a byte that decodes to nothing as one, so broken text still has a length. The loop ends
// because decode leaves a length of at least 1.
std::size_t code_points(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t length = 1;
        (void)decode(s, i, length);
        i += length;
        ++count;
    }
    return count;
}

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

// An empty success text belongs to a command whose success is shown as data instead of a notice:
// the fetched log or the media status. The pointers refer to string literals, so copies stay
// valid.
struct CommandTexts {
    const char* success;
    const char* failure;
};

// The generic lambda takes the command types not named here. A new type therefore compiles without
// an entry of its own and gets the general wording.
CommandTexts device_texts(const proto::DeviceCommand& command) {
    return std::visit(Overloaded{
                          [](const proto::DeviceCommandReboot&) {
                              return CommandTexts{"재시작을 보냈습니다.", "재시작을 보내지 못했습니다."};
                          },
                          [](const proto::DeviceCommandFetchLog&) {
                              return CommandTexts{"", "로그를 가져오지 못했습니다."};
                          },
                          [](const proto::DeviceCommandRestartApp&) {
                              return CommandTexts{"앱 재시작을 보냈습니다.", "앱 재시작을 보내지 못했습니다."};
                          },
                          [](const proto::DeviceCommandApplyRelease&) {
                              return CommandTexts{"적용을 보냈습니다.", "적용을 보내지 못했습니다."};
                          },
                          [](const proto::DeviceCommandRollbackRelease&) {
                              return CommandTexts{"되돌리기를 보냈습니다.", "되돌리기를 보내지 못했습니다."};
                          },
                          [](const auto&) {
                              return CommandTexts{"명령을 보냈습니다.", "명령을 보내지 못했습니다."};
                          },
                      },
                      command);
}

CommandTexts media_texts(const proto::MediaCommand& command) {
    return std::visit(Overloaded{
                          [](const proto::MediaCommandStatus&) {
                              return CommandTexts{"", "음악과 영상을 읽지 못했습니다."};
                          },
                          [](const proto::MediaCommandPlayMusic&) {
                              return CommandTexts{"음악을 틀었습니다.", "음악을 틀지 못했습니다."};
                          },
                          [](const proto::MediaCommandStopMusic&) {
                              return CommandTexts{"음악을 껐습니다.", "음악을 끄지 못했습니다."};
                          },
                          [](const proto::MediaCommandPlayVideo&) {
                              return CommandTexts{"영상을 틀었습니다.", "영상을 틀지 못했습니다."};
                          },
                          [](const proto::MediaCommandStopVideo&) {
                              return CommandTexts{"영상을 껐습니다.", "영상을 끄지 못했습니다."};
                          },
                          [](const auto&) {
                              return CommandTexts{"명령을 보냈습니다.", "명령을 보내지 못했습니다."};
                          },
                      },
                      command);
}

}  // namespace

// ---- page states --------------------------------------------------------------------------

void PatchPage::reset() {
    auto out = std::move(in_flight);
    *this = PatchPage{};
    in_flight = std::move(out);
}

void PatchPage::apply_command_result(const std::string& kiosk_id, const proto::DeviceCommand& command,
                                     const CommandResult& result) {
    in_flight.reset();
    const char* word = std::holds_alternative<proto::DeviceCommandApplyRelease>(command)      ? "적용"
                       : std::holds_alternative<proto::DeviceCommandRollbackRelease>(command) ? "되돌리기"
                                                                                              : "명령";
    if (!result) {
        notice = Notice{fmt::format("{} 에 {}을 보내지 못했습니다. {}", kiosk_id, word, result.error()), false};
        return;
    }
    // The outer result says whether the command succeeded, the inner optional whether the answer
    // brought a text. Such a text replaces the default wording.
    const std::string shown = *result ? **result : fmt::format("{}을 보냈습니다.", word);
    notice = Notice{fmt::format("{}: {}", kiosk_id, shown), true};
}

// Unlike the device command, a media request is forgotten here, so its late answer is dropped by
// apply_media_result.
void DevicePage::reset() {
    auto out = std::move(in_flight);
    *this = DevicePage{};
    in_flight = std::move(out);
}

// The caller passes shown as false when the kiosk that answered is not the one open now. The
// command is still cleared, since it would otherwise block send_device_command, but the open page
// gets no text about another kiosk.
void DevicePage::apply_command_result(const proto::DeviceCommand& command, const CommandResult& result, bool shown) {
    in_flight.reset();
    if (!shown) return;
    const CommandTexts texts = device_texts(command);
    if (!result) {
        notice = Notice{fmt::format("{} {}", texts.failure, result.error()), false};
        return;
    }
    // A fetched log goes into its own field and counts up logs_received, which changes even when
    // the same text arrives twice. The old notice goes, since the log itself is the answer.
    if (std::holds_alternative<proto::DeviceCommandFetchLog>(command)) {
        log_text = *result;
        ++logs_received;
        notice.reset();
        return;
    }
    // With no text in the answer the format leaves a space at the end, which trim_end removes
    // along with any trailing line breaks of the answer.
    notice = Notice{trim_end(fmt::format("{} {}", texts.success, result->value_or(""))), true};
}

// Handles the answer to both status reads and play or stop commands. A successful answer is
// expected to carry the media status, so each command also refreshes media_status; one that cannot
// be read counts as a failure and leaves the old status in place.
void DevicePage::apply_media_result(std::uint64_t id, const proto::MediaCommand& command, const CommandResult& result) {
    // An answer to a request a newer one replaced.
    if (!media_in_flight || media_in_flight->id != id) return;
    media_in_flight.reset();
    const CommandTexts texts = media_texts(command);
    const bool status = std::holds_alternative<proto::MediaCommandStatus>(command);
    std::string error;
    if (result) {
        auto read = client::parse_media_status(*result);
        if (read) {
            media_status = std::move(*read);
            if (!status) notice = Notice{texts.success, true};
            return;
        }
        // An answer with no text at all shows the reader's error directly; one with text that
        // cannot be parsed goes to the log, and the page gets a general sentence.
        if (!result->has_value()) {
            error = read.error().text();
        } else {
            // The reader's diagnostics are for whoever mends the kiosk, not for the page.
            log.warn("기기가 돌려준 미디어 상태를 읽지 못했다", {{"error", read.error()}});
            error = "미디어 상태를 읽지 못했습니다. 자세한 내용은 모니터의 로그에 남겼습니다.";
        }
    } else {
        error = result.error();
    }
    // A status read is also sent by open_device without the user asking for it, so its failure
    // does not overwrite a notice that is already showing.
    if (status && notice) return;
    notice = Notice{fmt::format("{} {}", texts.failure, error), false};
}

// ---- texts -----------------------------------------------------------------------------------

Notice request_outcome(const FeedRequest& request, const std::optional<std::string>& error) {
    struct Texts {
        std::string success;
        std::string failure;
    };
    const Texts texts = std::visit(
        Overloaded{
            [](const FeedRequest::Approve& r) {
                return Texts{fmt::format("{} 를 승인했습니다.", r.kiosk_id),
                             fmt::format("{} 를 승인하지 못했습니다.", r.kiosk_id)};
            },
            [](const FeedRequest::Reject& r) {
                return Texts{fmt::format("{} 를 돌려보냈습니다.", r.kiosk_id),
                             fmt::format("{} 를 돌려보내지 못했습니다.", r.kiosk_id)};
            },
            [](const FeedRequest::SetTarget& r) {
                // A SetTarget without a version removes the channel's target, so it needs its own
                // pair of sentences.
                if (r.app)
                    return Texts{fmt::format("{} 채널의 목표 버전을 {} 으로 정했습니다. 기기가 받아 두는 중입니다.",
                                             channel_name(r.channel), *r.app),
                                 fmt::format("{} 채널의 목표 버전을 정하지 못했습니다.", channel_name(r.channel))};
                return Texts{fmt::format("{} 채널의 목표 버전을 없앴습니다.", channel_name(r.channel)),
                             fmt::format("{} 채널의 목표 버전을 없애지 못했습니다.", channel_name(r.channel))};
            },
            [](const FeedRequest::SetChannel& r) {
                return Texts{fmt::format("{} 를 {} 채널로 옮겼습니다.", r.kiosk_id, channel_name(r.channel)),
                             fmt::format("{} 를 {} 채널로 옮기지 못했습니다.", r.kiosk_id, channel_name(r.channel))};
            },
        },
        request.value);
    if (!error) return Notice{texts.success, true};
    return Notice{texts.failure + " " + *error, false};
}

// Drops the scheme for display. With a five-letter scheme the separator is found at 5 and the
// label starts at 8. An address without a separator is returned whole. The result is a view into
// the argument and must not outlive it.
std::string_view server_label(std::string_view server_address) {
    const auto at = server_address.find("://");
    if (at == std::string_view::npos) return server_address;
    return server_address.substr(at + 3);
}

// Applies one key press to a single-line field and reports what happened; Submit leaves the text
// alone and the caller decides what it means. The clipboard function is called only for a paste,
// and it may be empty.
EditOutcome edit_field(std::string& text, std::string_view key, bool command_modifier,
                       std::optional<std::string_view> typed,
                       const std::function<std::optional<std::string>()>& clipboard) {
    if (key == "enter") return EditOutcome::Submit;
    if (key == "escape") {
        text.clear();
        return EditOutcome::Changed;
    }
    if (key == "backspace") {
        if (text.empty()) return EditOutcome::Unchanged;
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes to the start of the last character, looking at no
        // more than four bytes. For "a" followed by a three-byte character, start goes from 3 to 1
        // and the erase leaves "a".
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
            --start;
        std::size_t length = 1;
        // A broken tail goes one byte at a time.
        if (!decode(text, start, length) || start + length != text.size()) start = text.size() - 1;
        text.erase(start);
        return EditOutcome::Changed;
    }
    std::optional<std::string> insert;
    // With the modifier held only "v" inserts something, so other shortcuts do not type their
    // letter into the field.
    if (command_modifier) {
        if (key == "v" && clipboard) insert = clipboard();
    } else if (key == "space") {
        insert = " ";
    } else if (typed) {
        insert = std::string(*typed);
    }
    if (!insert) return EditOutcome::Unchanged;
    const std::size_t before = code_points(text);
    std::size_t count = before;
    // The limit counts code points, not bytes, and a long paste is cut at it rather than refused.
    // Control characters and broken bytes are skipped without using up room, so "1.2" with a line
    // break adds three characters.
    for (std::size_t i = 0; i < insert->size() && count < field_limit;) {
        std::size_t length = 1;
        auto cp = decode(*insert, i, length);
        if (cp && !is_control(*cp)) {
            text.append(*insert, i, length);
            ++count;
        }
        i += length;
    }
    // Input made only of skipped characters, or typed into a full field, counts as no change.
    return count != before ? EditOutcome::Changed : EditOutcome::Unchanged;
}

// ---- the Monitor ----------------------------------------------------------------------------

Monitor::Monitor(std::string address, CommandSender commands)
    : server_address(std::move(address)), commands_(std::move(commands)) {}

// Tells only whether the command was handed over. The outcome arrives later as an event, and a
// caller that gets false must not wait for one.
bool Monitor::send(FeedCommand command) { return commands_.send(std::move(command)).has_value(); }

void Monitor::apply_feed_event(FeedEvent event) {
    std::visit(Overloaded{
                   [&](FeedEvent::Fleet& e) {
                       // A fleet snapshot also serves as the sign that a login worked, so it ends
                       // the login wait and clears the last login error.
                       connection = ConnectionStatus{ConnectionStatus::State::Connected, {}};
                       snapshot = std::move(e.snapshot);
                       login_busy = false;
                       login_error.reset();
                   },
                   [&](FeedEvent::Status& e) { connection = std::move(e.status); },
                   [&](FeedEvent::NeedsLogin&) {
                       // Repeated every poll while logged out: a password being typed stays.
                       if (connection.state == ConnectionStatus::State::NeedsLogin) return;
                       // Entering the logged-out state drops what belonged to the session,
                       // including any half-typed password. The page resets still keep device
                       // commands that are out. The connection state is set last, and from then on
                       // the check above ignores repeats.
                       snapshot.reset();
                       selected_pending.reset();
                       request_notice.reset();
                       request_busy = false;
                       wipe(password_text);
                       device_id.reset();
                       device_page.reset();
                       patch_page.reset();
                       connection = ConnectionStatus{ConnectionStatus::State::NeedsLogin, {}};
                   },
                   [&](FeedEvent::LoginFailed& e) {
                       login_busy = false;
                       login_error = std::move(e.message);
                   },
                   [&](FeedEvent::RequestDone& e) {
                       request_busy = false;
                       request_notice = request_outcome(e.request, e.error);
                   },
                   [&](FeedEvent::DeviceDone& e) {
                       // Matched on the kiosk and the command both, so an answer to something
                       // else never closes what is out.
                       const PatchCommand answered{e.kiosk_id, e.command};
                       // If both pages have the same command out to the same kiosk, the first
                       // answer closes the one on the patch page and the second finds only the
                       // device page's. An empty in_flight equals no answer.
                       if (patch_page.in_flight == answered)
                           patch_page.apply_command_result(e.kiosk_id, e.command, e.result);
                       else if (device_page.in_flight == answered)
                           device_page.apply_command_result(e.command, e.result, device_id == e.kiosk_id);
                   },
                   [&](FeedEvent::MediaDone& e) {
                       // The kiosk is checked here and the serial in apply_media_result, so an
                       // answer must fit both the open device and the latest request.
                       if (device_id == e.kiosk_id) device_page.apply_media_result(e.serial, e.command, e.result);
                   },
               },
               event.value);
}

void Monitor::apply_feed_end() { connection = ConnectionStatus::disconnected(std::string(stopped_text)); }

// Applies the events that are waiting and tells whether the state may have changed, so the caller
// knows to redraw.
bool Monitor::pump(EventReceiver& events) {
    bool changed = false;
    while (auto event = events.try_receive()) {
        apply_feed_event(std::move(*event));
        changed = true;
    }
    // Checked after the queue is drained, so that waiting events are applied before the end is
    // shown. Comparing with the stopped state keeps later calls from reporting a change each time
    // once the feed has ended.
    if (events.is_closed() && connection != ConnectionStatus::disconnected(std::string(stopped_text))) {
        apply_feed_end();
        changed = true;
    }
    return changed;
}

// Choosing a page also closes the open device and drops drafts, confirmations and notices, even
// when the page is the current one. The fleet filter and the selected pending entry stay.
void Monitor::select_page(Page chosen) {
    page = chosen;
    device_id.reset();
    device_page.reset();
    patch_page.reset();
    request_notice.reset();
}

// Opens the page even for a kiosk that the snapshot does not list; it then counts as offline and
// no media status is asked for.
void Monitor::open_device(const std::string& kiosk_id) {
    bool online = false;
    if (snapshot)
        for (const auto& d : snapshot->devices)
            if (d.kiosk_id.str() == kiosk_id) {
                online = d.online_since.has_value();
                break;
            }
    device_id = kiosk_id;
    // The reset must come before send_media, which records its request in device_page; resetting
    // afterwards would lose it and the answer would be ignored. device_id must be set by then too,
    // or send_media returns at once.
    device_page.reset();
    if (connection.state == ConnectionStatus::State::Connected && online) send_media(proto::MediaCommandStatus{});
}

void Monitor::close_device() {
    device_id.reset();
    device_page.reset();
}

void Monitor::set_filter(FleetFilter chosen) { filter = chosen; }

void Monitor::select_pending(std::string kiosk_id, std::string fingerprint) {
    selected_pending = PendingKey{std::move(kiosk_id), std::move(fingerprint)};
}

// Does nothing while a login is out or the field is empty. login_busy stays set until a Fleet or
// LoginFailed event arrives.
void Monitor::submit_login() {
    if (login_busy || password_text.empty()) return;
    // The password is copied into the command before the field is wiped. The field is wiped
    // whether or not the send works, so a failed login has to be typed again.
    FeedCommand login = FeedCommand::Login{std::string(password_text)};
    wipe(password_text);
    login_error.reset();
    login_busy = send(std::move(login));
    if (!login_busy) login_error = std::string(stopped_text);
}

void Monitor::logout() { (void)send(FeedCommand::Logout{}); }

bool Monitor::password_key(std::string_view key, bool command_modifier, std::optional<std::string_view> typed,
                           const std::function<std::optional<std::string>()>& clipboard) {
    // Keys are ignored while a login is out, so the field stays empty until the answer.
    if (login_busy) return false;
    switch (edit_field(password_text, key, command_modifier, typed, clipboard)) {
        case EditOutcome::Submit: submit_login(); return true;
        case EditOutcome::Changed: login_error.reset(); return true;
        case EditOutcome::Unchanged: return false;
    }
    return false;
}

// request_busy holds until RequestDone arrives or the session ends. A failed send clears it at
// once and explains itself in the notice, since no answer will come.
void Monitor::send_request(FeedRequest request) {
    request_notice.reset();
    request_busy = send(FeedCommand::Request{std::move(request)});
    if (!request_busy) request_notice = Notice{std::string(stopped_text), false};
}

void Monitor::edit_target(proto::Channel channel) {
    patch_page.editing = channel;
    patch_page.target_text.clear();
    patch_page.notice.reset();
}

void Monitor::close_target_editor() {
    patch_page.editing.reset();
    patch_page.target_text.clear();
}

void Monitor::clear_target(proto::Channel channel) {
    close_target_editor();
    patch_page.notice.reset();
    send_request(FeedRequest::SetTarget{channel, std::nullopt});
}

// A version that does not parse leaves the editor open with its text, so the user can correct it
// under the error message.
void Monitor::save_target() {
    if (!patch_page.editing) return;
    const std::string version = trim(patch_page.target_text);
    auto checked = proto::release_version_from_str(version);
    if (!checked) {
        patch_page.notice = Notice{checked.error().message(), false};
        return;
    }
    // Copied first because close_target_editor empties editing, and reading it afterwards would be
    // undefined.
    const proto::Channel channel = *patch_page.editing;
    close_target_editor();
    patch_page.notice.reset();
    send_request(FeedRequest::SetTarget{channel, version});
}

void Monitor::move_channel(const std::string& kiosk_id, proto::Channel channel) {
    patch_page.notice.reset();
    send_request(FeedRequest::SetChannel{kiosk_id, channel});
}

bool Monitor::target_key(std::string_view key, bool command_modifier, std::optional<std::string_view> typed,
                         const std::function<std::optional<std::string>()>& clipboard) {
    if (request_busy) return false;
    // Handled before edit_field, where escape only empties the text; here it closes the editor as
    // well.
    if (key == "escape") {
        close_target_editor();
        return true;
    }
    switch (edit_field(patch_page.target_text, key, command_modifier, typed, clipboard)) {
        case EditOutcome::Submit: save_target(); return true;
        case EditOutcome::Changed: return true;
        case EditOutcome::Unchanged: return false;
    }
    return false;
}

// Only stores the command for the user to confirm; nothing is sent until send_patch_command.
// Asking again replaces the earlier question.
void Monitor::ask_patch_command(const std::string& kiosk_id, proto::DeviceCommand command) {
    patch_page.pending_confirm = PatchCommand{kiosk_id, std::move(command)};
    patch_page.notice.reset();
}

void Monitor::send_patch_command(const std::string& kiosk_id, proto::DeviceCommand command) {
    // One command out per page: a second would replace the first, whose answer then finds
    // nothing waiting.
    if (patch_page.in_flight) return;
    // kiosk_id must not refer into pending_confirm, which is destroyed here before kiosk_id is
    // read below.
    patch_page.pending_confirm.reset();
    patch_page.notice.reset();
    // The command is copied into the message and moved into in_flight only after a successful
    // send. Moving it earlier could leave in_flight with an emptied command that no answer would
    // equal.
    if (send(FeedCommand::Device{command, kiosk_id}))
        patch_page.in_flight = PatchCommand{kiosk_id, std::move(command)};
    else
        patch_page.notice = Notice{std::string(stopped_text), false};
}

void Monitor::cancel_patch_command() { patch_page.pending_confirm.reset(); }

void Monitor::ask_device_command(proto::DeviceCommand command) {
    device_page.pending_confirm = std::move(command);
    device_page.notice.reset();
}

// Needs an open device. The check on in_flight covers a command sent to a device opened earlier
// too, because the page reset keeps it.
void Monitor::send_device_command(proto::DeviceCommand command) {
    if (!device_id || device_page.in_flight) return;
    device_page.pending_confirm.reset();
    device_page.notice.reset();
    if (send(FeedCommand::Device{command, *device_id}))
        device_page.in_flight = PatchCommand{*device_id, std::move(command)};
    else
        device_page.notice = Notice{std::string(stopped_text), false};
}

void Monitor::cancel_device_command() { device_page.pending_confirm.reset(); }

// Unlike device commands, a newer media request may replace one still out. If 7 is out and 8 is
// sent, the answer to 7 no longer matches and is dropped. The counter lives in Monitor rather than
// the page, so a page reset does not make ids repeat.
void Monitor::send_media(proto::MediaCommand command) {
    if (!device_id) return;
    const std::uint64_t id = ++media_seq;
    // A status read keeps the notice that is showing; a play or stop command clears it to make
    // room for its own result.
    if (!std::holds_alternative<proto::MediaCommandStatus>(command)) device_page.notice.reset();
    if (send(FeedCommand::Media{id, command, *device_id}))
        device_page.media_in_flight = MediaRequest{id, std::move(command)};
    else
        device_page.notice = Notice{std::string(stopped_text), false};
}

}  // namespace hv::monitor
