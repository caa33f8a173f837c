// The whole road of a copy under GNOME's compositor: a headless mutter with XWayland, a
// Wayland-native Qt editor whose Ctrl+C arrives through mutter's RemoteDesktop service, and the
// real binary seeing the copy through mutter's clipboard bridge on the XWayland display.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/console_lines.h"
#include "support/poll.h"
#include "support/stub_server.h"
#include "support/wayland_copy_test.h"
#include "support/wayland_session.h"

namespace {

const std::string bridge_line =
    "Wayland session: copies seen through XWayland's clipboard (the compositor offers no data-control protocol).\n";

class MutterCopy : public WaylandCopyTest {
protected:
    MutterCopy() : WaylandCopyTest(Compositor::mutter) {}
};

TEST_F(MutterCopy, CopyCorrectsAndPasteGetsIt) {
    const std::string sentence = "Ths sentense has sum erors.";
    const std::string fixed = "This sentence has some errors.";
    ollama.reply(ollama_answer(fixed));
    EXPECT_TRUE(wait_until([&] { return session.mendora().err() == bridge_line + no_portal_line; }))
        << session.mendora().err();

    session.select_text(sentence);
    const std::size_t mark = session.mendora().out_size();
    EXPECT_EQ(copy_until(updated(fixed)), detected(sentence, 5) + updated(fixed));
    EXPECT_EQ(session.clipboard(), fixed);
    // mutter hands an X11 owner's text on to its Wayland clients a moment after the X server has
    // it; a paste in that moment still gets the copy before, so the paste is tried again.
    EXPECT_TRUE(wait_until(
        [&] {
            session.select_text("");
            session.press_with_ctrl("v");
            return wait_until([&] { return session.window_text() == fixed; }, 1s, 100ms);
        },
        10s, 0ms))
        << session.window_text();
    expect_quiet_from(session.mendora().out_size());
    EXPECT_EQ(session.mendora().out_since(mark), detected(sentence, 5) + updated(fixed));
    EXPECT_EQ(ollama.requests().size(), 1u);
}

TEST_F(MutterCopy, TakeoverAfterTheCopyingApplicationQuitsStartsNothing) {
    const std::string correct = "This sentence is already right.";
    ollama.reply(ollama_answer(correct));
    session.select_text(correct);
    EXPECT_EQ(copy_until(no_change), detected(correct, 5) + no_change);
    // The editor still owns the clipboard; when it quits, mutter keeps the text under its own name.
    const std::size_t mark = session.mendora().out_size();
    session.close_copy_window();
    expect_quiet_from(mark);
    EXPECT_EQ(session.clipboard(), correct);
    EXPECT_EQ(ollama.requests().size(), 1u);
}

}  // namespace
