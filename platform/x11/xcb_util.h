#pragma once
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

// Small pieces every X11 part of Mendora needs on its own xcb connections.
namespace xcb_util {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// xcb hands replies and events over in malloc'd memory.
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Interns all names in one round trip; XCB_ATOM_NONE for a name the server would not intern.
std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, const std::vector<std::string>& names);
xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name);

// Who owns the selection now (one round trip); XCB_NONE for nobody or a broken connection.
xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection);

// A 1x1 InputOnly window that is never mapped: a place for properties and their events.
xcb_window_t create_property_window(xcb_connection_t* c, xcb_window_t root);

// Asks the server for its current time: an empty append to `property` on one of our windows,
// which the server answers with a PropertyNotify carrying its time (the only way to learn it;
// a selection must be taken with a real time, never CurrentTime). The caller reads the event.
void ask_server_time(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property);

}  // namespace xcb_util
