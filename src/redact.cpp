#include "src/redact.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::string_view marker = "[API key]";

// Fewer characters than this are too common to hide without hiding ordinary words.
constexpr std::size_t shortest_echo = 8;

// 8 key bytes always fill at least 10 whole base64 characters, whatever the alignment.
constexpr std::size_t shortest_base64_echo = 10;

// Marks every byte of `text` covered by a run of `length` bytes that also occurs in `pattern`.
// Every longer common run is covered by such windows, so this finds them all.
void mark_common_runs(std::string_view text, std::string_view pattern, std::size_t length, std::vector<bool>& marked) {
    if (length == 0 || pattern.size() < length || text.size() < length) return;
    std::unordered_set<std::string_view> windows;
    for (std::size_t i = 0; i + length <= pattern.size(); ++i) windows.insert(pattern.substr(i, length));
    for (std::size_t i = 0; i + length <= text.size(); ++i) {
        if (windows.contains(text.substr(i, length))) std::fill_n(marked.begin() + static_cast<long>(i), length, true);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text with %XX sequences decoded, and for each decoded byte the span of text it came from.
struct Decoded {
    std::string bytes;
    std::vector<std::size_t> from;
    std::vector<std::size_t> to;
};

Decoded percent_decoded(std::string_view text) {
    Decoded decoded;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        char byte = text[i];
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            byte = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            length = 3;
        }
        decoded.bytes.push_back(byte);
        decoded.from.push_back(i);
        decoded.to.push_back(i + length);
        i += length;
    }
    return decoded;
}

std::string ascii_folded(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// The key's bytes as lower-case hex digits, two per byte.
std::string hex_of(std::string_view key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : key) {
        hex.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
    }
    return hex;
}

// The base64 characters that depend on the key's bytes alone when the key follows `offset`
// other bytes (0 to 2): those are the same wherever the key sits in a longer encoded text.
std::string base64_core(std::string_view key, std::size_t offset, bool url_safe) {
    static constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = url_safe ? url : standard;
    const std::size_t first_bit = 8 * offset;
    const std::size_t end_bit = 8 * (offset + key.size());
    auto bit = [&](std::size_t at) {
        if (at < first_bit) return 0;
        const auto byte = static_cast<unsigned char>(key[(at - first_bit) / 8]);
        return (byte >> (7 - (at - first_bit) % 8)) & 1;
    };
    std::string core;
    for (std::size_t start = (first_bit + 5) / 6 * 6; start + 6 <= end_bit; start += 6) {
        int value = 0;
        for (std::size_t b = 0; b < 6; ++b) value = value * 2 + bit(start + b);
        core.push_back(alphabet[value]);
    }
    return core;
}

}  // namespace

std::string redact_secret(std::string text, std::string_view key) {
    if (key.empty() || text.empty()) return text;
    std::vector<bool> marked(text.size(), false);
    const std::size_t echo = std::min(shortest_echo, key.size());

    // A server may echo the key upper- or lower-cased; ASCII case folding keeps every byte in
    // its place, so marks on the folded text are marks on the text.
    const std::string folded_key = ascii_folded(key);
    const std::string folded_text = ascii_folded(text);
    mark_common_runs(folded_text, folded_key, echo, marked);
    if (key.size() >= shortest_echo) mark_common_runs(folded_text, hex_of(key), 2 * shortest_echo, marked);

    if (text.find('%') != std::string::npos) {
        const Decoded decoded = percent_decoded(text);
        std::vector<bool> decoded_marks(decoded.bytes.size(), false);
        mark_common_runs(ascii_folded(decoded.bytes), folded_key, echo, decoded_marks);
        for (std::size_t i = 0; i < decoded_marks.size(); ++i) {
            if (decoded_marks[i])
                std::fill(marked.begin() + static_cast<long>(decoded.from[i]),
                          marked.begin() + static_cast<long>(decoded.to[i]), true);
        }
    }

    if (key.size() >= shortest_echo) {
        std::vector<bool> base64_marks(text.size(), false);
        for (bool url_safe : {false, true}) {
            for (std::size_t offset = 0; offset < 3; ++offset)
                mark_common_runs(text, base64_core(key, offset, url_safe), shortest_base64_echo, base64_marks);
        }
        // The characters at either edge mix a few key bits with their neighbours' (or padding
        // bits); they go too, and so does the padding after an encoded key.
        const auto in_alphabet = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_';
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!base64_marks[i]) continue;
            if (i > 0 && !base64_marks[i - 1] && in_alphabet(text[i - 1])) base64_marks[i - 1] = true;
            std::size_t end = i;
            while (end < text.size() && base64_marks[end]) ++end;
            if (end < text.size() && in_alphabet(text[end])) base64_marks[end++] = true;
            while (end < text.size() && text[end] == '=') base64_marks[end++] = true;
            i = end;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (base64_marks[i]) marked[i] = true;
        }
    }

    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!marked[i]) {
            out.push_back(text[i]);
        } else if (i == 0 || !marked[i - 1]) {
            out.append(marker);
        }
    }
    return out;
}
