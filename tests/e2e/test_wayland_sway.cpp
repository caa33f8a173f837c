// The whole road of a copy in a Wayland session: a headless sway with XWayland, a Wayland-native
// Qt editor that copies on a real Ctrl+C typed through the virtual keyboard, the real binary
// seeing the copy through the data-control protocol, a stub Ollama on a free port, and the
// clipboard read back with wl-paste and pasted into the editor.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/console_lines.h"
#include "support/poll.h"
#include "support/stub_server.h"
#include "support/wayland_copy_test.h"
#include "support/wayland_session.h"

namespace {

const std::string data_control_line = "Wayland session: copies seen through the data-control protocol.\n";

class SwayCopy : public WaylandCopyTest {
protected:
    SwayCopy() : WaylandCopyTest(Compositor::sway) {}
};

TEST_F(SwayCopy, CopyCorrectsPasteGetsItOwnWriteStartsNothing) {
    const std::string sentence = "Ths sentense has sum erors.";
    const std::string fixed = "This sentence has some errors.";
    ollama.reply(ollama_answer(fixed));
    EXPECT_TRUE(wait_until([&] { return session.mendora().err() == data_control_line + no_portal_line; }))
        << session.mendora().err();

    // Selecting alone (PRIMARY) is no copy.
    std::size_t mark = session.mendora().out_size();
    session.select_text(sentence);
    expect_quiet_from(mark);

    mark = session.mendora().out_size();
    EXPECT_EQ(copy_until(updated(fixed)), detected(sentence, 5) + updated(fixed));
    EXPECT_EQ(session.clipboard(), fixed);
    // The editor's own Ctrl+V pastes the correction.
    session.select_text("");
    session.press_with_ctrl("v");
    EXPECT_TRUE(wait_until([&] { return session.window_text() == fixed; }, 5s, 100ms)) << session.window_text();
    // Mendora's own write, and the paste that read it, started nothing more.
    expect_quiet_from(session.mendora().out_size());
    EXPECT_EQ(session.mendora().out_since(mark), detected(sentence, 5) + updated(fixed));
    EXPECT_EQ(ollama.requests().size(), 1u);
    EXPECT_EQ(session.clipboard(), fixed);
}

TEST_F(SwayCopy, SecretsAndRepeatsAreNoCopies) {
    const std::string correct = "This sentence is already right.";
    ollama.reply(ollama_answer(correct));

    // A password manager's copy is never read: nothing on the console, nothing sent.
    std::size_t mark = session.mendora().out_size();
    session.copy_secret("hunter2 is my secret password");
    expect_quiet_from(mark);
    // It was offered, marked.
    EXPECT_NE(session.run({"wl-paste", "--list-types"}).out.find("x-kde-passwordManagerHint"), std::string::npos);

    // Bytes offered as UTF-8 text that are not UTF-8 are refused whole, and stay as they were.
    const std::string not_utf8 = "Ths text \xff\xfe has sum \xc3( erors.";
    const std::string refused = "⚠️ Copied text is not valid UTF-8. Skipped.\n";
    mark = session.mendora().out_size();
    session.copy_bytes(not_utf8);
    EXPECT_TRUE(session.mendora().wait_for_out(refused, mark)) << session.mendora().out_since(mark);
    expect_quiet_from(session.mendora().out_size());
    EXPECT_EQ(session.mendora().out_since(mark), refused);
    EXPECT_EQ(session.clipboard(), not_utf8);

    session.select_text(correct);
    EXPECT_EQ(copy_until(no_change), detected(correct, 5) + no_change);
    // The same text copied again is the one seen last: no second request.
    mark = session.mendora().out_size();
    session.press_with_ctrl("c");
    expect_quiet_from(mark);
    EXPECT_EQ(ollama.requests().size(), 1u);
}

TEST_F(SwayCopy, DisabledCorrectionSeesNoCopyAndTheWindowFloatsInPlace) {
    // The status window floats where it always stands, above the editor: sway would tile it
    // or put a floating one in the middle, so it is none of sway's windows but an unmanaged one.
    EXPECT_EQ(session.window_node("Verbalune"), "");
    const std::string info = session.run({"xwininfo", "-name", "Verbalune"}).out;
    EXPECT_NE(info.find("Absolute upper-left X:  1000\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  600\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Map State: IsViewable\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Override Redirect State: yes\n"), std::string::npos) << info;
    // The editor kept the keyboard focus: its Ctrl+C below is a copy.

    // `mendora --toggle`, as a key binding of the compositor runs it.
    const CommandResult toggled = session.run({MENDORA_BINARY, "--toggle"});
    EXPECT_EQ(toggled.status, 0) << toggled.err;
    EXPECT_EQ(toggled.out, "Mendora correction is now disabled.\n");
    EXPECT_TRUE(session.mendora().wait_for_out(disabled_lines));
    std::size_t mark = session.mendora().out_size();
    session.select_text("Ths sentense has sum erors.");
    session.press_with_ctrl("c");
    expect_quiet_from(mark);
    EXPECT_TRUE(ollama.requests().empty());
    EXPECT_EQ(session.clipboard(), "Ths sentense has sum erors.");

    const CommandResult again = session.run({MENDORA_BINARY, "--toggle"});
    EXPECT_EQ(again.out, "Mendora correction is now enabled.\n");
    mark = session.mendora().out_size();
    EXPECT_TRUE(session.mendora().wait_for_out(enabled_lines));
    ollama.reply(ollama_answer("This sentence has some errors."));
    session.select_text("Ths sentense has sum erors!");
    EXPECT_EQ(copy_until(updated("This sentence has some errors.")),
              detected("Ths sentense has sum erors!", 5) + updated("This sentence has some errors."));
}

}  // namespace
