#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/console_lines.h"
#include "support/stub_server.h"
#include "support/wayland_session.h"

// What Mendora says on stderr in a Wayland session where no GlobalShortcuts portal answers.
inline const std::string no_portal_line =
    "The desktop offers no GlobalShortcuts portal: bind `mendora --toggle` to a key of the desktop to "
    "enable/disable correction.\n";

// A Wayland desktop of the given compositor with Mendora running against a stub Ollama on a
// free port, and the copy window open with the focus: the start of every copy test there.
class WaylandCopyTest : public ::testing::Test {
protected:
    explicit WaylandCopyTest(Compositor compositor) : session(compositor) {}

    void SetUp() override {
        std::ofstream(session.home() / ".mendora_config.json")
            << R"({"model": "ollama", "ollama_model": "llama3.2", "ollama_url": ")" << ollama.base_url() << R"("})";
        ChildProcess& mendora = session.start_mendora();
        ASSERT_TRUE(mendora.wait_for_out(banner, 0, std::chrono::seconds(20))) << mendora.err();
        // The application the user works in is opened last and has the focus, as on a desktop.
        session.open_copy_window();
    }

    // Ctrl+C in the editor, then what Mendora printed once `last` appeared.
    std::string copy_until(const std::string& last) {
        const std::size_t mark = session.mendora().out_size();
        session.press_with_ctrl("c");
        session.mendora().wait_for_out(last, mark, std::chrono::seconds(15));
        return session.mendora().out_since(mark);
    }

    // Nothing more reaches the console for a while: whatever was started has had its time.
    void expect_quiet_from(std::size_t mark) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(session.mendora().out_since(mark), "");
    }

    StubServer ollama;
    WaylandSession session;
};
