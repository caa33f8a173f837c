#pragma once
#include <exception>
#include <string>

#include "src/console.h"

// Qt must not see an exception leave a slot or a timer callback: a failed UI action is reported
// on stderr, prefixed with what was being done, and the window goes on.
template <class Action>
void guarded(const char* what, Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        print_error(std::string(what) + e.what());
    } catch (...) {
        print_error(std::string(what) + "unknown failure");
    }
}
