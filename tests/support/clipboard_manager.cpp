#include "support/clipboard_manager.h"
#include "support/selection_reply.h"

#include <poll.h>

#include <chrono>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// An owner may vanish half-way through the handover; Xlib's default handler would end the
// whole test process over that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Time server_time(Display* d, Window window) {
    const Atom stamp = XInternAtom(d, "MENDORA_TEST_STAMP", False);
    XChangeProperty(d, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    do XWindowEvent(d, window, PropertyChangeMask, &event);
    while (event.type != PropertyNotify);
    return event.xproperty.time;
}

}  // namespace

struct ClipboardManager::Connection {
    Display* display = nullptr;
    Window window = 0;
    Atom manager = 0, save_targets = 0, clipboard = 0, targets = 0, utf8 = 0, incoming = 0;
};

ClipboardManager::ClipboardManager(const std::string& display) : x_(std::make_unique<Connection>()) {
    XSetErrorHandler(ignore_x_error);
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("clipboard manager: cannot open display " + display);
    Connection& x = *x_;
    x.display = d;
    x.window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    x.manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    x.save_targets = XInternAtom(d, "SAVE_TARGETS", False);
    x.clipboard = XInternAtom(d, "CLIPBOARD", False);
    x.targets = XInternAtom(d, "TARGETS", False);
    x.utf8 = XInternAtom(d, "UTF8_STRING", False);
    x.incoming = XInternAtom(d, "MENDORA_TEST_SAVED", False);
    XSelectInput(d, x.window, PropertyChangeMask);
    XSetSelectionOwner(d, x.manager, x.window, server_time(d, x.window));
    if (XGetSelectionOwner(d, x.manager) != x.window) {
        XCloseDisplay(d);
        throw std::runtime_error("clipboard manager: cannot take CLIPBOARD_MANAGER");
    }
    thread_ = std::thread([this] { serve(); });
}

ClipboardManager::~ClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    XCloseDisplay(x_->display);
}

void ClipboardManager::save_from(unsigned long requestor, unsigned long property, unsigned long time) {
    Connection& x = *x_;
    Display* d = x.display;
    XConvertSelection(d, x.clipboard, x.utf8, x.incoming, x.window, time);
    XFlush(d);
    // The owner serves the conversion while it waits for the answer to its request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool got = false;
    XEvent event;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        if (XCheckTypedWindowEvent(d, x.window, SelectionNotify, &event)) {
            got = true;
            break;
        }
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    bool saved = false;
    if (got && event.xselection.property == x.incoming) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, x.window, x.incoming, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                               &left, &data) == Success &&
            type == x.utf8 && format == 8) {
            {
                std::lock_guard guard(lock_);
                text_.assign(reinterpret_cast<const char*>(data), count);
                holds_text_ = true;
            }
            XSetSelectionOwner(d, x.clipboard, x.window, time);
            saved = XGetSelectionOwner(d, x.clipboard) == x.window;
        }
        if (data) XFree(data);
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = requestor;
    reply.xselection.selection = x.manager;
    reply.xselection.target = x.save_targets;
    reply.xselection.property = saved ? property : None;
    reply.xselection.time = time;
    XSendEvent(d, requestor, False, NoEventMask, &reply);
    XFlush(d);
    if (saved) ++saved_;
}

void ClipboardManager::serve() {
    Connection& x = *x_;
    Display* d = x.display;
    pump_events(d, stop_, [&](const XEvent& event) {
        if (event.type == SelectionClear && event.xselectionclear.selection == x.clipboard) {
            std::lock_guard guard(lock_);
            holds_text_ = false;
            return;
        }
        if (event.type != SelectionRequest) return;
        const XSelectionRequestEvent request = event.xselectionrequest;
        if (request.selection == x.manager && request.target == x.save_targets) {
            save_from(request.requestor, request.property, request.time);
            return;
        }
        XSelectionEvent reply = selection_reply(d, request);
        const Atom property = reply_property(request);
        if (request.selection == x.clipboard) {
            std::lock_guard guard(lock_);
            if (holds_text_ && request.target == x.targets) {
                const Atom offered[] = {x.targets, x.utf8};
                XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
                reply.property = property;
            } else if (holds_text_ && request.target == x.utf8) {
                XChangeProperty(d, request.requestor, property, x.utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
                reply.property = property;
            }
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    });
}
