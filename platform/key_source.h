#pragma once
#include <functional>
#include <utility>

#include "platform/keyboard_listener.h"

// Where key events come from. The real source records the whole X desktop; tests replay a list.
class KeySource {
public:
    using Handler = std::function<void(const Key&)>;
    virtual ~KeySource() = default;

    // Starts listening, calls `started` once events can no longer be missed, then calls the
    // handlers one event at a time in event order. Returns only when the source ends; throws
    // KeyboardListenerError when it cannot start or breaks down.
    virtual void listen(const Handler& on_press, const Handler& on_release, const std::function<void()>& started) = 0;
};

// Every key of the X display, through the RECORD extension. Listens on the calling thread.
class DesktopKeySource final : public KeySource {
public:
    // The listener's own failure reports (X errors, a keymap it could not read) go to the sink.
    explicit DesktopKeySource(KeyboardListener::ErrorSink report_error = {}) : report_error_(std::move(report_error)) {}
    void listen(const Handler& on_press, const Handler& on_release, const std::function<void()>& started) override;

private:
    KeyboardListener::ErrorSink report_error_;
};
