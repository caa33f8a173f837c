// Start-up choices that need no compositor: a Wayland session without XWayland, and
// `mendora --toggle` against the instance running on a display or none.
#include <gtest/gtest.h>

#include <string>

#include "support/console_lines.h"
#include "support/x_session.h"

namespace {

TEST(WaylandSession, WithoutXWaylandSaysSoAndEnds) {
    for (const EnvChanges& env :
         {EnvChanges{{"WAYLAND_DISPLAY", "wayland-7"}, {"DISPLAY", std::nullopt}},
          EnvChanges{{"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", std::nullopt}}}) {
        const CommandResult result = run_program({MENDORA_BINARY}, env, 10s);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The window is an X11 window: without XWayland there is no display for it.
        EXPECT_EQ(result.err, "Mendora needs an X11 display, but DISPLAY is not set.\n");
    }
}

TEST(Toggle, FlipsTheRunningInstanceAndSaysTheNewState) {
    XSession session;
    const CommandResult alone = session.run({MENDORA_BINARY, "--toggle"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, "No Mendora is running on this display.\n");

    ChildProcess& mendora = session.start_mendora();
    ASSERT_TRUE(mendora.wait_for_out(banner, 0, 15s)) << mendora.err();
    for (const auto& [state, lines] : {std::pair{"disabled", disabled_lines}, std::pair{"enabled", enabled_lines}}) {
        const std::size_t mark = mendora.out_size();
        const CommandResult toggled = session.run({MENDORA_BINARY, "--toggle"});
        EXPECT_EQ(toggled.status, 0) << toggled.err;
        EXPECT_EQ(toggled.out, std::string("Mendora correction is now ") + state + ".\n");
        EXPECT_EQ(toggled.err, "");
        EXPECT_TRUE(mendora.wait_for_out(lines, mark));
        EXPECT_EQ(mendora.out_since(mark), lines);
    }
    EXPECT_FALSE(mendora.wait_for_exit(0ms).has_value()) << "the running instance must keep running";
}

}  // namespace
