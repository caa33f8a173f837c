#include <gtest/gtest.h>

#include "src/clipboard_processor.h"
#include "src/text.h"

namespace {

struct TokenCase {
    const char* text;
    std::size_t tokens;
};

TEST(WordTokens, CountsLikeTheUnicodeWordPattern) {
    const TokenCase cases[] = {
        {"Hello world", 2},
        {"don't stop now", 3},
        {"don\u2019t", 2},  // the typographic apostrophe splits
        {"well-known fact", 2},
        {"e.g. this", 3},
        {"1,000 items", 3},
        {"- -- --- -", 0},
        {"'quoted' -dashed- x", 3},
        {"_ _ _", 3},
        {"", 0},
        {" \n\t ", 0},
        {"cafe\u0301 au lait", 3},  // a combining mark is not a word character...
        {"e\u0301tude", 2},         // ...so it splits a decomposed word
        {"caf\u00e9 au lait", 3},
        {"\u65e5\u672c\u8a9e \u30c6\u30ad\u30b9\u30c8 \u3067\u3059", 3},
        {"\u0663 apples here", 3},  // Arabic-Indic digit
        {"\u00bd cup sugar", 3},    // vulgar fraction has a numeric type
        {"\u216b o'clock", 2},      // Roman numeral twelve
        {"\U0001F600 \U0001F600 \U0001F600", 0},
        {"hi\U0001F600there", 2},
        {"abc\xff"
         "def \xc3 ghi",
         3},  // ill-formed bytes split words, never crash
        {"\xff\xfe\xc0\x80", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_word_tokens(c.text), c.tokens) << '"' << c.text << '"';
    }
}

TEST(WordTokens, GateCountsStrippedTextAndLogsTheCount) {
    testing::internal::CaptureStdout();
    const bool three = is_more_than_two_words("\u3000 don't stop now \n");
    const bool two = is_more_than_two_words("Hello world");
    EXPECT_TRUE(three);
    EXPECT_FALSE(two);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🧩 Token count: 3\n🧩 Token count: 2\n");
}

TEST(Strip, RemovesExactlyTheProgramsWhiteSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {"  a b  ", "a b"},
        {"\x1c\x1d\x1e\x1f"
         "abc\x1f",
         "abc"},  // separators Qt keeps
        {"\u00a0\u3000\u2028x\u205f\u0085", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {"\t\n\v\f\r ", ""},
        {"", ""},
        {"\xffx ", "\xffx"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip(in), out) << '"' << in << '"';
}

TEST(LowerCase, UsesTheFullUnicodeMapping) {
    EXPECT_EQ(to_lower("MISSING \u00c9COLE"), "missing \u00e9cole");
    EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // dotted capital I lowers to two code points
    EXPECT_EQ(to_lower("C"), "c");
}

}  // namespace
