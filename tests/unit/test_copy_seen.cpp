// The copy-triggered road (Wayland sessions): which clipboard changes are copies, with fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "src/clipboard_processor.h"
#include "support/fakes.h"

namespace {

struct SeenRow {
    const char* name;
    std::optional<std::string> text;  // what the clipboard serves
    clipboard::Memory before;         // what was read or written before
    clipboard::Ownership change;
    bool corrected;  // the text went to the corrector and its answer was written
};

const std::string text = "Ths sentense has sum erors.";
const std::string fixed = "This sentence has some errors.";
const clipboard::Ownership another{7, 1, 0, false};

const std::vector<SeenRow> seen_rows = {
    {"another_application_copied", text, {true, "older text", 6, std::nullopt}, another, true},
    {"nothing_read_before", text, {}, another, true},
    {"our_own_write", text, {true, "older text", 6, std::nullopt}, {7, 1, 0, true}, false},
    {"clipboard_emptied", text, {true, "older text", 6, std::nullopt}, {7, 0, 0, false}, false},
    {"no_text_or_a_secret", std::nullopt, {true, "older text", 6, std::nullopt}, another, false},
    {"only_white_space", " \n\t", {true, "older text", 6, std::nullopt}, another, false},
    {"same_text_as_seen_last", text, {true, text, 6, std::nullopt}, another, false},
    {"same_text_as_written_last", fixed, {true, "other", 6, fixed}, another, false},
    {"the_original_again_after_a_correction", text, {true, fixed, 6, fixed}, another, true},
};

class CopySeen : public ::testing::TestWithParam<SeenRow> {};

TEST_P(CopySeen, CorrectsOnlyCopiesOfOtherApplications) {
    const SeenRow& row = GetParam();
    CallLog log;
    FakeClipboard clipboard(log, row.text);
    clipboard.set_memory(row.before);
    FakeCorrector corrector(log, [](const std::string&) { return fixed; });
    FakeClock clock(log);
    RecordingStatus status;
    process_copied_clipboard(status, CopyServices{clipboard, corrector, clock}, row.change);
    const std::vector<std::string> calls = log.calls();
    const bool asked = std::find_if(calls.begin(), calls.end(),
                                    [](const std::string& call) { return call.starts_with("correct"); }) != calls.end();
    EXPECT_EQ(asked, row.corrected);
    EXPECT_EQ(clipboard.text(), row.corrected ? std::optional(fixed) : row.text);
    // Never a wait: the change is the copy.
    for (const std::string& call : calls) EXPECT_FALSE(call.starts_with("sleep")) << call;
    // Our own writes and emptied clipboards are not even read.
    if (row.change.ours || row.change.owner == 0) {
        EXPECT_TRUE(calls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(CopyJob, CopySeen, ::testing::ValuesIn(seen_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
