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
#include "support/wayland_session.h"

namespace {

const std::string bridge_line =
    "Wayland session: copies seen through XWayland's clipboard (the compositor offers no data-control protocol).\n";
const std::string no_portal_line =
    "The desktop offers no GlobalShortcuts portal: bind `mendora --toggle` to a key of the desktop to "
    "enable/disable correction.\n";

class MutterCopy : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(session.home() / ".mendora_config.json")
            << R"({"model": "ollama", "ollama_model": "llama3.2", "ollama_url": ")" << ollama.base_url() << R"("})";
        ChildProcess& mendora = session.start_mendora();
        ASSERT_TRUE(mendora.wait_for_out(banner, 0, 20s)) << mendora.err();
        session.open_copy_window();
    }

    std::string copy_until(const std::string& last) {
        const std::size_t mark = session.mendora().out_size();
        session.press_with_ctrl("c");
        session.mendora().wait_for_out(last, mark, 15s);
        return session.mendora().out_since(mark);
    }

    void expect_quiet_from(std::size_t mark) {
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(session.mendora().out_since(mark), "");
    }

    StubServer ollama;
    WaylandSession session{Compositor::mutter};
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
    session.select_text("");
    session.press_with_ctrl("v");
    EXPECT_TRUE(wait_until([&] { return session.window_text() == fixed; }, 5s, 100ms)) << session.window_text();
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
