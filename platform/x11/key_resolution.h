#pragma once
#include <xkbcommon/xkbcommon.h>

#include "platform/x11/keyboard_listener.h"

// The key the handlers see for a physical key, read from the keymap alone (no display, no
// keyboard state), so it can be checked against any layout offline.
//
// The unshifted level of `active_layout` decides: Control_L / Control_R / Shift_L / Shift_R
// by identity, every other key by the UTF-8 of its character, empty when it has none (or the
// keycode is not a key of this keymap, or the layout is XKB_LAYOUT_INVALID). A letter of a
// non-Latin script gives way to the key's Latin letter from another layout of the keymap, as
// applications do for Ctrl shortcuts. `active_layout` is the keyboard's layout; a key with
// fewer layouts maps it into its own range as the keymap says for that key (wrapping, for
// most). Key::time is left at 0.
Key resolve_key(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t active_layout);
