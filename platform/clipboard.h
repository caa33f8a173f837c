#pragma once
#include <optional>
#include <stdexcept>
#include <string>

// The desktop CLIPBOARD selection (the one Ctrl+C fills and Ctrl+V pastes from), reached
// through QClipboard on the UI thread. Callable from any thread: the work hops to the UI
// thread and the caller waits.
namespace clipboard {

class ClipboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Texts beyond this are refused rather than copied around, logged and sent out.
inline constexpr std::size_t max_text_bytes = 16u << 20;

// The clipboard's text as UTF-8, or nothing when it holds no text: empty, not text, or
// marked secret by a password manager. Throws ClipboardError when the owner does not answer,
// the text is too large or the UI is gone.
std::optional<std::string> read_text();

// Replaces the clipboard with the text, but only if it still holds exactly `expected`; tells
// whether it did. Mendora keeps serving the text for as long as it runs.
// Throws ClipboardError as read_text does.
bool replace_text_if_unchanged(const std::string& expected, const std::string& replacement);

}  // namespace clipboard
