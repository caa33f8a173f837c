#pragma once
#include <string>

// Where status messages go. The status window implements it; tests use a recorder.
// update_message may be called from any thread.
class StatusWindow {
public:
    virtual ~StatusWindow() = default;
    virtual void update_message(const std::string& message) = 0;
};
