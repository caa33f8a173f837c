#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

// The desktop CLIPBOARD selection, the one Ctrl+C fills and Ctrl+V pastes from.
namespace clipboard {

class ClipboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Texts beyond this are refused rather than copied around, logged and sent out.
inline constexpr std::size_t max_text_bytes = 16u << 20;

}  // namespace clipboard

// What the copy job needs of the clipboard. Every member may be called from any thread.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text as UTF-8, or nothing when it holds no text: empty, not text, or
    // marked secret by a password manager. Throws clipboard::ClipboardError when the owner does
    // not answer, the text is too large or the application is closing.
    virtual std::optional<std::string> read_text() = 0;

    // Replaces the clipboard with the text, but only if it still holds exactly `expected`; tells
    // whether it did. The written text stays available for as long as the program runs.
    // Throws clipboard::ClipboardError as read_text does.
    virtual bool replace_text_if_unchanged(const std::string& expected, const std::string& replacement) = 0;
};

// The real clipboard, through QClipboard on the UI thread: callers on other threads hop there
// and wait.
class SystemClipboard final : public Clipboard {
public:
    std::optional<std::string> read_text() override;
    bool replace_text_if_unchanged(const std::string& expected, const std::string& replacement) override;
};
