#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/console_lines.h"
#include "support/settings_text.h"
#include "support/x_session.h"

// Where Mendora asks Ollama: stubs standing in for it listen here.
inline constexpr int ollama_port = 11434;

// Whole contents of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// Equality for texts of megabytes: on failure it names the sizes and the first differing
// byte instead of printing both texts whole.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// One private desktop with Mendora running on it, and the moves a user makes there.
class Desktop {
public:
    Desktop();

    // Puts text on the clipboard the way another application does: xclip owns and serves it.
    void copy_elsewhere(const std::string& text);

    // What a paste would get.
    std::string clipboard();

    // Presses Ctrl+C and waits until the console shows `last`; returns what was printed.
    std::string press_copy_until(const std::string& last, std::chrono::milliseconds limit = std::chrono::seconds(15));

    std::filesystem::path settings() const { return session.home() / ".mendora_config.json"; }
    ChildProcess& mendora() { return mendora_; }

    XSession session;
    bool started = false;  // the banner appeared

private:
    ChildProcess& mendora_;
};
