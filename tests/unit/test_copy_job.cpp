// Every road of the copy job, over fakes: what it prints, which status messages it sends and in
// which order, and what it asks of the clipboard, the corrector and the clock.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/clipboard_processor.h"
#include "src/config.h"
#include "src/console.h"
#include "support/console_lines.h"
#include "support/fakes.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string processing = "⚙️ Processing Clipboard...";
const std::string processed = "✅ Clipboard Processed!";
const std::string paste = "✅ Press Ctrl+V to paste";
const std::string too_short = "⚠️ Text too short. Skipped.";
const std::string not_needed = "ℹ️ No corrections needed or Error";

const std::string sentence = "Ths sentense has sum erors.";
const std::string fixed = "This sentence has some errors.";

struct Row {
    const char* name;
    std::optional<std::string> clipboard;
    std::function<std::string(const std::string&)> answer;  // null: the corrector is not reached
    std::string out;                                       // stdout, byte for byte
    Strings messages;
    Strings calls;  // after the wait and the read
    std::optional<std::string> clipboard_after;
    std::string err_starts_with{};  // one stderr line beginning so; empty: stderr stays empty
    std::optional<std::string> changed_by_then{};
    std::optional<std::string> read_error{};
    std::optional<std::string> write_error{};
};

const std::vector<Row> rows = {
    {"no_text", std::nullopt, nullptr, "", {}, {}, std::nullopt},
    {"white_space_only", " \n\t\u00a0", nullptr, "", {}, {}, " \n\t\u00a0"},
    {"two_words", "Hello world", nullptr, detected("Hello world", 2) + skipped, {too_short}, {}, "Hello world"},
    {"dashes_only", "-- - ---", nullptr, detected("-- - ---", 0) + skipped, {too_short}, {}, "-- - ---"},
    {"corrected", sentence, [](auto&) { return fixed; }, detected(sentence, 5) + updated(fixed),
     {processing, processed, paste}, {"correct " + sentence, "replace " + sentence + " -> " + fixed}, fixed},
    {"asked_with_surrounding_white_space", "  " + sentence + "\n", [](auto&) { return fixed; },
     detected("  " + sentence + "\n", 5) + updated(fixed), {processing, processed, paste},
     {"correct   " + sentence + "\n", "replace   " + sentence + "\n -> " + fixed}, fixed},
    {"same_answer", fixed, [](auto& text) { return text; }, detected(fixed, 5) + no_change,
     {processing, not_needed}, {"correct " + fixed}, fixed},
    {"provider_failure_prints_its_line", sentence,
     [](auto& text) {
         print_line("⚠️ Ollama error: connection refused by 127.0.0.1 port 11434");
         return text;
     },
     detected(sentence, 5) + "⚠️ Ollama error: connection refused by 127.0.0.1 port 11434\n" + no_change,
     {processing, not_needed}, {"correct " + sentence}, sentence},
    {"newer_copy_meanwhile_is_kept", sentence, [](auto&) { return fixed; },
     detected(sentence, 5) + changed_meanwhile, {processing, not_needed},
     {"correct " + sentence, "replace " + sentence + " -> " + fixed}, "Copied while it thought.", "",
     "Copied while it thought."},
    {"clipboard_read_fails", sentence, nullptr, "", {}, {}, sentence,
     "Copy job stopped: the clipboard owner did not answer within 5 s", std::nullopt,
     "the clipboard owner did not answer within 5 s"},
    {"settings_unreadable", sentence,
     [](auto&) -> std::string { throw ConfigError("Cannot read settings file /h/.mendora_config.json: bad"); },
     detected(sentence, 5), {processing}, {"correct " + sentence}, sentence,
     "Copy job stopped: Cannot read settings file /h/.mendora_config.json: bad"},
    {"clipboard_write_fails", sentence, [](auto&) { return fixed; }, detected(sentence, 5), {processing},
     {"correct " + sentence, "replace " + sentence + " -> " + fixed}, sentence,
     "Copy job stopped: the clipboard cannot be reached", std::nullopt, std::nullopt,
     "the clipboard cannot be reached"},
    {"unknown_failure", sentence, [](auto&) -> std::string { throw 42; }, detected(sentence, 5), {processing},
     {"correct " + sentence}, sentence, "Copy job stopped: unknown failure"},
};

class CopyJobRoads : public ::testing::TestWithParam<Row> {};

TEST_P(CopyJobRoads, PrintsSendsAndCallsInOrder) {
    const Row& row = GetParam();
    CallLog log;
    FakeClipboard clipboard(log, row.clipboard);
    clipboard.changed_by_then = row.changed_by_then;
    clipboard.read_error = row.read_error;
    clipboard.write_error = row.write_error;
    FakeCorrector corrector(log, row.answer ? row.answer : std::function([](const std::string& text) -> std::string {
        ADD_FAILURE() << "the corrector was asked";
        return text;
    }));
    FakeClock clock(log);
    RecordingStatus status;
    const CopyServices services{clipboard, corrector, clock};

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    process_clipboard(status, services, CopyPress{FakeClock::start(), 1234});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, row.out);
    EXPECT_EQ(status.messages(), row.messages);
    Strings calls{"sleep until +200 ms", "read"};
    calls.insert(calls.end(), row.calls.begin(), row.calls.end());
    EXPECT_EQ(log.calls(), calls);
    EXPECT_EQ(clipboard.text(), row.clipboard_after);
    if (row.err_starts_with.empty()) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(err.rfind(row.err_starts_with, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(CopyJob, CopyJobRoads, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyJobWait, CountsTheSettleDelayFromThePress) {
    // A job thread that starts late must not add its lateness to the 200 ms.
    CallLog log;
    FakeClipboard clipboard(log);
    FakeCorrector corrector(log);
    FakeClock clock(log);
    RecordingStatus status;
    clock.sleep_until(FakeClock::start() + 30ms);  // the thread started 30 ms after the press
    process_clipboard(status, CopyServices{clipboard, corrector, clock}, CopyPress{FakeClock::start(), 0});
    EXPECT_EQ(log.calls(), (Strings{"sleep until +30 ms", "sleep until +200 ms", "read"}));

    // Without a press time (no key event behind it) the wait starts now.
    CallLog later;
    FakeClipboard clipboard2(later);
    FakeClock clock2(later);
    process_clipboard(status, CopyServices{clipboard2, corrector, clock2}, CopyPress{});
    EXPECT_EQ(later.calls(), (Strings{"sleep until +200 ms", "read"}));
}

}  // namespace
