#include "platform/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <wayland-client.h>

#include "platform/clipboard_text.h"
#include "platform/wayland/ext-data-control-v1-client.h"
#include "platform/wayland/wlr-data-control-unstable-v1-client.h"

// The standard protocol grew out of the wlroots one and kept its messages and their numbers;
// only the interface names differ. So one set of listeners and requests serves both: objects
// are created with the bound protocol's interfaces, and every other request is marshalled with
// the signature of the object's own interface.

using namespace clipboard;

namespace {

using Offer = zwlr_data_control_offer_v1;
using Source = zwlr_data_control_source_v1;
using Device = zwlr_data_control_device_v1;

// What we offer a written text as, UTF-8 first; the last one marks a selection as ours.
constexpr std::array<const char*, 5> written_types = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                                      "STRING"};
constexpr const char* own_mark = "application/x-mendora-correction";

// The types a text is read as, best first; the last one is Latin-1.
constexpr std::array<std::string_view, 4> readable_types = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                            "STRING"};

// An offer's list of types comes from another client: kept short.
constexpr std::size_t max_offer_types = 64;
constexpr std::size_t max_type_length = 256;

// Our own write is announced by the compositor at once; this only bounds one it ignored.
constexpr auto own_change_limit = std::chrono::milliseconds(1000);

const std::string too_large = too_large_message(max_text_bytes);
const std::string lost = "the clipboard cannot be reached: the connection to the Wayland compositor broke";

bool has_type(const std::vector<std::string>& types, std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Writes the text into a pipe a reader gave us, bounded in time, then closes it.
void serve(std::shared_ptr<const std::string> text, int fd) {
    std::thread([text = std::move(text), fd] {
        // A reader that goes away makes the write fail; that must not end the program.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + read_limit;
        std::size_t done = 0;
        while (done < text->size()) {
            const ssize_t n = write(fd, text->data() + done, text->size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, static_cast<int>(left.count()));
        }
        close(fd);
    }).detach();
}

}  // namespace

