#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/console_lines.h"
#include "support/settings_text.h"
#include "support/x_session.h"

// Where the stubs standing in for Ollama listen: a loopback port that was free when this test
// process first asked, named by `ollama_url` in the settings that a Desktop starts with. So tests
// run side by side and never meet a developer's own Ollama.
int ollama_port();
// Mendora's own default address, for the few tests of the default itself (run one at a time).
inline constexpr int default_ollama_port = 11434;

// The default settings with `ollama_url` naming ollama_port(), and the same written into a home.
std::string settings_with_own_ollama_port();
void point_ollama_at_own_port(const std::filesystem::path& home);

// Whole contents of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// Equality for texts of megabytes: on failure it names the sizes and the first differing
// byte instead of printing both texts whole.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// One private desktop with Mendora running on it, and the moves a user makes there.
class Desktop {
public:
    enum class Ollama {
        own_port,         // the settings name ollama_port() (written before `before_start`)
        default_address,  // no settings file: Mendora writes the defaults and asks port 11434
    };
    explicit Desktop(Ollama ollama = Ollama::own_port);
    // Does `before_start` on the desktop first (e.g. leaves an old text on the clipboard),
    // then starts Mendora.
    explicit Desktop(const std::function<void(Desktop&)>& before_start, Ollama ollama = Ollama::own_port);

    // Puts text on the clipboard without a Ctrl+C (a menu's Copy, a script): xclip owns and
    // serves it.
    void copy_elsewhere(const std::string& text);

    // Selects the text in the focused application and presses Ctrl+C there, which copies it
    // (see XSession::select_text for applications that copy late or not at all).
    void select_and_copy(const std::string& text);
    // The same, then waits until the console shows `last`; returns what was printed.
    std::string select_and_copy_until(const std::string& text, const std::string& last,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15));

    // What a paste would get.
    std::string clipboard();

    // Presses Ctrl+C in the focused application (which copies whatever it has selected) and
    // waits until the console shows `last`; returns what was printed.
    std::string press_copy_until(const std::string& last, std::chrono::milliseconds limit = std::chrono::seconds(15));

    std::filesystem::path settings() const { return session.home() / ".mendora_config.json"; }
    ChildProcess& mendora() { return session.mendora(); }

    XSession session;
    bool started = false;  // the banner appeared
};
