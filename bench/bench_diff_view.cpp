// The status window's work on the UI thread when a correction lands: laying out the diff's
// summary, and the whole on "Show all". The thread must stay free to serve the clipboard, so
// each must take a few tens of milliseconds at most, whatever the diff holds. The worst case is
// the largest text sent (32 KiB) answered with every word changed at the largest size allowed.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <string>
#include <utility>

#include "src/word_diff.h"
#include "ui/diff_view.h"

namespace {

std::pair<std::string, std::string> every_word_changed() {
    std::string text, answer;
    for (int i = 0; text.size() < 32 * 1024 - 16; ++i) {
        text += (i ? " w" : "w") + std::to_string(i);
        answer += (i ? " v" : "v") + std::to_string(i) + "er";
    }
    return {text, answer};
}

std::pair<std::string, std::string> few_words_changed() {
    std::string text, answer;
    for (int i = 0; text.size() < 32 * 1024 - 16; ++i) {
        text += (i ? " word" : "word") + std::to_string(i % 97);
        answer += (i ? " word" : "word") + std::to_string(i % 97) + (i % 20 == 0 ? "s" : "");
    }
    return {text, answer};
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_diff_view";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

void BM_WordDiffEveryWordChanged32KiB(benchmark::State& state) {
    const auto [text, answer] = every_word_changed();
    for (auto _ : state) benchmark::DoNotOptimize(word_diff::diff(text, answer));
}

template <std::pair<std::string, std::string> (*Texts)(), bool whole>
void BM_Layout(benchmark::State& state) {
    application();
    const auto [text, answer] = Texts();
    const auto tokens = word_diff::diff(text, answer);
    DiffView view(nullptr);
    for (auto _ : state) {
        if (whole)
            view.show_whole(tokens);
        else
            benchmark::DoNotOptimize(view.show_summary(tokens, 3));
        benchmark::DoNotOptimize(view.line_count());
    }
}

}  // namespace

BENCHMARK(BM_WordDiffEveryWordChanged32KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layout<every_word_changed, false>)->Name("BM_SummaryEveryWordChanged32KiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layout<every_word_changed, true>)->Name("BM_ShowAllEveryWordChanged32KiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layout<few_words_changed, false>)->Name("BM_SummaryFewWordsChanged32KiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layout<few_words_changed, true>)->Name("BM_ShowAllFewWordsChanged32KiB")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
