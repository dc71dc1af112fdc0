/*
 * Finds a window by asking the X server directly over a connection of its own, opened and closed
 * within one call. The search walks the screens in server order and, under each root, its direct
 * children, comparing each child's title. The first match gives the screen's index and the
 * window's size; no match, like a failed connection, gives nullopt.
 */
#include "x_screens.hpp"

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace hv::kiosk::window_testing {
namespace {

std::string property_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    // The length counts 32-bit units, so at most 4096 bytes of a title are read. An absent
    // property, or one of another type, yields an empty string.
    auto cookie = xcb_get_property(c, 0, w, property, type, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                          &std::free);
    if (!reply) return {};
    const int n = xcb_get_property_value_length(reply.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(n));
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    // With only_if_exists at 0 the server creates a missing name, so XCB_ATOM_NONE comes back only
    // when the request fails.
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

std::optional<XWindow> find_x_window(const std::string& display, const std::string& title) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(display.c_str(), nullptr),
                                                                   &xcb_disconnect);
    // xcb_connect returns a connection object even on failure, so the error is asked for here and
    // the object is still released by xcb_disconnect.
    if (xcb_connection_has_error(c.get())) return std::nullopt;
    const xcb_atom_t net_wm_name = atom(c.get(), "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c.get(), "UTF8_STRING");
    int index = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get())); it.rem; xcb_screen_next(&it), ++index) {
        auto cookie = xcb_query_tree(c.get(), it.data->root);
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c.get(), cookie, nullptr), &std::free);
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            // The whole title must be equal: "Halvora 키오스크" is also the start of "Halvora 키오스크 보조
            // 화면", and a prefix test could return the wrong window.
            if (property_text(c.get(), children[i], net_wm_name, utf8) != title) continue;
            auto g = xcb_get_geometry(c.get(), children[i]);
            std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
                xcb_get_geometry_reply(c.get(), g, nullptr), &std::free);
            if (!geometry) continue;
            return XWindow{index, geometry->width, geometry->height};
        }
    }
    return std::nullopt;
}

}  // namespace hv::kiosk::window_testing
