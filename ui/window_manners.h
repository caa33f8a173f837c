#pragma once

class QWidget;

// How the status window meets the window manager. Clicking it (indicator, diff, restore,
// close) never takes the keyboard focus from the application the user works in: compositors
// tie clipboard access to focus, and the user wants to paste right away. Only the open
// settings panel takes the focus, for typing.
namespace window_manners {

// Where the window manager would not put the window where it asks (tiling compositors), it
// is shown unmanaged, above the others, while the settings panel is closed. Call once at
// start-up, before the window is first shown.
void set_unmanaged_when_idle(bool unmanaged);

// The window as it must be with the settings panel open or closed; the panel open also
// brings the focus to it.
void apply(QWidget* root, bool panel_open);

}  // namespace window_manners
