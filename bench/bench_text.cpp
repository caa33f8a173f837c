// Word-token counter throughput on 10 MB of English prose and of mixed scripts.
#include <benchmark/benchmark.h>

#include <string>

#include "src/text.h"

namespace {

std::string repeat_to_size(const std::string& sample, std::size_t size) {
    std::string text;
    text.reserve(size + sample.size());
    while (text.size() < size) text += sample;
    return text;
}

const std::string& english() {
    static const std::string text = repeat_to_size(
        "The quick brown fox doesn't jump over the lazy dog; it's a well-known fact, e.g. in 1,000 "
        "typing drills. Their sentence was writen with mispelled words and an extra comma,\n",
        10 << 20);
    return text;
}

const std::string& mixed() {
    static const std::string text = repeat_to_size(
        "Grüße aus Köln! Привет, как дела? 日本語のテキストです。 مرحبا بالعالم ٣ "
        "Ελληνικά κείμενα 😀 emoji and ½ cup of café au lait.\n",
        10 << 20);
    return text;
}

void count_tokens(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(count_word_tokens(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_TokensEnglish(benchmark::State& state) { count_tokens(state, english()); }
void BM_TokensMixedScripts(benchmark::State& state) { count_tokens(state, mixed()); }

BENCHMARK(BM_TokensEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokensMixedScripts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
