// Any bytes through the text rules: no crash, and the counts stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t tokens = count_word_tokens(text);
    const std::string stripped = strip(text);
    if (stripped.size() > text.size()) std::abort();
    // Stripping removes only white space, which never belongs to a token.
    if (count_word_tokens(stripped) != tokens) std::abort();
    if (tokens > size) std::abort();
    to_lower(text);
    return 0;
}
