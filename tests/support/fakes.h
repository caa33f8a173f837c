#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/key_source.h"
#include "platform/keyring.h"
#include "src/corrector.h"
#include "src/status.h"

class FakeClock;

// Stand-ins for what a copy job talks to. Each records what it was asked, in one shared log, so
// a test sees the order of the calls across all of them.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// Serves a text (or none) and takes compare-and-replace writes. `changed_by_then` plays another
// application copying between the job's read and its write.
//
// After watch(), it also reports changes of owner, played from a timeline on the fake clock:
// each event happens when the clock reaches it (times counted from FakeClock::start()), and
// waiting for a change moves the clock to the next change or to the deadline.
class FakeClipboard final : public Clipboard {
public:
    explicit FakeClipboard(CallLog& log, std::optional<std::string> text = std::nullopt)
        : log_(log), text_(std::move(text)) {}

    struct Event {
        std::chrono::milliseconds at;     // on the fake clock, after FakeClock::start()
        std::optional<std::string> text;  // what the clipboard serves from then on
        bool owner_change = true;         // false: a new text without a new owner (Tk)
        std::uint32_t server_time = 0;    // of the owner change
        std::uint32_t owner = 0x1200001;  // the new owner; 0: given up
        bool ours = false;                // the owner is a window of the program itself
    };
    void watch(FakeClock& clock, std::vector<Event> timeline);

    std::optional<std::string> read_text() override;
    bool replace_text_if_unchanged(const std::string& expected, const std::string& replacement) override;
    bool watches_ownership() const override { return clock_ != nullptr; }
    clipboard::Ownership ownership() const override;
    std::optional<clipboard::Ownership> wait_for_ownership_change(std::uint64_t changes_seen,
                                                                  time_point deadline) override;
    clipboard::Memory memory() const override;

    std::optional<std::string> text() const;
    void set_text(std::optional<std::string> text);  // another application copied, no event
    void set_memory(clipboard::Memory memory);       // what was read or written before

    std::optional<std::string> changed_by_then;  // put on the clipboard just before a write
    std::optional<std::string> read_error;       // read_text throws ClipboardError with it
    std::optional<std::string> write_error;      // replace_text_if_unchanged throws with it

private:
    void play_due() const;  // with lock_ held

    CallLog& log_;
    mutable std::recursive_mutex lock_;
    mutable std::optional<std::string> text_;
    FakeClock* clock_ = nullptr;
    mutable std::vector<Event> timeline_;  // still to come, in time order
    mutable clipboard::Ownership ownership_;
    clipboard::Memory memory_;
};

// Answers with whatever `answer` makes of the text; it may print, or throw, as a provider would.
class FakeCorrector final : public Corrector {
public:
    using Answer = std::function<Correction(const std::string& text, const std::atomic<bool>* cancel)>;
    explicit FakeCorrector(CallLog& log, Answer answer = {}) : log_(log), answer_(std::move(answer)) {}
    // The common case: an answer text and nothing else to say.
    FakeCorrector(CallLog& log, std::function<std::string(const std::string&)> answer);
    Correction correct(const std::string& text, const std::atomic<bool>* cancel = nullptr,
                       const Preparation* prepared = nullptr) override;
    void connect_ahead(const Preparation*) override { log_.add("connect ahead"); }

private:
    CallLog& log_;
    Answer answer_;
};

// Time that passes only when someone sleeps: sleep_until moves the hands at once.
class FakeClock final : public Clock {
public:
    explicit FakeClock(CallLog& log) : log_(log) {}
    time_point now() override;
    void sleep_until(time_point when) override;

    // The clock starts here, so "+200 ms" in the log is measured from a known point.
    static time_point start() { return time_point{} + std::chrono::hours(1); }

private:
    CallLog& log_;
    std::mutex lock_;
    time_point now_ = start();
};

// The status messages sent, in order, with the other window calls among them written as
// "[details] line", "[correction] original -> corrected" and "[forget]". Given a call log,
// "[forget]" also goes there, among the clipboard's, corrector's and clock's calls.
class RecordingStatus final : public StatusWindow {
public:
    explicit RecordingStatus(CallLog* log = nullptr) : log_(log) {}
    void update_message(const std::string& message, MessageKind kind) override { add(message, kind); }
    void show_details(const std::string& line, MessageKind kind) override { add("[details] " + line, kind); }
    void show_correction(const std::string& original, const std::string& corrected) override {
        add("[correction] " + original + " -> " + corrected);
    }
    void forget_correction() override {
        add("[forget]");
        if (log_) log_->add("[forget]");
    }
    void add(std::string message, MessageKind kind = MessageKind::info) {
        std::lock_guard guard(lock_);
        if (kind == MessageKind::warning) warnings_.push_back(message);
        messages_.push_back(std::move(message));
    }
    std::vector<std::string> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }
    // The messages and details lines that were sent as warnings, in order.
    std::vector<std::string> warnings() const {
        std::lock_guard guard(lock_);
        return warnings_;
    }

private:
    CallLog* log_;
    mutable std::mutex lock_;
    std::vector<std::string> messages_;
    std::vector<std::string> warnings_;
};

// Replays key events as the desktop listener would deliver them, then ends; or fails to start.
class FakeKeySource final : public KeySource {
public:
    struct Event {
        bool press;
        Key key;
    };
    explicit FakeKeySource(std::vector<Event> events, std::optional<std::string> start_error = std::nullopt)
        : events_(std::move(events)), start_error_(std::move(start_error)) {}

    void listen(const Handler& on_press, const Handler& on_release, const std::function<void()>& started) override {
        if (start_error_) throw KeyboardListenerError(*start_error_);
        started();
        for (const Event& event : events_) (event.press ? on_press : on_release)(event.key);
    }

private:
    std::vector<Event> events_;
    std::optional<std::string> start_error_;
};

// A keyring in memory. While `failure` is set, every call throws KeyringError with it, as a
// locked or missing keyring does.
class FakeKeyring final : public Keyring {
public:
    std::optional<std::string> read(const std::string& name) override {
        std::lock_guard guard(lock_);
        check("read " + name);
        const auto found = entries_.find(name);
        if (found == entries_.end()) return std::nullopt;
        return found->second;
    }
    void write(const std::string& name, const std::string& secret) override {
        std::lock_guard guard(lock_);
        check("write " + name);
        entries_[name] = secret;
    }
    void remove(const std::string& name) override {
        std::lock_guard guard(lock_);
        check("remove " + name);
        entries_.erase(name);
    }

    void fail_with(std::optional<std::string> failure) {
        std::lock_guard guard(lock_);
        failure_ = std::move(failure);
    }
    std::map<std::string, std::string> entries() const {
        std::lock_guard guard(lock_);
        return entries_;
    }
    void set(const std::string& name, const std::string& secret) {
        std::lock_guard guard(lock_);
        entries_[name] = secret;
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    void check(std::string call) {
        calls_.push_back(std::move(call));
        if (failure_) throw KeyringError(*failure_);
    }

    mutable std::mutex lock_;
    std::map<std::string, std::string> entries_;
    std::optional<std::string> failure_;
    std::vector<std::string> calls_;
};
