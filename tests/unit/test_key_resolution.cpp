#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <xkbcommon/xkbcommon.h>

#include "platform/x11/key_resolution.h"

void PrintTo(const Key& key, std::ostream* out) {
    static const char* const names[] = {"character", "left_control", "right_control", "shift"};
    *out << names[static_cast<int>(key.identity)] << " \"" << key.character << "\" @" << key.time;
}

// Keymaps compiled offline by xkbcommon from the system's XKB data, as a desktop would set
// them with setxkbmap; no display is involved.

namespace {

struct Layout {
    const char* layout;
    const char* variant;
    xkb_layout_index_t active;
};

const Layout us{"us", "", 0};
const Layout ru_active{"ru,us", "", 0};
const Layout ru_us_active{"ru,us", "", 1};
const Layout ru_alone{"ru", "", 0};
const Layout gr_active{"gr,us", "", 0};
const Layout dvorak{"us", "dvorak", 0};
const Layout de{"de", "", 0};

struct Row {
    Layout layout;
    const char* key;  // XKB key name, e.g. "AB03" for the key that is C on a US keyboard
    Key expected;
};

const Key none{};
const Key lctrl = Key::named(KeyIdentity::left_control);
const Key rctrl = Key::named(KeyIdentity::right_control);
const Key shift = Key::named(KeyIdentity::shift);
Key ch(const char* utf8) { return Key::of(utf8); }

const Row rows[] = {
    // Modifiers by identity, in every layout (they are defined in the first layout only).
    {us, "LCTL", lctrl},
    {us, "RCTL", rctrl},
    {us, "LFSH", shift},
    {us, "RTSH", shift},
    {ru_us_active, "LCTL", lctrl},
    {ru_us_active, "RTSH", shift},
    {gr_active, "RCTL", rctrl},
    {dvorak, "LFSH", shift},
    {de, "RCTL", rctrl},
    // Letters and digits on the unshifted level.
    {us, "AB03", ch("c")},
    {us, "AD03", ch("e")},
    {us, "AE01", ch("1")},
    {us, "SPCE", ch(" ")},
    {dvorak, "AD08", ch("c")},  // where Dvorak has its C
    {dvorak, "AB03", ch("j")},
    {de, "AB01", ch("y")},  // QWERTZ
    {de, "AD01", ch("q")},  // AltGr gives @ on this key; the unshifted level still decides
    {de, "AE02", ch("2")},
    {de, "AC10", ch("ö")},  // a Latin letter is kept, not replaced
    // Non-Latin layouts: a letter gives way to the key's Latin letter from another layout.
    {ru_active, "AB03", ch("c")},
    {ru_active, "AD03", ch("e")},
    {ru_us_active, "AB03", ch("c")},
    {gr_active, "AB03", ch("c")},
    {gr_active, "AD03", ch("e")},
    {ru_active, "AE01", ch("1")},
    {ru_active, "AB08", ch("б")},  // the Latin layout has a comma there: keep the letter
    {ru_alone, "AB03", ch("с")},   // no Latin layout to fall back to
    // Keys without a character.
    {us, "FK01", none},
    {us, "LALT", none},
    {us, "LEFT", none},
    {us, "ESC", none},  // a control character
    {us, "RTRN", none},
    {ru_active, "FK01", none},
    {de, "TLDE", none},  // a dead key
};

class KeyResolution : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The environment must not change which keymap a name compiles to.
        context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        ASSERT_NE(context_, nullptr);
    }
    static void TearDownTestSuite() {
        for (auto& [names, keymap] : keymaps_) xkb_keymap_unref(keymap);
        keymaps_.clear();
        xkb_context_unref(context_);
        context_ = nullptr;
    }

    static xkb_keymap* keymap(const Layout& layout) {
        const auto names = std::make_tuple(std::string(layout.layout), std::string(layout.variant));
        if (auto found = keymaps_.find(names); found != keymaps_.end()) return found->second;
        const xkb_rule_names rmlvo{"evdev", "pc105", layout.layout, layout.variant, ""};
        xkb_keymap* compiled = xkb_keymap_new_from_names(context_, &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (compiled) keymaps_.emplace(names, compiled);
        return compiled;
    }

    static inline xkb_context* context_ = nullptr;
    static inline std::map<std::tuple<std::string, std::string>, xkb_keymap*> keymaps_;
};

std::string describe(const Layout& layout, const char* key) {
    return std::string(layout.layout) + (*layout.variant ? std::string("(") + layout.variant + ")" : "") + " active " +
           std::to_string(layout.active) + ", <" + key + ">";
}

TEST_F(KeyResolution, KeysResolveByLayout) {
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row.layout, row.key));
        xkb_keymap* map = keymap(row.layout);
        ASSERT_NE(map, nullptr) << "xkbcommon cannot compile this layout; is xkb-data installed?";
        ASSERT_GT(xkb_keymap_num_layouts(map), row.layout.active);
        const xkb_keycode_t keycode = xkb_keymap_key_by_name(map, row.key);
        ASSERT_NE(keycode, XKB_KEYCODE_INVALID);
        EXPECT_EQ(resolve_key(map, keycode, row.layout.active), row.expected);
    }
}

TEST_F(KeyResolution, WhatIsNoKeyGivesNothing) {
    xkb_keymap* map = keymap(ru_active);
    ASSERT_NE(map, nullptr);
    const xkb_keycode_t c_key = xkb_keymap_key_by_name(map, "AB03");
    EXPECT_EQ(resolve_key(map, xkb_keymap_min_keycode(map) - 1, 0), none);
    EXPECT_EQ(resolve_key(map, xkb_keymap_max_keycode(map) + 1, 0), none);
    EXPECT_EQ(resolve_key(map, XKB_KEYCODE_INVALID, 0), none);
    EXPECT_EQ(resolve_key(map, c_key, XKB_LAYOUT_INVALID), none);
    EXPECT_EQ(resolve_key(nullptr, c_key, 0), none);
}

}  // namespace
