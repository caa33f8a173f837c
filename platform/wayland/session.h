#pragma once

// Which kind of desktop session Mendora was started in.
namespace wayland_session {

// A Wayland session: WAYLAND_DISPLAY names a compositor, or the login manager says so
// (XDG_SESSION_TYPE=wayland). Mendora's window still lives on the session's XWayland display.
bool detected();

}  // namespace wayland_session