struct DataControlClipboard::Connection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
    const wl_interface* manager_interface = nullptr;
    const wl_interface* source_interface = nullptr;
    const wl_interface* device_interface = nullptr;
    std::uint32_t manager_version = 0;
    Device* device = nullptr;
    int wake = -1;

    // Touched on the clipboard thread only (and in connect(), before it starts).
    std::map<Offer*, std::vector<std::string>> offers;  // announced, not yet named
    Offer* selection = nullptr;
    std::vector<std::string> selection_types;
    Source* own_source = nullptr;
    std::shared_ptr<const std::string> own_text;

    // Shared with the callers.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::uint64_t changes = 0;
    bool has_selection = false;
    bool ours = false;
    bool broken = false;
    Memory memory;
    std::deque<std::function<void()>> tasks;
    std::function<void()> lost_handler;

    ~Connection() {
        // Only reached when connecting failed: a working connection lives as long as the program.
        if (wake >= 0) close(wake);
        if (display) wl_display_disconnect(display);
    }

    // --- events, on the clipboard thread ---

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto& c = *static_cast<Connection*>(data);
        const std::string_view kind(interface);
        if (kind == wl_seat_interface.name && c.seat == nullptr) {
            c.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (kind == ext_data_control_manager_v1_interface.name) {
            // The standard one is preferred.
            if (c.manager)
                zwlr_data_control_manager_v1_destroy(reinterpret_cast<zwlr_data_control_manager_v1*>(c.manager));
            c.manager =
                static_cast<wl_proxy*>(wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
            c.manager_interface = &ext_data_control_manager_v1_interface;
            c.source_interface = &ext_data_control_source_v1_interface;
            c.device_interface = &ext_data_control_device_v1_interface;
            c.manager_version = 1;
        } else if (kind == zwlr_data_control_manager_v1_interface.name && version >= 2 &&
                   c.manager_interface != &ext_data_control_manager_v1_interface) {
            c.manager =
                static_cast<wl_proxy*>(wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 2));
            c.manager_interface = &zwlr_data_control_manager_v1_interface;
            c.source_interface = &zwlr_data_control_source_v1_interface;
            c.device_interface = &zwlr_data_control_device_v1_interface;
            c.manager_version = 2;
        }
    }
    static void global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registry_listener = {global, global_remove};

    static void offer_type(void* data, Offer* offer, const char* type) {
        auto& c = *static_cast<Connection*>(data);
        const auto it = c.offers.find(offer);
        if (it == c.offers.end() || it->second.size() >= max_offer_types) return;
        if (std::strlen(type) <= max_type_length) it->second.emplace_back(type);
    }
    static constexpr zwlr_data_control_offer_v1_listener offer_listener = {offer_type};

    static void data_offer(void* data, Device*, Offer* offer) {
        auto& c = *static_cast<Connection*>(data);
        zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, &c);
        c.offers[offer] = {};
    }

    void drop_offer(Offer* offer) {
        if (offer == nullptr) return;
        offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    static void selection_changed(void* data, Device*, Offer* offer) {
        auto& c = *static_cast<Connection*>(data);
        c.drop_offer(c.selection);
        c.selection = offer;
        c.selection_types.clear();
        if (offer) {
            const auto it = c.offers.find(offer);
            if (it != c.offers.end()) {
                c.selection_types = std::move(it->second);
                c.offers.erase(it);
            }
        }
        const bool ours = offer && c.own_source && has_type(c.selection_types, own_mark);
        {
            std::lock_guard guard(c.lock);
            ++c.changes;
            c.has_selection = offer != nullptr;
            c.ours = ours;
        }
        c.changed.notify_all();
    }

    // The primary selection is never watched; its offers are let go at once.
    static void primary_changed(void* data, Device*, Offer* offer) {
        static_cast<Connection*>(data)->drop_offer(offer);
    }

    static void finished(void* data, Device*) { static_cast<Connection*>(data)->break_down(); }

    static constexpr zwlr_data_control_device_v1_listener device_listener = {data_offer, selection_changed, finished,
                                                                             primary_changed};

    static void send(void* data, Source* source, const char*, std::int32_t fd) {
        auto& c = *static_cast<Connection*>(data);
        if (source == c.own_source && c.own_text)
            serve(c.own_text, fd);
        else
            close(fd);
    }

    static void cancelled(void* data, Source* source) {
        auto& c = *static_cast<Connection*>(data);
        // Someone else copied: the text we wrote is theirs to replace.
        if (source == c.own_source) {
            c.own_source = nullptr;
            c.own_text.reset();
        }
        zwlr_data_control_source_v1_destroy(source);
    }
    static constexpr zwlr_data_control_source_v1_listener source_listener = {send, cancelled};

    void break_down() {
        std::function<void()> handler;
        {
            std::lock_guard guard(lock);
            if (broken) return;
            broken = true;
            handler = lost_handler;
        }
        changed.notify_all();
        // Nothing is queued once broken: the calls waiting now are told so, and no more.
        run_tasks();
        if (handler) handler();
    }

    // --- the clipboard thread ---

    void run_tasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard guard(lock);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    void run() {
        const int fd = wl_display_get_fd(display);
        for (;;) {
            run_tasks();
            while (wl_display_prepare_read(display) != 0)
                if (wl_display_dispatch_pending(display) < 0) return break_down();
            bool pending_out = false;
            if (wl_display_flush(display) < 0) {
                if (errno != EAGAIN) {
                    wl_display_cancel_read(display);
                    return break_down();
                }
                pending_out = true;
            }
            std::array<pollfd, 2> fds = {pollfd{fd, static_cast<short>(POLLIN | (pending_out ? POLLOUT : 0)), 0},
                                         pollfd{wake, POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(display);
                return break_down();
            }
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                if (wl_display_read_events(display) < 0) return break_down();
            } else {
                wl_display_cancel_read(display);
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
            }
            if (wl_display_dispatch_pending(display) < 0) return break_down();
        }
    }

    // Runs the work on the clipboard thread and waits for it.
    template <class Work>
    auto call(Work work) -> decltype(work()) {
        using Result = decltype(work());
        std::mutex done_lock;
        std::condition_variable done_signal;
        bool done = false;
        std::optional<Result> result;
        {
            std::lock_guard guard(lock);
            if (broken) throw ClipboardError(lost);
            tasks.emplace_back([&] {
                std::optional<Result> r;
                if (!is_broken()) r.emplace(work());
                {
                    std::lock_guard done_guard(done_lock);
                    result = std::move(r);
                    done = true;
                }
                done_signal.notify_all();
            });
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
        // The task always runs, at the latest when the connection breaks down; it holds
        // references into this frame, so the wait is for it and nothing else.
        std::unique_lock done_guard(done_lock);
        done_signal.wait(done_guard, [&] { return done; });
        if (!result) throw ClipboardError(lost);
        return std::move(*result);
    }

    bool is_broken() const {
        std::lock_guard guard(lock);
        return broken;
    }

    // --- for the callers ---

    struct Pending {
        int fd = -1;  // the read end the owner writes into; -1: nothing to read
        bool latin1 = false;
        std::uint64_t changes = 0;
    };

    Pending ask_for_text() {
        return call([this] {
            Pending pending;
            {
                std::lock_guard guard(lock);
                pending.changes = changes;
            }
            if (selection == nullptr || has_type(selection_types, password_manager_hint)) return pending;
            const auto type = std::find_if(readable_types.begin(), readable_types.end(),
                                           [this](std::string_view t) { return has_type(selection_types, t); });
            if (type == readable_types.end()) return pending;
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) return pending;
            zwlr_data_control_offer_v1_receive(selection, std::string(*type).c_str(), ends[1]);
            close(ends[1]);  // the request holds its own copy
            wl_display_flush(display);
            pending.fd = ends[0];
            pending.latin1 = *type == "STRING";
            return pending;
        });
    }

    void remember(std::optional<std::string> text, std::uint64_t at) {
        std::lock_guard guard(lock);
        memory.known = true;
        memory.text = std::move(text);
        memory.changes = at;
    }

    std::pair<std::optional<std::string>, std::uint64_t> read() {
        const Pending pending = ask_for_text();
        if (pending.fd < 0) {
            remember(std::nullopt, pending.changes);
            return {std::nullopt, pending.changes};
        }
        std::string bytes;
        std::string error;
        const auto deadline = std::chrono::steady_clock::now() + read_limit;
        std::array<char, 65536> chunk;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = "the clipboard owner did not answer within " + std::to_string(read_limit.count() / 1000) + " s";
                break;
            }
            pollfd in{pending.fd, POLLIN, 0};
            if (poll(&in, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(pending.fd, chunk.data(), chunk.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            bytes.append(chunk.data(), static_cast<std::size_t>(n));
            // A terminator the owner adds is dropped later, so one byte more may still fit.
            if (bytes.size() > max_text_bytes + 1) {
                error = too_large;
                break;
            }
        }
        close(pending.fd);
        if (!error.empty()) throw ClipboardError(error);
        if (pending.latin1) bytes = latin1_to_utf8(bytes);
        served_as_text(bytes);
        if (bytes.size() > max_text_bytes) throw ClipboardError(too_large);
        std::optional<std::string> text;
        if (!bytes.empty()) text = std::move(bytes);
        remember(text, pending.changes);
        return {std::move(text), pending.changes};
    }

    // Sets the selection to the text unless it changed since `basis`; tells whether it did.
    bool write(const std::string& text, std::uint64_t basis) {
        auto shared = std::make_shared<const std::string>(text);
        const std::optional<std::uint64_t> before = call([&]() -> std::optional<std::uint64_t> {
            std::uint64_t now = 0;
            {
                std::lock_guard guard(lock);
                now = changes;
            }
            if (now != basis) return std::nullopt;
            auto* source = static_cast<Source*>(
                static_cast<void*>(wl_proxy_marshal_flags(manager, ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
                                                          source_interface, manager_version, 0, nullptr)));
            if (source == nullptr) return std::nullopt;
            zwlr_data_control_source_v1_add_listener(source, &source_listener, this);
            for (const char* type : written_types) zwlr_data_control_source_v1_offer(source, type);
            zwlr_data_control_source_v1_offer(source, own_mark);
            zwlr_data_control_device_v1_set_selection(device, source);
            // The source we had is cancelled by the compositor and let go then.
            own_source = source;
            own_text = shared;
            return now;
        });
        if (!before) return false;

        std::unique_lock guard(lock);
        const bool seen = changed.wait_for(guard, own_change_limit, [&] { return changes > *before || broken; });
        memory.known = seen && !broken && ours;
        memory.text = text;
        memory.changes = memory.known ? changes : 0;
        memory.written = text;
        return true;
    }
};

DataControlClipboard::DataControlClipboard(std::unique_ptr<Connection> connection) : c_(std::move(connection)) {}

DataControlClipboard::~DataControlClipboard() {
    // The thread serves our text for the rest of the program's life and is never stopped.
    (void)c_.release();
}

std::unique_ptr<DataControlClipboard> DataControlClipboard::connect(std::string& why) {
    auto c = std::make_unique<Connection>();
    c->display = wl_display_connect(nullptr);
    if (c->display == nullptr) {
        why = "cannot connect to the Wayland compositor";
        return nullptr;
    }
    c->registry = wl_display_get_registry(c->display);
    wl_registry_add_listener(c->registry, &Connection::registry_listener, c.get());
    if (wl_display_roundtrip(c->display) < 0) {
        why = "the Wayland compositor closed the connection";
        return nullptr;
    }
    if (c->manager == nullptr) {
        why = "the compositor offers no data-control protocol";
        return nullptr;
    }
    if (c->seat == nullptr) {
        why = "the compositor offers no seat";
        return nullptr;
    }
    c->device = static_cast<Device*>(
        static_cast<void*>(wl_proxy_marshal_flags(c->manager, ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
                                                  c->device_interface, c->manager_version, 0, nullptr, c->seat)));
    zwlr_data_control_device_v1_add_listener(c->device, &Connection::device_listener, c.get());
    // The selection as it is now arrives first; it is the starting point, not a copy.
    if (wl_display_roundtrip(c->display) < 0) {
        why = "the Wayland compositor refused clipboard control";
        return nullptr;
    }
    c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->wake < 0) {
        why = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        return nullptr;
    }
    Connection* raw = c.get();
    std::thread([raw] { raw->run(); }).detach();
    return std::unique_ptr<DataControlClipboard>(new DataControlClipboard(std::move(c)));
}

