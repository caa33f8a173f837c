// Word diff of two 10,000-word texts that differ in 5 % of their words, as the status window
// computes it when a correction lands.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>

#include "src/word_diff.h"

namespace {

std::pair<std::string, std::string> texts() {
    static const char* vocabulary[] = {"the",   "quick", "brown",  "fox",      "jumps", "over",    "lazy",
                                       "dog",   "and",   "their",  "sentence", "was",   "written", "with",
                                       "words", "a",     "comma,", "of",       "to",    "in",      "it's",
                                       "for",   "on",    "that",   "is."};
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(vocabulary) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string original, corrected;
    for (int i = 0; i < 10000; ++i) {
        const std::string word = vocabulary[pick(random)];
        const char* space = i % 17 == 16 ? "\n" : " ";
        original += word + space;
        corrected += (percent(random) < 5 ? word + "x" : word) + space;
    }
    return {original, corrected};
}

void BM_DiffTenThousandWords(benchmark::State& state) {
    const auto [original, corrected] = texts();
    for (auto _ : state) benchmark::DoNotOptimize(word_diff::diff(original, corrected));
}

void BM_DiffAndWholeHtml(benchmark::State& state) {
    const auto [original, corrected] = texts();
    for (auto _ : state) benchmark::DoNotOptimize(word_diff::to_html(word_diff::diff(original, corrected)));
}

}  // namespace

BENCHMARK(BM_DiffTenThousandWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffAndWholeHtml)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
