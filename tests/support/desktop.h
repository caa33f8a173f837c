#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "support/x_session.h"

// What Mendora prints and writes, for byte-for-byte comparisons.
inline constexpr int ollama_port = 11434;
inline const std::string default_file_text =
    "{\n    \"model\": \"ollama\",\n    \"ollama_model\": \"llama3.2\",\n    \"chatgpt_key\": \"\",\n"
    "    \"chatgpt_model\": \"gpt-3.5-turbo\",\n    \"gemini_key\": \"\",\n    \"gemini_model\": \"gemini-pro\"\n}";
inline const std::string no_change = "ℹ️ No corrections were necessary.\n\n";
inline const std::string changed_meanwhile = "ℹ️ Clipboard changed during correction; left unchanged.\n";
inline std::string detected(const std::string& text, std::size_t tokens) {
    return "📋 Detected copied text:\n" + text + "\n\n🧩 Token count: " + std::to_string(tokens) + "\n";
}

// Whole contents of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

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
