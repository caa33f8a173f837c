#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// End-to-end harness: a private Xvfb display, a small focused window that copies on Ctrl+C as a
// user's application does, the real mendora binary with a temporary HOME, and the X command
// line tools. Everything it starts is stopped and removed when it goes out of scope, also when
// a test fails half-way.

using namespace std::chrono_literals;

// Changes to the environment of a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct CommandResult {
    int status = -1;  // exit code; 128 + signal number when killed; -1 if it did not run
    std::string out;
    std::string err;
};

// Runs a program to its end (or kills it after the timeout), capturing both outputs.
CommandResult run_program(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          std::chrono::milliseconds timeout = 30s);

// A child whose stdout and stderr are read as they come.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

    std::string out() const;
    std::string err() const;
    std::size_t out_size() const;
    // Output from a position on (see out_size()).
    std::string out_since(std::size_t mark) const;
    // Waits until the stdout text from `mark` on contains `text`.
    bool wait_for_out(const std::string& text, std::size_t mark = 0, std::chrono::milliseconds timeout = 10s) const;

    // Both outputs have reached their end.
    bool streams_closed() const;

    // The exit code (128 + signal when killed), or nullopt if still running at the timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

private:
    void read_stream(int fd, std::string& into);

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::optional<int> exit_code_;
    mutable std::mutex lock_;
    mutable std::condition_variable grew_;
    std::string out_, err_;
    int closed_streams_ = 0;
    // Set when the readers must stop although a stream is still open: a grandchild that outlived
    // the child (a bus service, a compositor's helper) may hold its end of the pipe forever.
    int stop_readers_ = -1;
    std::thread out_reader_, err_reader_;
};

// What the focus window does when Ctrl+C reaches it with a selection.
enum class OnCopy {
    copy,            // takes CLIPBOARD at once, with the key press's own timestamp
    ignore,          // copies nothing (a terminal's interrupt, a press with no selection)
    serve_in_place,  // already the owner: serves the new text without taking CLIPBOARD again (Tk)
    copy_then_hang,  // takes CLIPBOARD, then never answers a request (a hung application)
};

// Target name (e.g. "UTF8_STRING") and the bytes the focus window serves for it.
using SelectionTargets = std::vector<std::pair<std::string, std::string>>;

class XSession {
public:
    // Starts Xvfb (with any extra server options) and the focus window; throws
    // std::runtime_error on failure.
    explicit XSession(const std::vector<std::string>& xvfb_options = {});
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return display_; }
    const std::filesystem::path& home() const { return home_; }

    // Starts MENDORA_BINARY on this display with the temporary HOME, and without a session bus
    // unless `extra` names one.
    ChildProcess& start_mendora(const EnvChanges& extra = {});
    ChildProcess& mendora() { return *mendora_; }
    // Starts another program the same way (display, HOME, runtime directory); it is stopped
    // with the session at the latest.
    ChildProcess& start_program(const std::vector<std::string>& argv, const EnvChanges& extra = {});

    // A command with DISPLAY pointing here.
    CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

    // Gives the focus window the keyboard focus, then `xdotool key` with the given key names.
    void send_keys(const std::vector<std::string>& keys);

    // Selects text in the focus window: the next Ctrl+C it receives copies it as `how` says,
    // `delay` after the press when one is given (a slow application; the ownership still
    // carries the press's timestamp, as the X rules ask). Until then the clipboard is
    // unchanged. With no selection (the start), Ctrl+C copies nothing.
    void select_text(const std::string& text, OnCopy how = OnCopy::copy,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // The same with the exact targets offered, e.g. a password manager's mark or bytes that
    // are not UTF-8. TARGETS and TIMESTAMP are always answered; large values go out in INCR.
    void select(SelectionTargets targets, OnCopy how = OnCopy::copy,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Whether the focus window holds CLIPBOARD right now (false once another client took it).
    bool window_owns_clipboard() const;
    // Targets asked of the focus window since the last select(), in order, TARGETS included.
    std::vector<std::string> requested_targets() const;
    // Server times of the Ctrl+C presses the focus window received, oldest first.
    std::vector<unsigned long> copy_press_times() const;
    unsigned long focus_window() const;

    // The window's pixels as the server holds them (XGetImage on the harness's connection);
    // empty when it cannot be read.
    std::string window_pixels(unsigned long window);

    // Everything a child would inherit removed, except what a desktop session's launcher
    // hands on: HOME, DISPLAY, PATH, USER, SHELL, XDG_RUNTIME_DIR and a UTF-8 C locale.
    // Pass to start_mendora to run it as a user's session would.
    static EnvChanges minimal_environment();

    // The id of a mapped top-level window with this title, or 0 at the timeout.
    unsigned long wait_for_window(const std::string& title, std::chrono::milliseconds timeout = 10s);

    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
    void close_window(unsigned long window);

    // Saves a PNG of the window; returns false if `import` failed.
    bool screenshot(unsigned long window, const std::filesystem::path& file);

private:
    struct FocusWindow;

    std::filesystem::path dir_, home_, runtime_;
    std::vector<std::unique_ptr<ChildProcess>> programs_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::string display_;
    std::unique_ptr<FocusWindow> focus_;
    void* query_display_ = nullptr;  // Display*, for window look-ups from the test thread
    std::unique_ptr<ChildProcess> mendora_;
};

// A session bus address that leads nowhere, for a Mendora started without XSession: without
// one, Qt on X starts a bus of its own for the display (D-Bus autolaunch) that outlives the test.
inline constexpr char no_session_bus[] = "unix:path=/nonexistent/mendora-test-session-bus";

// Where tests leave screenshots; created on demand.
std::filesystem::path artifact_dir();
