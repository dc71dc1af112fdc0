#include "hv/hvk/tables.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hv/client/rows.hpp"
#include "hv/text.hpp"
#include "hv/time.hpp"

namespace hv::hvk {
namespace {

std::size_t char_width_of(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (c == 0x200B || (c >= 0x1160 && c <= 0x11FF)) return 0;  // zero width space, Hangul medial and final jamo
    const auto category = static_cast<UCharCategory>(u_charType(cp));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    if (u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION)) return 2;
    const auto eaw = static_cast<UEastAsianWidth>(u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH));
    return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

// A fleet's table asks for the same few Hangul syllables tens of thousands of times: each
// character of the Basic Multilingual Plane is looked up once, then its width is kept here.
std::size_t char_width(char32_t c) {
    static std::array<std::uint8_t, 0x10000> known{};  // the width plus one; 0 for not yet known
    if (c >= known.size()) return char_width_of(c);
    std::uint8_t& w = known[c];
    if (w == 0) w = static_cast<std::uint8_t>(char_width_of(c) + 1);
    return w - 1u;
}

std::string phase_label(proto::MediaSyncPhase phase) {
    using P = proto::MediaSyncPhase;
    switch (phase) {
        case P::Idle: return "시킨 일 없음";
        case P::Checking: return "견주는 중";
        case P::Fetching: return "받는 중";
        case P::Switching: return "바꿔 놓는 중";
        case P::Synced: return "맞춤";
        case P::Failed: return "받지 못함";
        default: return "?";
    }
}

std::string bytes_text(std::uint64_t bytes) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    if (bytes < gib) return fmt::format("{:.1f}MB", static_cast<double>(bytes) / static_cast<double>(1 << 20));
    return fmt::format("{:.1f}GB", static_cast<double>(bytes) / static_cast<double>(gib));
}

std::string move_result_label(proto::MoveResult result) {
    switch (result) {
        case proto::MoveResult::Moved: return "옮김";
        case proto::MoveResult::Reverted: return "남음";
        case proto::MoveResult::Refused: return "받지 않음";
        default: return "알 수 없음";
    }
}

bool shows_move(const proto::ServerReport& s) { return s.moved || s.trial || s.last; }

const proto::LauncherReport* report_of(const proto::DeviceView& view) {
    return view.report && view.report->value ? view.report->value.get() : nullptr;
}

// The line in `out` from `start` on without the Unicode white space at its end, unless it holds
// bytes that are no UTF-8, which leave it whole.
void trim_line_end(std::string& out, std::size_t start, bool wellformed) {
    if (!wellformed) return;
    while (out.size() > start) {
        std::size_t pos = out.size() - 1;
        while (pos > start && (static_cast<unsigned char>(out[pos]) & 0xC0) == 0x80) --pos;
        auto d = decode_utf8(out, pos);
        if (!d || !is_unicode_space(d->cp)) return;
        out.resize(pos);
    }
}

bool plain(std::string_view text) {
    bool yes = true;
    for (char ch : text) yes = yes && ch >= 0x20 && ch < 0x7f;
    return yes;
}

// Where a table's text goes: into `out`, which is handed to `flush` and emptied whenever it holds
// `part` bytes or more, so a fleet's table goes out in parts instead of whole.
struct Sink {
    std::string& out;
    std::size_t part = SIZE_MAX;
    std::function<void(std::string_view)> flush = {};

    void line_done() {
        if (out.size() < part || !flush) return;
        flush(out);
        out.clear();
    }
};

