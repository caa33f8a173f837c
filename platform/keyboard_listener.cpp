#include "platform/keyboard_listener.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#define explicit explicit_  // xcb/xkb.h names a struct member `explicit`
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/key_resolution.h"
#include "platform/server_clock.h"

namespace {

using ErrorSink = KeyboardListener::ErrorSink;

void write_to_stderr(std::string_view text) {
    // One call per line, so lines from several threads do not interleave.
    std::string line(text);
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Xlib's stock handlers end the whole process on any X error; the listener is one optional
// part of the program, so it reports and carries on instead. The handler is a plain C
// callback for the whole process, called on whichever thread made the failing request, so
// its sink is shared under a lock and called outside it.
std::atomic<int> last_x_error{0};
std::mutex x_error_sink_lock;
std::shared_ptr<const ErrorSink> x_error_sink;

void set_x_error_sink(std::shared_ptr<const ErrorSink> sink) {
    std::lock_guard guard(x_error_sink_lock);
    x_error_sink = std::move(sink);
}

void clear_x_error_sink(const std::shared_ptr<const ErrorSink>& sink) {
    std::lock_guard guard(x_error_sink_lock);
    if (x_error_sink == sink) x_error_sink.reset();
}

int report_x_error(Display* display, XErrorEvent* event) {
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    last_x_error = event->error_code;
    std::shared_ptr<const ErrorSink> sink;
    {
        std::lock_guard guard(x_error_sink_lock);
        sink = x_error_sink;
    }
    try {
        const std::string line = std::string("Keyboard listener: X error: ") + text + " (request " +
                                 std::to_string(event->request_code) + "." +
                                 std::to_string(event->minor_code) + ")";
        if (sink)
            (*sink)(line);
        else
            write_to_stderr(line);
    } catch (...) {
        // Never unwind into Xlib.
    }
    return 0;
}

int ignore_io_error(Display*) { return 0; }

void note_io_failure(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void install_x_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(report_x_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

struct RecordedKey {
    bool press;
    xkb_keycode_t keycode;
    std::uint32_t time;
};

// xcb-xkb events share their first bytes; the xkbType byte tells them apart.
union XkbEvent {
    struct {
        uint8_t response_type;
        uint8_t xkbType;
        uint16_t sequence;
        xcb_timestamp_t time;
        uint8_t deviceID;
    } any;
    xcb_xkb_new_keyboard_notify_event_t new_keyboard;
    xcb_xkb_map_notify_event_t map;
    xcb_xkb_state_notify_event_t state;
};

}  // namespace

struct KeyboardListener::State {
    Handler on_press;
    Handler on_release;
    std::shared_ptr<const ErrorSink> report_error;

    Display* data = nullptr;                // RECORD data connection, blocked in the context
    xcb_connection_t* control = nullptr;    // keymap queries and XKB notifications
    XRecordContext context = 0;
    XRecordRange* range = nullptr;
    std::atomic<bool> data_lost{false};
    bool recording = false;
    std::vector<RecordedKey> batch;
    ServerClock server_clock;

    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* keyboard = nullptr;
    int32_t device_id = -1;
    uint8_t xkb_event_base = 0;

    ~State() {
        if (report_error) clear_x_error_sink(report_error);
        if (keyboard) xkb_state_unref(keyboard);
        if (keymap) xkb_keymap_unref(keymap);
        if (xkb) xkb_context_unref(xkb);
        if (control) xcb_disconnect(control);
        if (range) XFree(range);
        // The data connection is left open: closing it while the context is enabled makes
        // the server tear the context down anyway, and XCloseDisplay would wait on it.
        if (data && !recording) XCloseDisplay(data);
    }

    bool load_keymap() {
        xkb_keymap* fresh_map =
            xkb_x11_keymap_new_from_device(xkb, control, device_id, XKB_KEYMAP_COMPILE_NO_FLAGS);
        xkb_state* fresh_state =
            fresh_map ? xkb_x11_state_new_from_device(fresh_map, control, device_id) : nullptr;
        if (!fresh_state) {
            if (fresh_map) xkb_keymap_unref(fresh_map);
            return false;
        }
        if (keyboard) xkb_state_unref(keyboard);
        if (keymap) xkb_keymap_unref(keymap);
        keymap = fresh_map;
        keyboard = fresh_state;
        return true;
    }

    // Also called from inside Xlib's reply processing, which must not be unwound through.
    void report(std::string_view line) const noexcept {
        try {
            (*report_error)(line);
        } catch (...) {
        }
    }

    void reload_keymap() {
        if (!load_keymap())
            report("Keyboard listener: could not read the new keyboard map; keeping the old one");
    }

    void select_xkb_events() {
        // Only layout (group) changes and map changes: modifier state is not needed, and
        // asking for it would wake the listener on every Shift press.
        const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
        const uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                   XCB_XKB_MAP_PART_MODIFIER_MAP |
                                   XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                   XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                   XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
        const uint16_t groups = XCB_XKB_STATE_PART_GROUP_BASE | XCB_XKB_STATE_PART_GROUP_LATCH |
                                XCB_XKB_STATE_PART_GROUP_LOCK;
        xcb_xkb_select_events_details_t details{};
        details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.affectState = groups;
        details.stateDetails = groups;
        xcb_generic_error_t* error = xcb_request_check(
            control, xcb_xkb_select_events_aux_checked(control, static_cast<xcb_xkb_device_spec_t>(device_id),
                                                       events, 0, 0, map_parts, map_parts, &details));
        if (error) {
            std::free(error);
            throw KeyboardListenerError(
                "Keyboard listener: the X server refused keyboard layout notifications");
        }
    }

    void drain_control() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(control)) {
            if ((event->response_type & 0x7f) == xkb_event_base) {
                const auto* xkb_event = reinterpret_cast<const XkbEvent*>(event);
                if (xkb_event->any.deviceID == device_id) {
                    switch (xkb_event->any.xkbType) {
                    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
                        if (xkb_event->new_keyboard.changed & XCB_XKB_NKN_DETAIL_KEYCODES)
                            reload_keymap();
                        break;
                    case XCB_XKB_MAP_NOTIFY:
                        reload_keymap();
                        break;
                    case XCB_XKB_STATE_NOTIFY: {
                        const auto& s = xkb_event->state;
                        xkb_state_update_mask(keyboard, s.baseMods, s.latchedMods, s.lockedMods,
                                              static_cast<xkb_layout_index_t>(s.baseGroup),
                                              static_cast<xkb_layout_index_t>(s.latchedGroup),
                                              s.lockedGroup);
                        break;
                    }
                    default:
                        break;
                    }
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(control))
            throw KeyboardListenerError("Keyboard listener: lost the connection to the X display");
    }

    Key resolve(const RecordedKey& recorded) const {
        // The key's own layout: xkb_state maps the keyboard's layout into the key's range.
        Key key = resolve_key(keymap, recorded.keycode,
                              xkb_state_key_get_layout(keyboard, recorded.keycode));
        key.time = recorded.time;
        return key;
    }

    static void on_record(XPointer closure, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<State*>(closure);
        if (data->category == XRecordStartOfData) {
            self->recording = true;
        } else if (data->category == XRecordFromServer) {
            // data_len counts 4-byte units; a core event is 32 bytes.
            if (data->data == nullptr || data->data_len < 8) {
                self->report("Keyboard listener: ignored a truncated key event");
            } else {
                static_assert(sizeof(xEvent) == 32 && offsetof(xEvent, u.keyButtonPointer.time) == 4);
                xEvent event;
                std::memcpy(&event, data->data, sizeof event);
                const int type = event.u.u.type & 0x7f;
                // The event comes in the byte order of the client it was sent to.
                std::uint32_t time = event.u.keyButtonPointer.time;
                if (data->client_swapped) time = __builtin_bswap32(time);
                if (type == KeyPress || type == KeyRelease)
                    self->batch.push_back({type == KeyPress, event.u.u.detail, time});
            }
        }
        XRecordFreeData(data);
    }

    void read_data() {
        XRecordProcessReplies(data);
        if (data_lost)
            throw KeyboardListenerError("Keyboard listener: lost the connection to the X display");
    }
};

KeyboardListener::KeyboardListener(Handler on_press, Handler on_release, ErrorSink report_error)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.on_press = std::move(on_press);
    s.on_release = std::move(on_release);
    s.report_error = std::make_shared<const ErrorSink>(report_error ? std::move(report_error)
                                                                    : ErrorSink(write_to_stderr));
    set_x_error_sink(s.report_error);
    install_x_error_handlers();

    s.data = XOpenDisplay(nullptr);
    if (!s.data)
        throw KeyboardListenerError("Keyboard listener: cannot open the X display; hotkeys are off");
    XSetIOErrorExitHandler(s.data, note_io_failure, &s.data_lost);
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(s.data, &major, &minor))
        throw KeyboardListenerError(
            "Keyboard listener: the X server has no RECORD extension; hotkeys are off");

    s.control = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(s.control))
        throw KeyboardListenerError("Keyboard listener: cannot open the X display; hotkeys are off");
    if (!xkb_x11_setup_xkb_extension(s.control, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                     &s.xkb_event_base, nullptr))
        throw KeyboardListenerError(
            "Keyboard listener: the X server has no XKB extension; hotkeys are off");
    s.device_id = xkb_x11_get_core_keyboard_device_id(s.control);
    s.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (s.device_id < 0 || !s.xkb || !s.load_keymap())
        throw KeyboardListenerError("Keyboard listener: cannot read the keyboard map; hotkeys are off");
    s.select_xkb_events();

