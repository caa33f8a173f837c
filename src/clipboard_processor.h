#pragma once
#include <cstddef>
#include <string_view>

#include "src/status.h"

// One correction run for one Ctrl+C: wait, read the clipboard, gate on the word count, ask
// for a correction and put a changed answer back. Runs on its own thread; never throws.
void process_clipboard(StatusWindow& status);

// Word tokens of the text after stripping white space from both ends.
std::size_t count_meaningful_tokens(std::string_view text);

// Counts the tokens, prints "🧩 Token count: N" and tells whether there are more than two.
bool is_more_than_two_words(std::string_view text);
