#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

#include "src/word_diff.h"

namespace {

using word_diff::Change;
using word_diff::Step;

// The length of a longest common subsequence, the slow sure way.
std::size_t common_length(const std::vector<int>& a, const std::vector<int>& b) {
    std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            table[i][j] = a[i - 1] == b[j - 1] ? table[i - 1][j - 1] + 1 : std::max(table[i - 1][j], table[i][j - 1]);
    return table[a.size()][b.size()];
}

// Checks that the script walks both sequences in order, keeps only equal elements and is as
// short as any script can be.
void expect_shortest(const std::vector<int>& a, const std::vector<int>& b) {
    const std::vector<Step> script = word_diff::edit_script(a, b);
    std::size_t i = 0, j = 0, kept = 0;
    for (const Step& step : script) {
        switch (step.change) {
        case Change::same:
            ASSERT_EQ(step.index, i);
            ASSERT_LT(j, b.size());
            ASSERT_EQ(a[i], b[j]);
            ++i, ++j, ++kept;
            break;
        case Change::removed:
            ASSERT_EQ(step.index, i);
            ++i;
            break;
        case Change::added:
            ASSERT_EQ(step.index, j);
            ++j;
            break;
        }
    }
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
    EXPECT_EQ(kept, common_length(a, b));
}

TEST(EditScript, IsValidAndShortest) {
    const std::vector<std::vector<int>> fixed[] = {
        {{}, {}},
        {{1, 2, 3}, {}},
        {{}, {1, 2, 3}},
        {{1, 2, 3}, {1, 2, 3}},
        {{1, 2, 3}, {4, 5, 6}},
        {{1, 2, 3, 4}, {1, 9, 3, 4}},
        {{1, 2, 1, 2, 1}, {2, 1, 2, 1, 2}},
        {{1, 1, 1, 2}, {2, 1, 1, 1}},
    };
    for (const auto& pair : fixed) expect_shortest(pair[0], pair[1]);

    // Random pairs over small alphabets, where many scripts tie, and of uneven lengths.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        const int alphabet = 1 + static_cast<int>(random() % 4);
        std::vector<int> a(random() % 25), b(random() % 25);
        for (int& x : a) x = static_cast<int>(random() % static_cast<unsigned>(alphabet));
        for (int& x : b) x = static_cast<int>(random() % static_cast<unsigned>(alphabet));
        expect_shortest(a, b);
        if (HasFatalFailure() || HasNonfatalFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

// A long correction of a long text is still exact; two long texts with nothing in common get the
// whole of one replaced by the other at once, instead of a search that grows with both lengths.
TEST(EditScript, LongTextsWithLittleInCommonAreReplacedWhole) {
    std::vector<int> text(20000), corrected(20000);
    for (int i = 0; i < 20000; ++i) text[i] = corrected[i] = i;
    for (int i = 0; i < 20000; i += 200) corrected[i] = -i - 1;
    std::size_t kept = 0;
    for (const word_diff::Step& step : word_diff::edit_script(text, corrected)) kept += step.change == Change::same;
    EXPECT_EQ(kept, 19900u);

    std::vector<int> other(20000);
    for (int i = 0; i < 20000; ++i) other[i] = 100000 + i;
    const std::vector<word_diff::Step> script = word_diff::edit_script(text, other);
    ASSERT_EQ(script.size(), 40000u);
    for (std::size_t i = 0; i < script.size(); ++i) {
        EXPECT_EQ(script[i].change, i < 20000 ? word_diff::Change::removed : word_diff::Change::added);
        EXPECT_EQ(script[i].index, i % 20000);
    }
}

}  // namespace
