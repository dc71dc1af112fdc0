/*
 * Finds another process's window on the X server to close or locate it, and clicks screen points.
 * Each public call opens its own connection and drops it on return, so no state carries over.
 * Closing and locating share one search, which matches the process id against a property on the
 * root's direct children; clicking needs only a point.
 */
#include "x_window.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace hv::monitor::testing {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB hands replies over as malloc'ed memory that the caller frees; a failed request gives null,
// which the callers test.
template <class T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    // The 0 lets the server create a name it does not know yet, so XCB_ATOM_NONE means the request
    // itself failed.
    auto r = reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<xcb_window_t> window_of(xcb_connection_t* c, xcb_window_t root, xcb_atom_t pid_atom, pid_t pid) {
    auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t w = children[i];
        auto attributes = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto property =
            reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        // One 32-bit unit is asked for, so a usable value is exactly 4 bytes; a missing property
        // or another type yields 0.
        if (!property || xcb_get_property_value_length(property.get()) != 4) continue;
        std::uint32_t owner = 0;
        std::memcpy(&owner, xcb_get_property_value(property.get()), sizeof owner);
        if (owner == static_cast<std::uint32_t>(pid)) return w;
    }
    return std::nullopt;
}

// The process has exited (a zombie its parent has not waited for yet) or is gone.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name sits in parentheses and may itself hold spaces or ')': in "77 (a) b) Z 1"
    // the last ')' is the right one, and the state letter lies two characters on.
    const auto paren = line.rfind(')');
    return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// xcb_connect never returns null; failure shows in xcb_connection_has_error, which must be checked
// before root_of reads the setup.
Connection connect() { return Connection(xcb_connect(nullptr, nullptr), &xcb_disconnect); }

xcb_window_t root_of(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

}  // namespace

bool close_window_of(pid_t pid) {
    Connection c = connect();
    if (xcb_connection_has_error(c.get())) return false;
    const xcb_window_t root = root_of(c.get());
    const xcb_atom_t pid_atom = atom(c.get(), "_NET_WM_PID");
    const xcb_atom_t protocols = atom(c.get(), "WM_PROTOCOLS");
    const xcb_atom_t delete_window = atom(c.get(), "WM_DELETE_WINDOW");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Asked again every two seconds, as a person clicks again: a request that reaches a window
    // still being set up may be lost.
    auto next_ask = std::chrono::steady_clock::now();
    while (!ended(pid)) {
        const auto now = std::chrono::steady_clock::now();
        if (now > until) return false;
        if (now >= next_ask) {
            // Searched afresh for each request; while no window is found next_ask stays put, so
            // the next look comes 20 ms later.
            if (auto w = window_of(c.get(), root, pid_atom, pid)) {
                xcb_client_message_event_t event{};
                event.response_type = XCB_CLIENT_MESSAGE;
                event.format = 32;
                event.window = *w;
                event.type = protocols;
                event.data.data32[0] = delete_window;
                event.data.data32[1] = XCB_CURRENT_TIME;
                xcb_send_event(c.get(), 0, *w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
                // Requests wait in XCB's buffer until flushed; without this the message would stay
                // there while the loop sleeps.
                if (xcb_flush(c.get()) <= 0) return false;
                next_ask = now + std::chrono::seconds(2);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<ScreenPoint> window_origin_of(pid_t pid) {
    Connection c = connect();
    if (xcb_connection_has_error(c.get())) return std::nullopt;
    const xcb_window_t root = root_of(c.get());
    const auto w = window_of(c.get(), root, atom(c.get(), "_NET_WM_PID"), pid);
    if (!w) return std::nullopt;
    auto at =
        reply(xcb_translate_coordinates_reply(c.get(), xcb_translate_coordinates(c.get(), *w, root, 0, 0), nullptr));
    if (!at) return std::nullopt;
    return ScreenPoint{at->dst_x, at->dst_y};
}

bool click_on_screen(ScreenPoint at) {
    Connection c = connect();
    if (xcb_connection_has_error(c.get())) return false;
    auto extension = reply(xcb_test_get_version_reply(c.get(), xcb_test_get_version(c.get(), 2, 1), nullptr));
    if (!extension) return false;
    const xcb_window_t root = root_of(c.get());
    // The protocol carries 16-bit coordinates, so the point must lie within -32768 to 32767.
    const auto x = static_cast<std::int16_t>(at.x);
    const auto y = static_cast<std::int16_t>(at.y);
    // Checked requests: a refused one comes back as an error instead of passing unseen.
    for (auto [type, detail] :
         {std::pair{XCB_MOTION_NOTIFY, 0}, std::pair{XCB_BUTTON_PRESS, 1}, std::pair{XCB_BUTTON_RELEASE, 1}}) {
        // The pointer moves first so the press lands at the point; detail 0 makes the motion
        // absolute, 1 is the left button.
        const auto cookie =
            xcb_test_fake_input_checked(c.get(), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(detail),
                                        XCB_CURRENT_TIME, root, x, y, XCB_NONE);
        // Waits for the server's verdict, so each step is processed before the next is sent; null
        // means accepted.
        if (auto error = reply(xcb_request_check(c.get(), cookie))) return false;
    }
    return true;
}

}  // namespace hv::monitor::testing
