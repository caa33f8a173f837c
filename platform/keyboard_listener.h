#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// What the listener reports for one key: Left Control, Right Control and Shift by identity
// (both Shift keys are the one generic Shift), every other key by its character, which is
// empty for keys that have none (Alt, arrows, function keys...).
enum class KeyIdentity { character, left_control, right_control, shift };

struct Key {
    KeyIdentity identity = KeyIdentity::character;
    std::string character;  // UTF-8, lower case; set only for KeyIdentity::character
    std::uint32_t time = 0;  // X server time of the event in ms (wraps); 0 when not from X
    // When the event happened on this process's steady clock; unset when not known.
    std::chrono::steady_clock::time_point at{};

    static Key named(KeyIdentity identity) { return Key{identity, {}, 0}; }
    static Key of(std::string character) { return Key{KeyIdentity::character, std::move(character), 0}; }
    friend bool operator==(const Key&, const Key&) = default;
};

// The listener could not start (no display, no RECORD extension, no XKB...). what() is one line.
class KeyboardListenerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Desktop-wide key presses and releases through the X RECORD extension, whichever window has
// the focus. Construct and run it on the thread that should call the handlers: the
// constructor opens its own two connections to the display (a control and a data connection)
// and starts recording, so events from then on are not missed; run() then calls the
// handlers one event at a time in event order and does not return while the display lives.
//
// Problems it carries on after (an X error, a truncated event, a failing handler, an
// unreadable new keymap) go to report_error as one line without its line end; without a
// sink they go to standard error.
class KeyboardListener {
public:
    using Handler = std::function<void(const Key&)>;
    using ErrorSink = std::function<void(std::string_view line)>;

    // throws KeyboardListenerError
    KeyboardListener(Handler on_press, Handler on_release, ErrorSink report_error = {});
    ~KeyboardListener();
    KeyboardListener(const KeyboardListener&) = delete;
    KeyboardListener& operator=(const KeyboardListener&) = delete;

    void run();  // throws KeyboardListenerError if the connection to the display breaks

    struct State;

private:
    std::unique_ptr<State> state_;
};
