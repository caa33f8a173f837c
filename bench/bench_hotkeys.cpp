#include <benchmark/benchmark.h>

#include "src/hotkeys.h"

namespace {

struct SilentStatus : StatusWindow {
    void update_message(const std::string&, MessageKind) override {}
};

// One press and release of a plain letter: the common case for every key typed on the desktop.
void BM_LetterPressRelease(benchmark::State& state) {
    SilentStatus status;
    current_keys.clear();
    const Key key = Key::of("a");
    for (auto _ : state) {
        on_press(key, status);
        on_release(key);
    }
    benchmark::DoNotOptimize(current_keys.size());
}
BENCHMARK(BM_LetterPressRelease);

void BM_ControlPressRelease(benchmark::State& state) {
    SilentStatus status;
    current_keys.clear();
    const Key key = Key::named(KeyIdentity::left_control);
    for (auto _ : state) {
        on_press(key, status);
        on_release(key);
    }
    benchmark::DoNotOptimize(current_keys.size());
}
BENCHMARK(BM_ControlPressRelease);

// A key without a character (Alt, arrows): no token at all.
void BM_NoCharacterPressRelease(benchmark::State& state) {
    SilentStatus status;
    current_keys.clear();
    const Key key{};
    for (auto _ : state) {
        on_press(key, status);
        on_release(key);
    }
}
BENCHMARK(BM_NoCharacterPressRelease);

}  // namespace

BENCHMARK_MAIN();
