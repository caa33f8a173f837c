#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "src/corrector.h"
#include "src/status.h"

// What one copy job works with. Start-up wires the real ones; tests pass fakes.
struct CopyServices {
    Clipboard& clipboard;
    Corrector& corrector;
    Clock& clock;
};

// The Ctrl+C that started a job: when the listener saw it, and the X server's time of the key
// event (0 when unknown).
struct CopyPress {
    std::chrono::steady_clock::time_point seen{};
    std::uint32_t server_time = 0;
};

// The copying application needs a moment to take the selection after Ctrl+C.
inline constexpr auto settle_delay = std::chrono::milliseconds(200);

// One correction run for one Ctrl+C: wait, read the clipboard, gate on the word count, ask
// for a correction and put a changed answer back. Runs on its own thread; never throws.
void process_clipboard(StatusWindow& status, const CopyServices& services, const CopyPress& press);

// Word tokens of the text after stripping white space from both ends.
std::size_t count_meaningful_tokens(std::string_view text);

// Counts the tokens, prints "🧩 Token count: N" and tells whether there are more than two.
bool is_more_than_two_words(std::string_view text);
