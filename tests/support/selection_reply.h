#pragma once
#include <poll.h>

#include <atomic>

#include <X11/Xlib.h>

// Hands every event of the display to `handle`, in order, until `stop` is set (looked at every
// 20 ms while nothing comes).
template <typename Handle>
void pump_events(Display* display, const std::atomic<bool>& stop, Handle handle) {
    while (!stop) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 20);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
    }
}

// The SelectionNotify that answers a request, refused until the owner sets its property.
inline XSelectionEvent selection_reply(Display* display, const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    return reply;
}

// Where to put the answer: obsolete requestors leave the property out and expect the target's name.
inline Atom reply_property(const XSelectionRequestEvent& request) {
    return request.property == None ? request.target : request.property;
}