// A table in two passes: every cell is shown (escaped when it is not plain printable ASCII, most
// of a fleet's are) into one text and measured, then the lines are laid out from that text.
// `for_each_row(add)` calls `add(cells)` once per row, so the caller need not keep its rows.
template <class ForEachRow>
void render_rows(const std::vector<std::string>& titles, ForEachRow&& for_each_row, Sink& sink) {
    const std::size_t columns = titles.size();
    std::vector<std::size_t> widths(columns, 0);
    std::string shown;                    // every cell as it is shown, one after another
    std::vector<std::size_t> ends;        // per cell: where it ends in `shown`
    std::vector<std::uint32_t> measured;  // per cell: its display width
    std::vector<std::uint8_t> counts;     // per line: how many cells it has
    std::vector<bool> wellformed;         // per line: no bytes that are no UTF-8

    // Titles are shown as they are; row cells escaped.
    auto add_line = [&](const auto& cells, bool escape) {
        const std::size_t n = std::min<std::size_t>(std::size(cells), columns);
        counts.push_back(static_cast<std::uint8_t>(n));
        bool ok = true;
        std::size_t c = 0;
        for (const auto& cell : cells) {
            if (c == n) break;
            const std::size_t start = shown.size();
            const bool is_plain = plain(cell);
            if (!escape || is_plain)
                shown += cell;
            else
                append_escaped_controls(shown, cell);
            const std::string_view text(shown.data() + start, shown.size() - start);
            // An escaped text is always UTF-8; printable ASCII takes a column per byte.
            if (!is_plain && !escape && !is_utf8(text)) ok = false;
            const auto w = static_cast<std::uint32_t>(is_plain ? text.size() : display_width(text));
            measured.push_back(w);
            widths[c] = std::max<std::size_t>(widths[c], w);
            ends.push_back(shown.size());
            ++c;
        }
        wellformed.push_back(ok);
    };
    add_line(titles, false);
    for_each_row([&](const auto& cells) { add_line(cells, true); });

    std::string& out = sink.out;
    // An upper bound: every cell padded to its column and two spaces.
    std::size_t line_most = 1;
    for (auto w : widths) line_most += w + 2;
    const std::size_t whole = shown.size() + counts.size() * line_most;
    out.reserve(out.size() + std::min(whole, sink.part == SIZE_MAX ? whole : sink.part + line_most));
    std::size_t cell = 0;
    std::size_t from = 0;
    for (std::size_t line = 0; line < counts.size(); ++line) {
        const std::size_t start = out.size();
        for (std::size_t c = 0; c < counts[line]; ++c, ++cell) {
            out.append(shown, from, ends[cell] - from);
            out.append(widths[c] - measured[cell] + 2, ' ');
            from = ends[cell];
        }
        trim_line_end(out, start, wellformed[line]);
        out += '\n';
        sink.line_done();
    }
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        // Printable ASCII is one column, unless a variation selector (0xEF ...) follows it.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7f && (pos + 1 == text.size() || text[pos + 1] != '\xEF')) {
            ++width;
            ++pos;
            continue;
        }
        auto d = decode_utf8(text, pos);
        if (!d) {
            ++width;
            ++pos;
            continue;
        }
        pos += d->len;
        std::size_t w = char_width(d->cp);
        // An emoji presentation sequence: a text-default emoji asked for as emoji takes 2.
        if (text.substr(pos, 3) == "\xEF\xB8\x8F") {  // U+FE0F
            if (u_hasBinaryProperty(static_cast<UChar32>(d->cp), UCHAR_EMOJI)) w = 2;
            pos += 3;
        }
        width += w;
    }
    return width;
}

std::string render_table(const std::vector<std::string>& titles, const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    Sink sink{out};
    render_rows(
        titles,
        [&](auto&& add) {
            for (const auto& row : rows) add(row);
        },
        sink);
    return out;
}

std::string render_pairs(const Pairs& pairs) {
    std::size_t width = 0;
    for (const auto& [label, value] : pairs) width = std::max(width, display_width(label));
    std::string out;
    for (const auto& [label, value] : pairs) {
        out += "  " + label;
        out.append(width - display_width(label), ' ');
        out += "  " + escaped_controls(value) + "\n";
    }
    return out;
}

std::string utc_time_text(std::int64_t ms) { return format_utc_ms(ms); }

