#pragma once
#include <X11/Xlib.h>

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
