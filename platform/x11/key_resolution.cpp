#include "platform/x11/key_resolution.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace {

bool is_latin_letter(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    return u_isalpha(static_cast<UChar32>(c)) && uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_LATIN;
}

bool is_non_latin_letter(char32_t c) {
    if (!u_isalpha(static_cast<UChar32>(c))) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    return script != USCRIPT_LATIN && script != USCRIPT_COMMON && script != USCRIPT_INHERITED;
}

xkb_keysym_t unshifted_keysym(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t layout) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, 0, &syms);
    return count > 0 ? syms[0] : XKB_KEY_NoSymbol;
}

}  // namespace

Key resolve_key(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t active_layout) {
    if (!keymap || !xkb_keymap_key_get_name(keymap, keycode)) return {};  // not a key of this keymap
    if (active_layout == XKB_LAYOUT_INVALID) return {};
    // Keys such as Control are often defined in the first layout only; xkbcommon maps a
    // layout beyond a key's own into its range the way the keymap says for that key.
    const xkb_keysym_t sym = unshifted_keysym(keymap, keycode, active_layout);
    switch (sym) {
    case XKB_KEY_Control_L:
        return Key::named(KeyIdentity::left_control);
    case XKB_KEY_Control_R:
        return Key::named(KeyIdentity::right_control);
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
        return Key::named(KeyIdentity::shift);
    default:
        break;
    }
    const char32_t c = xkb_keysym_to_utf32(sym);
    if (c == 0 || u_iscntrl(static_cast<UChar32>(c))) return {};
    // Applications map Ctrl+<letter> to the Latin letter whatever layout is active, so a
    // Cyrillic or Greek layout must still give "c" for the key that is C in Latin layouts.
    xkb_keysym_t chosen = sym;
    if (is_non_latin_letter(c)) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            const xkb_keysym_t other = unshifted_keysym(keymap, keycode, layout);
            if (is_latin_letter(xkb_keysym_to_utf32(other))) {
                chosen = other;
                break;
            }
        }
    }
    // The key handlers lower-case what they are given; the unshifted level is lower case
    // for letters already.
    char text[8] = {};
    if (xkb_keysym_to_utf8(chosen, text, sizeof text) <= 0) return {};
    return Key::of(text);
}
