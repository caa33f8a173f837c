#include "support/selection_owner.h"
#include "support/selection_reply.h"

#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// A requestor may vanish between asking and being answered; Xlib's default handler would end
// the whole test process over that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct SelectionOwner::Connection {
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, timestamp = 0;
    Time acquired = CurrentTime;
};

SelectionOwner::SelectionOwner(const std::string& display, Targets targets, const AroundClaim& around_claim)
    : targets_(std::move(targets)), x_(std::make_unique<Connection>()) {
    XSetErrorHandler(ignore_x_error);
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("selection owner: cannot open display " + display);
    x_->display = d;
    x_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    x_->clipboard = XInternAtom(d, "CLIPBOARD", False);
    x_->targets = XInternAtom(d, "TARGETS", False);
    x_->timestamp = XInternAtom(d, "TIMESTAMP", False);

    // ICCCM wants a real server time for the ownership, not CurrentTime: an empty property
    // change yields one.
    XSelectInput(d, x_->window, PropertyChangeMask);
    const Atom stamp = XInternAtom(d, "MENDORA_TEST_STAMP", False);
    XChangeProperty(d, x_->window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    do XWindowEvent(d, x_->window, PropertyChangeMask, &event);
    while (event.type != PropertyNotify);
    x_->acquired = event.xproperty.time;

    if (around_claim)
        around_claim(d, [&] { XSetSelectionOwner(d, x_->clipboard, x_->window, CurrentTime); });
    else
        XSetSelectionOwner(d, x_->clipboard, x_->window, x_->acquired);
    if (XGetSelectionOwner(d, x_->clipboard) != x_->window) {
        XCloseDisplay(d);
        throw std::runtime_error("selection owner: cannot take the clipboard");
    }
    owns_ = true;
    thread_ = std::thread([this] { serve(); });
}

SelectionOwner::~SelectionOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Closing the connection destroys the window, and with it the ownership.
    XCloseDisplay(x_->display);
}

std::vector<std::string> SelectionOwner::requested() const {
    std::lock_guard guard(lock_);
    return requested_;
}

void SelectionOwner::serve() {
    Display* d = x_->display;
    pump_events(d, stop_, [&](const XEvent& event) {
        if (event.type == SelectionClear) {
            owns_ = false;
            return;
        }
        if (event.type != SelectionRequest) return;
        const XSelectionRequestEvent& request = event.xselectionrequest;

        char* name = XGetAtomName(d, request.target);
        const std::string target = name ? name : "";
        if (name) XFree(name);
        {
            std::lock_guard guard(lock_);
            requested_.push_back(target);
        }

        XSelectionEvent reply = selection_reply(d, request);
        const Atom property = reply_property(request);

        const bool ours = owns_ && request.selection == x_->clipboard &&
                          (request.time == CurrentTime || request.time >= x_->acquired);
        if (ours && request.target == x_->targets) {
            std::vector<Atom> list{x_->targets, x_->timestamp};
            for (const auto& offered : targets_) list.push_back(XInternAtom(d, offered.first.c_str(), False));
            XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.property = property;
        } else if (ours && request.target == x_->timestamp) {
            const long time = static_cast<long>(x_->acquired);
            XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.property = property;
        } else if (ours) {
            for (const auto& [offered, bytes] : targets_) {
                if (offered != target) continue;
                XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
                reply.property = property;
                break;
            }
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    });
}
