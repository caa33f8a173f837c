#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Another application's clipboard, built by hand: owns CLIPBOARD on its own X connection and
// thread and answers each target with exactly the bytes given, so a test can offer what
// xclip cannot (several targets at once, a password manager's mark, bytes that are not
// valid UTF-8). Each value must fit in one X request; there is no INCR.
using Display = struct _XDisplay;

class SelectionOwner {
public:
    // Target name (e.g. "UTF8_STRING", "x-kde-passwordManagerHint") and the bytes served for it.
    using Targets = std::vector<std::pair<std::string, std::string>>;

    // Called with the owner's connection and the step that claims the clipboard, so a test can
    // surround the claim (with a server grab, say); the claim uses the server's current time.
    using AroundClaim = std::function<void(Display* display, const std::function<void()>& claim)>;

    // Takes the clipboard at once; throws std::runtime_error when it cannot.
    SelectionOwner(const std::string& display, Targets targets, const AroundClaim& around_claim = {});
    ~SelectionOwner();  // gives the clipboard up if it still holds it
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // False once another client has taken the clipboard.
    bool owns() const { return owns_; }

    // Names of the targets asked for so far, in order, TARGETS included.
    std::vector<std::string> requested() const;

private:
    struct Connection;

    void serve();

    Targets targets_;
    std::unique_ptr<Connection> x_;
    std::atomic<bool> owns_{false};
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> requested_;
    std::thread thread_;
};
