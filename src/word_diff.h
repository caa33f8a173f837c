#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a correction changed, word by word, for the status window.
namespace word_diff {

enum class Change { same, removed, added };

struct Token {
    Change change;
    std::string text;
};

// Splits a text into alternating runs of white space (the program's notion, see text.h) and of
// everything else. Ideographs and kana, written without spaces, are a token each, so a changed
// character in Chinese or Japanese does not mark the whole sentence. Concatenated, the tokens
// give back the text.
std::vector<std::string> tokenize(std::string_view text);

// One step of an edit script: keep a[index] (same), drop a[index] (removed) or insert b[index]
// (added).
struct Step {
    Change change;
    std::size_t index;
};

// A shortest edit script turning `a` into `b`, in order (Myers' algorithm in linear space). When
// the two have so little in common that finding it would take long (far beyond any correction),
// the script removes all of `a` and adds all of `b` instead.
std::vector<Step> edit_script(const std::vector<int>& a, const std::vector<int>& b);

// The tokens of both texts in reading order: what the original had and the correction dropped,
// what the correction added, and what both share.
std::vector<Token> diff(std::string_view original, std::string_view corrected);

bool has_changes(const std::vector<Token>& tokens);

// The whole diff as rich text: removed tokens struck through in red, added ones in green. Line
// breaks are kept. Beyond `max_bytes` of text the rest is left out, and a closing note says so.
std::string to_html(const std::vector<Token>& tokens, std::size_t max_bytes = SIZE_MAX);

// The bytes of text the tokens hold.
std::size_t text_bytes(const std::vector<Token>& tokens);

// Only the changed stretches, each with up to `context` words on either side, skipped text shown
// as "…", and at most `max_regions` stretches (more become a trailing "…"). Line breaks become
// spaces, so the summary stays short. Beyond `max_bytes` of text it ends with "…".
std::string changes_html(const std::vector<Token>& tokens, std::size_t context, std::size_t max_regions,
                         std::size_t max_bytes = SIZE_MAX);

// How many changed stretches changes_html finds with this much context.
std::size_t region_count(const std::vector<Token>& tokens, std::size_t context);

}  // namespace word_diff
