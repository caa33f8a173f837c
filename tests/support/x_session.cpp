#include "support/x_session.h"
#include "support/poll.h"
#include "support/selection_reply.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

std::vector<std::string> environment_with(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (changes.count(name) == 0) env.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create pipes");
    stop_readers_ = eventfd(0, EFD_CLOEXEC);
    if (stop_readers_ < 0) throw std::runtime_error("cannot create an eventfd");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<std::string> args = argv;
    std::vector<std::string> vars = environment_with(env);
    auto c_args = c_strings(args);
    auto c_vars = c_strings(vars);
    started_ = std::chrono::steady_clock::now();
    const int failed = posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_vars.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (failed != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_stream(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_stream(fd, err_); });
}

void ChildProcess::read_stream(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {stop_readers_, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;  // told to stop, nothing left
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard guard(lock_);
        into.append(buffer, static_cast<std::size_t>(n));
        grew_.notify_all();
    }
    close(fd);
    std::lock_guard guard(lock_);
    ++closed_streams_;
    grew_.notify_all();
}

bool ChildProcess::streams_closed() const {
    std::lock_guard guard(lock_);
    return closed_streams_ == 2;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, SIGTERM);
        if (!wait_for_exit(3s)) {
            kill(pid_, SIGKILL);
            wait_for_exit(10s);
        }
    }
    if (!wait_until([this] { return streams_closed(); }, 2s)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(stop_readers_, &one, sizeof one);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (stop_readers_ >= 0) close(stop_readers_);
}

