#pragma once
#include <string>

// How a message is shown: a warning stands out and stops the running indicator. The sender
// knows which it is; the window never guesses from the words.
enum class MessageKind { info, warning };

// Where status messages go. The status window implements it; tests use a recorder.
// Every member may be called from any thread.
class StatusWindow {
public:
    virtual ~StatusWindow() = default;
    virtual void update_message(const std::string& message, MessageKind kind) = 0;

    // One line under the message saying more: why a provider gave no answer, why a copy
    // stopped. An empty line clears it.
    virtual void show_details(const std::string& /*line*/, MessageKind /*kind*/) {}

    // A correction replaced the copied text: show what changed and offer the original back.
    virtual void show_correction(const std::string& /*original*/, const std::string& /*corrected*/) {}

    // A new copy started: the last correction, its original included, is forgotten.
    virtual void forget_correction() {}
};
