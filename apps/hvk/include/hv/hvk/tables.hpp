#pragma once
// Text for people: the one table layout every hvk table uses, the label–value block, display
// widths, UTC times and the fleet text of `status`. Texts are built whole here and printed by
// the caller; device-supplied texts show their control characters as escapes, so a kiosk
// cannot move the cursor or clear the screen of the operator who reads them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"

namespace hv::hvk {

// Terminal columns by the East Asian Width rules: wide and fullwidth characters (every Hangul
// syllable) and emoji presentation sequences take 2, combining and other zero-width ones 0.
std::size_t display_width(std::string_view text);

// The titles, then one line per row; each cell padded to its column's width plus two, the
// trailing blanks of every line cut.
std::string render_table(const std::vector<std::string>& titles, const std::vector<std::vector<std::string>>& rows);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// "  label  value" per pair, the labels padded to the widest.
std::string render_pairs(const Pairs& pairs);

// YYYY-MM-DDTHH:MM:SSZ of a time in milliseconds since 1970.
std::string utc_time_text(std::int64_t ms);

// The label–value rows of a kiosk's server part: "서버", "보관소", the move being tried and the
// last move's outcome.
Pairs server_report_lines(const proto::ServerReport& server);
// "KSK-…: 서버 … . 마지막 옮기기 …" for a kiosk whose report shows a move; empty otherwise.
std::string server_move_note(const proto::DeviceView& view);

// The one-line media state: "m1 맞춤", "- → m2 받는 중 512.0MB / 3.0GB, 파일 10/40".
std::string media_sync_text(const proto::MediaSync& media);

// What `status` prints: the device table and its trailing sections.
std::string status_text(const proto::FleetSnapshot& snapshot);
// The same text handed to `put` in parts of about `part` bytes as it is laid out, for a fleet
// whose text need not sit in memory whole.
void write_status_text(const proto::FleetSnapshot& snapshot, std::size_t part,
                       const std::function<void(std::string_view)>& put);

}  // namespace hv::hvk
