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
#include <vector>

// End-to-end harness: a private Xvfb display, a small focused window that takes the keys as a
// user's application would, the real mendora binary with a temporary HOME, and the X command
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
    bool wait_for_out(const std::string& text, std::size_t mark = 0,
                      std::chrono::milliseconds timeout = 10s) const;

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
    std::thread out_reader_, err_reader_;
};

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

    // Starts MENDORA_BINARY on this display with the temporary HOME.
    ChildProcess& start_mendora(const EnvChanges& extra = {});
    ChildProcess& mendora() { return *mendora_; }

    // A command with DISPLAY pointing here.
    CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

    // Gives the focus window the keyboard focus, then `xdotool key` with the given key names.
    void send_keys(const std::vector<std::string>& keys);

    // The id of a mapped top-level window with this title, or 0 at the timeout.
    unsigned long wait_for_window(const std::string& title, std::chrono::milliseconds timeout = 10s);

    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
    void close_window(unsigned long window);

    // Saves a PNG of the window; returns false if `import` failed.
    bool screenshot(unsigned long window, const std::filesystem::path& file);

private:
    struct FocusWindow;

    std::filesystem::path dir_, home_, runtime_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::string display_;
    std::unique_ptr<FocusWindow> focus_;
    void* query_display_ = nullptr;  // Display*, for window look-ups from the test thread
    std::unique_ptr<ChildProcess> mendora_;
};

// Where tests leave screenshots; created on demand.
std::filesystem::path artifact_dir();