std::string DataControlClipboard::protocol() const { return c_->manager_interface->name; }

void DataControlClipboard::on_lost(std::function<void()> handler) {
    bool now = false;
    {
        std::lock_guard guard(c_->lock);
        c_->lost_handler = std::move(handler);
        now = c_->broken;
    }
    if (now && c_->lost_handler) c_->lost_handler();
}

std::optional<std::string> DataControlClipboard::read_text() { return c_->read().first; }

bool DataControlClipboard::replace_text_if_unchanged(const std::string& expected, const std::string& replacement) {
    const Memory known = memory();
    if (known.known && known.text == expected && c_->write(replacement, known.changes)) return true;
    // The selection changed since (a clipboard manager may have taken the same text over): look again.
    const auto [now, changes] = c_->read();
    if (now != expected) return false;
    return c_->write(replacement, changes);
}

Ownership DataControlClipboard::ownership() const {
    std::lock_guard guard(c_->lock);
    return {c_->changes, c_->has_selection ? 1u : 0u, 0, c_->ours};
}

std::optional<Ownership> DataControlClipboard::wait_for_ownership_change(std::uint64_t changes_seen,
                                                                         time_point deadline) {
    std::unique_lock guard(c_->lock);
    // A broken connection sees no more changes; the caller is told at the deadline.
    if (!c_->changed.wait_until(guard, deadline, [&] { return c_->changes > changes_seen; })) return std::nullopt;
    return Ownership{c_->changes, c_->has_selection ? 1u : 0u, 0, c_->ours};
}

Memory DataControlClipboard::memory() const {
    std::lock_guard guard(c_->lock);
    return c_->memory;
}
