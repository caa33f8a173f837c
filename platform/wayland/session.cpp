#include "platform/wayland/session.h"

#include <cstdlib>
#include <string_view>

namespace wayland_session {

bool detected() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display != nullptr && *display != '\0') return true;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type != nullptr && std::string_view(type) == "wayland";
}

}  // namespace wayland_session