    s.range = XRecordAllocRange();
    if (!s.range) throw KeyboardListenerError("Keyboard listener: out of memory");
    s.range->device_events.first = KeyPress;
    s.range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    last_x_error = 0;
    s.context = XRecordCreateContext(s.data, 0, &clients, 1, &s.range, 1);
    XSync(s.data, False);
    if (!s.context || last_x_error != 0)
        throw KeyboardListenerError("Keyboard listener: the X server refused to record key events");
    if (!XRecordEnableContextAsync(s.data, s.context, &State::on_record, reinterpret_cast<XPointer>(&s)))
        throw KeyboardListenerError("Keyboard listener: the X server refused to record key events");

    // Hold on until the server confirms, so a key pressed after construction is never lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s.recording) {
        s.read_data();
        if (s.recording) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw KeyboardListenerError("Keyboard listener: the X server did not start recording");
        pollfd fd{ConnectionNumber(s.data), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

KeyboardListener::~KeyboardListener() = default;

void KeyboardListener::run() {
    State& s = *state_;
    std::vector<RecordedKey> batch;
    for (;;) {
        // Layout and map changes first, so keys that follow them resolve in the new layout.
        s.drain_control();
        s.read_data();
        batch.swap(s.batch);
        const auto seen = std::chrono::steady_clock::now();
        for (const RecordedKey& recorded : batch) {
            try {
                Key key = s.resolve(recorded);
                key.at = s.server_clock.when(recorded.time, seen);
                (recorded.press ? s.on_press : s.on_release)(key);
            } catch (const std::exception& e) {
                s.report(std::string("Keyboard listener: a key handler failed: ") + e.what());
            } catch (...) {
                s.report("Keyboard listener: a key handler failed");
            }
        }
        batch.clear();
        if (!s.batch.empty()) continue;

        pollfd fds[2] = {{ConnectionNumber(s.data), POLLIN, 0},
                         {xcb_get_file_descriptor(s.control), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            throw KeyboardListenerError("Keyboard listener: cannot wait for X events");
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL))
            throw KeyboardListenerError("Keyboard listener: lost the connection to the X display");
    }
}
