#pragma once
#include <functional>
#include <string_view>

// Ctrl+Shift+E as a desktop-wide shortcut through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts, on the session bus), where the desktop offers it
// (GNOME 48 and later, KDE Plasma): in a Wayland session Mendora cannot see the keys typed into
// Wayland applications, but the desktop can tell it that its shortcut was pressed. The desktop
// may ask the user first, and may bind another key.
namespace global_shortcuts {

struct Handlers {
    std::function<void()> activated;            // the shortcut was pressed; on the UI thread
    std::function<void(std::string_view)> say;  // one line for the user: bound, refused or absent
};

// Starts binding from the UI loop on and returns at once. Needs the QCoreApplication; call once.
// Nothing here ever fails the program: an absent portal or a refusal is one line through `say`.
void bind_toggle(Handlers handlers);

}  // namespace global_shortcuts
