// Clicking Mendora's window leaves the keyboard focus with the user's application, so a paste
// right after goes where the user works; only the open settings panel takes it, for typing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/console_lines.h"
#include "support/desktop.h"
#include "support/poll.h"
#include "support/x_session.h"

namespace {

std::string window_id(unsigned long window) {
    char text[32];
    std::snprintf(text, sizeof text, "%lu", window);
    return text;
}

TEST(WindowFocus, ClicksNeverTakeItTheOpenSettingsPanelDoes) {
    XSession session;
    // The open panel asks the Ollama server for its models: this test's own port, never the
    // default one another test's stub may be listening on.
    point_ollama_at_own_port(session.home());
    ChildProcess& mendora = session.start_mendora();
    ASSERT_TRUE(mendora.wait_for_out(banner, 0, 15s)) << mendora.err();
    const unsigned long window = session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u);
    const std::string application = window_id(session.focus_window());
    ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", application}).status, 0);
    const auto focused = [&] {
        std::string out = session.run({"xdotool", "getwindowfocus"}).out;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };

    // The message, the indicator's row and the empty band above them.
    for (const auto& [x, y] : {std::pair{200, 75}, std::pair{200, 120}, std::pair{100, 23}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        ASSERT_EQ(session
                      .run({"xdotool", "mousemove", "--window", window_id(window), std::to_string(x), std::to_string(y),
                            "click", "1"})
                      .status,
                  0);
        // A click that took the focus would do so at once; none may within half a second.
        EXPECT_FALSE(wait_until([&] { return focused() != application; }, 500ms)) << "the click took the focus";
    }

    // The gear opens the settings panel, which takes the focus for typing.
    ASSERT_EQ(session.run({"xdotool", "mousemove", "--window", window_id(window), "376", "23", "click", "1"}).status,
              0);
    EXPECT_TRUE(wait_until([&] { return focused() == window_id(window); })) << focused();
}

}  // namespace
