#include "platform/x11/keyboard_listener.h"

void DesktopKeySource::listen(const Handler& on_press, const Handler& on_release,
                              const std::function<void()>& started) {
    KeyboardListener listener(on_press, on_release, report_error_);
    started();
    listener.run();
}