Pairs server_report_lines(const proto::ServerReport& s) {
    Pairs out;
    out.emplace_back("서버", fmt::format("{} ({})", s.server, s.moved ? "옮겨 옴" : "설치 값"));
    out.emplace_back("보관소", s.releases.value_or("-"));
    if (s.trial)
        out.emplace_back("옮기는 중", fmt::format("{} 까지 {} 에 붙어 본다. {}", utc_time_text(s.trial->deadline),
                                                  s.trial->server, s.trial->progress.value_or("붙어 보는 중")));
    if (s.last)
        out.emplace_back("마지막 옮기기",
                         fmt::format("{} {} ({}){}", move_result_label(s.last->result), s.last->server,
                                     utc_time_text(s.last->at), s.last->detail ? ": " + *s.last->detail : ""));
    return out;
}

std::string server_move_note(const proto::DeviceView& view) {
    const proto::LauncherReport* report = report_of(view);
    if (!report || !report->server || !shows_move(*report->server)) return {};
    std::string note = view.kiosk_id.str() + ": ";
    bool first = true;
    for (const auto& [label, value] : server_report_lines(*report->server)) {
        if (label == "보관소") continue;
        if (!first) note += ". ";
        first = false;
        note += label + " " + value;
    }
    return note;
}

std::string media_sync_text(const proto::MediaSync& m) {
    using P = proto::MediaSyncPhase;
    std::string out = m.current ? m.current->str() : "-";
    if (m.wanted && (!m.current || *m.wanted != *m.current)) out = fmt::format("{} → {}", out, m.wanted->str());
    out += " " + phase_label(m.phase);
    if (m.phase == P::Fetching || m.phase == P::Switching || (m.phase == P::Failed && m.total_files != 0))
        out += fmt::format(" {} / {}, 파일 {}/{}", bytes_text(m.done_bytes), bytes_text(m.total_bytes), m.done_files,
                           m.total_files);
    if (m.problem) out += ". " + *m.problem;
    return out;
}

namespace {

void status_into(const proto::FleetSnapshot& snapshot, Sink& sink) {
    std::string& out = sink.out;
    if (snapshot.devices.empty()) {
        out +=
            "등록된 기기가 없습니다. 키오스크 PC 에서 런처를 실행하고, 승인 대기 목록에서 승인하면 여기에 "
            "나타납니다.\n";
    } else {
        // One row at a time: its cells are copied into the table's text and the row is gone.
        render_rows(
            {"기기", "상태", "PC 이름", "런처", "에이전트", "앱", "iot-api", "CPU", "메모리", "디스크 여유",
             "켜진 시간", "마지막 보고"},
            [&](auto&& add) {
                for (const auto& view : snapshot.devices) add(client::device_row(view, snapshot.at).cells);
            },
            sink);
    }

    std::vector<std::string> moves;
    for (const auto& view : snapshot.devices)
        if (auto note = server_move_note(view); !note.empty()) moves.push_back(escaped_controls(note));
    if (!moves.empty()) out += fmt::format("\n서버 옮기기\n{}\n", fmt::join(moves, "\n"));

    std::vector<std::string> media;
    for (const auto& view : snapshot.devices) {
        const proto::LauncherReport* report = report_of(view);
        if (!report || !report->media || !(report->media->current || report->media->wanted)) continue;
        media.push_back(escaped_controls(fmt::format("{}: {}", view.kiosk_id.str(), media_sync_text(*report->media))));
    }
    if (!media.empty()) out += fmt::format("\n음악과 영상\n{}\n", fmt::join(media, "\n"));

    if (!snapshot.pending.empty())
        out += fmt::format("\n승인을 기다리는 기기가 {}대 있습니다. `hvk pending` 으로 확인하세요.\n",
                           snapshot.pending.size());
}

}  // namespace

std::string status_text(const proto::FleetSnapshot& snapshot) {
    std::string out;
    Sink sink{out};
    status_into(snapshot, sink);
    return out;
}

void write_status_text(const proto::FleetSnapshot& snapshot, std::size_t part,
                       const std::function<void(std::string_view)>& put) {
    std::string out;
    Sink sink{out, part, put};
    status_into(snapshot, sink);
    if (!out.empty()) put(out);
}

}  // namespace hv::hvk
