#pragma once

// Which kind of desktop session Mendora was started in.
namespace wayland_session {

// A Wayland session: WAYLAND_DISPLAY names a compositor, or the login manager says so
// (XDG_SESSION_TYPE=wayland). Mendora's window still lives on the session's XWayland display.
bool detected();

// Whether the session's window manager puts an X11 window where it asks to be: X11 sessions,
// and the XWayland of GNOME and KDE Plasma do; tiling compositors (sway, Hyprland, ...) place
// every window themselves, floating ones in the middle.
bool x11_windows_placed_as_asked();

}  // namespace wayland_session