std::string ChildProcess::out() const {
    std::lock_guard guard(lock_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard guard(lock_);
    return err_;
}

std::size_t ChildProcess::out_size() const {
    std::lock_guard guard(lock_);
    return out_.size();
}

std::string ChildProcess::out_since(std::size_t mark) const {
    std::lock_guard guard(lock_);
    return mark < out_.size() ? out_.substr(mark) : std::string();
}

bool ChildProcess::wait_for_out(const std::string& text, std::size_t mark, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return grew_.wait_for(guard, timeout,
                          [&] { return mark <= out_.size() && out_.find(text, mark) != std::string::npos; });
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_code_ = decode_wait_status(status);
            return exit_code_;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

CommandResult run_program(const std::vector<std::string>& argv, const EnvChanges& env,
                          std::chrono::milliseconds timeout) {
    CommandResult result;
    try {
        ChildProcess child(argv, env);
        const auto code = child.wait_for_exit(timeout);
        if (!code) {
            kill(child.pid(), SIGKILL);
            result.status = child.wait_for_exit(10s).value_or(-1);
        } else {
            result.status = *code;
        }
        // The pipes reach their end shortly after the child does.
        wait_until([&] { return child.streams_closed(); }, 5s, 2ms);
        result.out = child.out();
        result.err = child.err();
    } catch (const std::exception& e) {
        result.err = e.what();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

// Keys need a client that takes them: without one the server may hold recorded events back
// until it next flushes to somebody. A real desktop always has a focused application, and
// that application copies its selection on Ctrl+C the way X applications do: it claims
// CLIPBOARD with the key event's own timestamp and serves the text from its own event loop.
struct XSession::FocusWindow {
    // Chunks of an INCR transfer; anything larger than one goes out in pieces.
    static constexpr std::size_t chunk = 256 * 1024;

    struct Incr {
        Window requestor;
        Atom property, type;
        std::shared_ptr<const std::string> bytes;
        std::size_t sent = 0;
    };
    struct Pending {  // a copy a slow application has yet to make
        std::chrono::steady_clock::time_point due;
        Time press;
        std::shared_ptr<const SelectionTargets> targets;
        OnCopy kind;
    };

    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets_atom = 0, timestamp_atom = 0, incr_atom = 0;
    std::atomic<bool> stop{false};
    std::thread pump;

    mutable std::mutex lock;                            // guards everything below
    std::shared_ptr<const SelectionTargets> selection;  // what Ctrl+C would copy; null: nothing
    OnCopy how = OnCopy::copy;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<const SelectionTargets> served;  // what the clipboard holds while we own it
    bool silent = false;
    bool owns = false;
    Time owned_since = CurrentTime;
    std::vector<std::string> requested;
    std::vector<unsigned long> presses;
    std::vector<Pending> pending;
    std::vector<Incr> transfers;

    explicit FocusWindow(const std::string& name) {
        display = XOpenDisplay(name.c_str());
        if (!display) throw std::runtime_error("cannot open display " + name);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0xffffff);
        clipboard = XInternAtom(display, "CLIPBOARD", False);
        targets_atom = XInternAtom(display, "TARGETS", False);
        timestamp_atom = XInternAtom(display, "TIMESTAMP", False);
        incr_atom = XInternAtom(display, "INCR", False);
        XStoreName(display, window, "keys");
        XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display, window);
        XEvent event;
        do XNextEvent(display, &event);
        while (event.type != MapNotify);
        focus();
        pump = std::thread([this] { run(); });
    }

    void focus() {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }

    ~FocusWindow() {
        stop = true;
        if (pump.joinable()) pump.join();
        XCloseDisplay(display);
    }

    void run() {
        while (!stop) {
            int wait_ms = 20;
            {
                std::lock_guard guard(lock);
                const auto now = std::chrono::steady_clock::now();
                for (const Pending& p : pending)
                    wait_ms = std::min<int>(
                        wait_ms, static_cast<int>(std::max<std::int64_t>(
                                     0, std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count())));
            }
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, wait_ms);
            take_due_copies();
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
        }
    }

    void handle(XEvent& event) {
        switch (event.type) {
        case KeyPress: {
            const XKeyEvent& key = event.xkey;
            if ((key.state & ControlMask) == 0 || XLookupKeysym(&event.xkey, 0) != XK_c) return;
            std::lock_guard guard(lock);
            presses.push_back(key.time);
            if (!selection || how == OnCopy::ignore) return;
            if (delay.count() > 0) {
                pending.push_back({std::chrono::steady_clock::now() + delay, key.time, selection, how});
                return;
            }
            copy(key.time, selection, how);
            return;
        }
        case SelectionClear: {
            std::lock_guard guard(lock);
            if (event.xselectionclear.selection == clipboard) owns = false;
            return;
        }
        case SelectionRequest:
            answer(event.xselectionrequest);
            return;
        case PropertyNotify:
            if (event.xproperty.state == PropertyDelete) next_chunk(event.xproperty.window, event.xproperty.atom);
            return;
        default:
            return;
        }
    }

    // Called with the lock held.
    void copy(Time press, std::shared_ptr<const SelectionTargets> what, OnCopy kind) {
        served = std::move(what);
        silent = kind == OnCopy::copy_then_hang;
        if (kind == OnCopy::serve_in_place && owns) return;
        XSetSelectionOwner(display, clipboard, window, press);
        // The server refuses a claim older than the current owner's; a well-behaved
        // application checks instead of assuming.
        owns = XGetSelectionOwner(display, clipboard) == window;
        if (owns) owned_since = press;
    }

    void take_due_copies() {
        std::lock_guard guard(lock);
        const auto now = std::chrono::steady_clock::now();
        for (auto p = pending.begin(); p != pending.end();) {
            if (p->due > now) {
                ++p;
                continue;
            }
            copy(p->press, p->targets, p->kind);
            p = pending.erase(p);
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        std::unique_lock guard(lock);
        char* name = XGetAtomName(display, request.target);
        const std::string target = name ? name : "";
        if (name) XFree(name);
        requested.push_back(target);
        if (silent && owns) return;  // hung: the requestor waits in vain

        XSelectionEvent reply = selection_reply(display, request);
        const Atom property = reply_property(request);
        const bool ours = owns && served && request.selection == clipboard &&
                          (request.time == CurrentTime || request.time >= owned_since);
        if (ours && request.target == targets_atom) {
            std::vector<Atom> list{targets_atom, timestamp_atom};
            for (const auto& offered : *served) list.push_back(XInternAtom(display, offered.first.c_str(), False));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.property = property;
        } else if (ours && request.target == timestamp_atom) {
            const long time = static_cast<long>(owned_since);
            XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.property = property;
        } else if (ours) {
            for (const auto& [offered, bytes] : *served) {
                if (offered != target) continue;
                if (bytes.size() > chunk) {
                    // The requestor deletes the INCR property to ask for each next piece.
                    XSelectInput(display, request.requestor, PropertyChangeMask);
                    const long size = static_cast<long>(bytes.size());
                    XChangeProperty(display, request.requestor, property, incr_atom, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    std::erase_if(transfers, [&](const Incr& t) {
                        return t.requestor == request.requestor && t.property == property;
                    });
                    transfers.push_back(
                        {request.requestor, property, request.target, std::make_shared<const std::string>(bytes)});
                } else {
                    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
                }
                reply.property = property;
                break;
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    void next_chunk(Window requestor, Atom property) {
        std::lock_guard guard(lock);
        const auto transfer = std::find_if(transfers.begin(), transfers.end(), [&](const Incr& t) {
            return t.requestor == requestor && t.property == property;
        });
        if (transfer == transfers.end()) return;
        const std::string& bytes = *transfer->bytes;
        const std::size_t size = std::min(chunk, bytes.size() - transfer->sent);
        // The last piece is empty: it tells the requestor the transfer is complete.
        XChangeProperty(display, requestor, property, transfer->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data() + transfer->sent), static_cast<int>(size));
        transfer->sent += size;
        if (size == 0) transfers.erase(transfer);
        XFlush(display);
    }
};

XSession::XSession(const std::vector<std::string>& xvfb_options) {
    static std::once_flag threads;
    std::call_once(threads, [] {
        XInitThreads();
        // A requestor may vanish between asking and being answered; Xlib's default handler
        // would end the whole test process over that.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    });

    char pattern[] = "/tmp/mendora-e2e-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
    dir_ = pattern;
    home_ = dir_ / "home";
    runtime_ = dir_ / "runtime";
    std::filesystem::create_directory(home_);
    std::filesystem::create_directory(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);

    // -displayfd picks a free display number and prints it once the server accepts clients.
    std::vector<std::string> xvfb{"Xvfb",         "-displayfd", "1",   "-screen", "0",
                                  "1920x1080x24", "-nolisten",  "tcp", "-noreset"};
    xvfb.insert(xvfb.end(), xvfb_options.begin(), xvfb_options.end());
    xvfb_ = std::make_unique<ChildProcess>(xvfb, EnvChanges{});
    if (!xvfb_->wait_for_out("\n", 0, 20s)) throw std::runtime_error("Xvfb did not start: " + xvfb_->err());
    std::string number = xvfb_->out();
    number.erase(number.find('\n'));
    display_ = ":" + number;

    focus_ = std::make_unique<FocusWindow>(display_);
    query_display_ = XOpenDisplay(display_.c_str());
    if (!query_display_) throw std::runtime_error("cannot open display " + display_);
}

XSession::~XSession() {
    mendora_.reset();
    programs_.clear();
    if (query_display_) XCloseDisplay(static_cast<Display*>(query_display_));
    focus_.reset();
    xvfb_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

ChildProcess& XSession::start_mendora(const EnvChanges& extra) {
    // An X11 session, also when the tests run inside a Wayland desktop.
    EnvChanges env{{"DISPLAY", display_},
                   {"HOME", home_.string()},
                   {"XDG_RUNTIME_DIR", runtime_.string()},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"XDG_SESSION_TYPE", std::nullopt}};
    for (const auto& [name, value] : extra) env[name] = value;
    // Tests that want a session bus pass theirs.
    auto& bus = env["DBUS_SESSION_BUS_ADDRESS"];
    if (!bus) bus = no_session_bus;
    mendora_ = std::make_unique<ChildProcess>(std::vector<std::string>{MENDORA_BINARY}, env);
    return *mendora_;
}

ChildProcess& XSession::start_program(const std::vector<std::string>& argv, const EnvChanges& extra) {
    EnvChanges env{{"DISPLAY", display_}, {"HOME", home_.string()}, {"XDG_RUNTIME_DIR", runtime_.string()}};
    for (const auto& [name, value] : extra) env[name] = value;
    programs_.push_back(std::make_unique<ChildProcess>(argv, env));
    return *programs_.back();
}

CommandResult XSession::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return run_program(argv, {{"DISPLAY", display_}, {"HOME", home_.string()}}, timeout);
}

void XSession::send_keys(const std::vector<std::string>& keys) {
    focus_->focus();
    std::vector<std::string> argv{"xdotool", "key", "--delay", "30"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    const CommandResult result = run(argv);
    if (result.status != 0) throw std::runtime_error("xdotool failed: " + result.err);
}

void XSession::select_text(const std::string& text, OnCopy how, std::chrono::milliseconds delay) {
    select({{"UTF8_STRING", text}}, how, delay);
}

void XSession::select(SelectionTargets targets, OnCopy how, std::chrono::milliseconds delay) {
    std::lock_guard guard(focus_->lock);
    focus_->selection = std::make_shared<const SelectionTargets>(std::move(targets));
    focus_->how = how;
    focus_->delay = delay;
    focus_->requested.clear();
}

bool XSession::window_owns_clipboard() const {
    std::lock_guard guard(focus_->lock);
    return focus_->owns;
}

std::vector<std::string> XSession::requested_targets() const {
    std::lock_guard guard(focus_->lock);
    return focus_->requested;
}

std::vector<unsigned long> XSession::copy_press_times() const {
    std::lock_guard guard(focus_->lock);
    return focus_->presses;
}

unsigned long XSession::focus_window() const { return focus_->window; }

std::string XSession::window_pixels(unsigned long window) {
    auto* display = static_cast<Display*>(query_display_);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return {};
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return {};
    std::string pixels(image->data,
                       static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height));
    XDestroyImage(image);
    return pixels;
}

EnvChanges XSession::minimal_environment() {
    static const char* const kept[] = {"HOME", "DISPLAY", "PATH", "USER", "SHELL", "XDG_RUNTIME_DIR"};
    EnvChanges env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        env[text.substr(0, text.find('='))] = std::nullopt;
    }
    for (const char* name : kept) env.erase(name);
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    const passwd* user = getpwuid(getuid());
    if (!std::getenv("USER") && user) env["USER"] = user->pw_name;
    if (!std::getenv("SHELL")) env["SHELL"] = user && user->pw_shell && *user->pw_shell ? user->pw_shell : "/bin/sh";
    if (!std::getenv("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    return env;
}

namespace {

// A top-level window with that title that is mapped and viewable; 0 when there is none.
Window mapped_window_named(Display* display, const std::string& title) {
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

unsigned long XSession::wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
    auto* display = static_cast<Display*>(query_display_);
    Window found = 0;
    wait_until([&] { return (found = mapped_window_named(display, title)) != 0; }, timeout, 2ms);
    return found;
}

void XSession::close_window(unsigned long window) {
    auto* display = static_cast<Display*>(query_display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

bool XSession::screenshot(unsigned long window, const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    return run({"import", "-window", id, file.string()}).status == 0;
}

std::filesystem::path artifact_dir() {
    std::filesystem::path dir = MENDORA_ARTIFACT_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}
