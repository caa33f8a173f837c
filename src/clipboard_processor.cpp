#include "src/clipboard_processor.h"

#include <string>

#include "src/console.h"
#include "src/text.h"

std::size_t count_meaningful_tokens(std::string_view text) { return count_word_tokens(strip(text)); }

bool is_more_than_two_words(std::string_view text) {
    const std::size_t count = count_meaningful_tokens(text);
    print_line("🧩 Token count: " + std::to_string(count));
    return count > 2;
}
