#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// A clipboard manager speaking the freedesktop handover: it owns CLIPBOARD_MANAGER, and when
// a clipboard owner that is about to exit converts that selection to SAVE_TARGETS, it fetches
// the clipboard's UTF8_STRING from that owner, takes CLIPBOARD over and serves the text from
// then on, and only then answers the request. This is what a desktop's clipboard manager does
// at its core, without needing a session around it.
class ClipboardManager {
public:
    // Takes CLIPBOARD_MANAGER at once; throws std::runtime_error when it cannot.
    explicit ClipboardManager(const std::string& display);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // How many handovers it has completed.
    int saved() const { return saved_; }

private:
    struct Connection;

    void serve();
    void save_from(unsigned long requestor, unsigned long property, unsigned long time);

    std::unique_ptr<Connection> x_;
    std::atomic<int> saved_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string text_;
    bool holds_text_ = false;
    std::thread thread_;
};
