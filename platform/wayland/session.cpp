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

bool x11_windows_placed_as_asked() {
    if (!detected()) return true;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop == nullptr) return false;
    const std::string_view names(desktop);  // a colon-separated list, e.g. "ubuntu:GNOME"
    return names.find("GNOME") != std::string_view::npos || names.find("KDE") != std::string_view::npos;
}

}  // namespace wayland_session
