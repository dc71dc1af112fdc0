#pragma once
// What several handlers share: writing to the standard streams, the yes/no question, the JSON
// output step and the two device lookups with the tool's texts and exit codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "hv/async/clock.hpp"
#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

// Whole texts to standard output or standard error. A write that fails (a closed pipe) is a
// program fault: the tool says so on standard error and ends at once.
void print_out(std::string_view text);
void print_err(std::string_view text);

// Keeps `kept` until the process ends, which gives it back with the whole address space: a
// fleet's records are some hundred thousand allocations, and freeing them one by one costs a
// short command more than printing them.
void leave_to_exit(std::shared_ptr<const void> kept);
template <class T>
void leave_to_exit(T&& value) {
    leave_to_exit(std::shared_ptr<const void>(std::make_shared<const std::decay_t<T>>(std::forward<T>(value))));
}

// The process's end with `code` once the standard streams are flushed, without destructors for
// what was left to it. Sanitizer builds return `code` to main instead, so that their leak check
// sees everything freed.
int end_process(int code);

// Asks `question` followed by " [y/N] " and reads one line: yes only for "y", "Y", "yes", "예"
// or "네" with blanks around it. The end of input is no; a failed read is its error.
Result<bool> confirm(std::string_view question);

// One JSON document, two spaces of indentation per level, and a line end.
template <class T>
Status print_json(const T& value) {
    hv::json::Writer w(true);
    hv::json::write(w, value);
    std::string text = w.take();
    text += '\n';  // in place: a fleet's document is megabytes
    print_out(text);
    return {};
}
// A document written by `fill`, with 32-bit floats widened as a document tree holds them.
template <class F>
Status print_json_tree(F&& fill) {
    hv::json::Writer w(true);
    w.widen_f32();
    fill(w);
    std::string text = w.take();
    text += '\n';  // in place: a fleet's document is megabytes
    print_out(text);
    return {};
}

// {"at": …, "<key>": [the list]} and a line end, as print_json_tree writes it, handed to `put`
// in parts of about `part` bytes as it is made, so a fleet's megabytes never sit in memory
// whole.
template <class List>
void write_snapshot_list(std::int64_t at, const char* key, const List& list, std::size_t part,
                         const std::function<void(std::string_view)>& put) {
    hv::json::Writer w(true);
    w.widen_f32();
    w.reserve(std::min<std::size_t>(part, 1 << 20) / 4 * 5);
    w.begin_object();
    w.key("at");
    w.sint(at);
    w.key(key);
    w.begin_array();
    for (const auto& item : list) {
        hv::json::write(w, item);
        if (w.text().size() >= part) {
            put(w.text());
            w.clear_text();
        }
    }
    w.end_array();
    w.end_object();
    std::string tail = w.take();
    tail += '\n';
    put(tail);
}

// "12초", "3분", "1시간 5분": a wait's limit or its elapsed time in whole units.
std::string span_text(std::int64_t secs);

// The progress of a long wait, so an operator never watches minutes of silence. The header says
// what is awaited and for how long at most. On a terminal one line is redrawn in place (header,
// kiosk and step, elapsed time) and ended by end(); elsewhere (a pipe, a log) the header is a
// line at once and every new step of a kiosk a line of its own.
class WaitLine {
public:
    using Put = std::function<void(std::string_view)>;
    WaitLine(std::string header, async::SteadyClock& clock, bool terminal, Put put);
    WaitLine(const WaitLine&) = delete;
    WaitLine& operator=(const WaitLine&) = delete;
    ~WaitLine() { end(); }

    // Where `kiosk` stands now; a repeated step only moves the elapsed time on.
    void step(std::string_view kiosk, std::string_view step);
    // Leaves the redrawn line behind with a line end; once only.
    void end();

private:
    void redraw();

    std::string header_;
    async::SteadyClock& clock_;
    async::SteadyClock::time_point started_;
    bool terminal_;
    Put put_;
    std::string kiosk_, step_;                               // the last step, as the terminal shows it
    std::map<std::string, std::string, std::less<>> steps_;  // each kiosk's last step
    bool ended_ = false;
};
// Whether standard output, or standard error, is a terminal.
bool out_is_terminal();
bool err_is_terminal();

// The first device with this ID, or Stop 7.
Result<proto::DeviceView> find_device(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk);
// The same, and Stop 4 with `extra` after the sentence when it is not connected.
Result<proto::DeviceView> find_online_device(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk,
                                             std::string_view extra);

}  // namespace hv::hvk
