// Only what a Ctrl+C really copied is sent to the model. The focused application copies its
// selection on the press (or late, or not at all); the real binary watches; a stub Ollama
// records what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/model_handlers.h"
#include "support/desktop.h"
#include "support/stub_server.h"
#include "support/x_session.h"

namespace {

// The stub model leaves texts that say they are fine alone and marks every other one, so each
// correction names the text it came from.
std::string model_answer(const std::string& text) {
    return text.find("fine") != std::string::npos ? text : "Checked: " + text;
}

std::string text_in(const RecordedRequest& request) {
    const std::string prompt = nlohmann::ordered_json::parse(request.body).at("prompt");
    if (!prompt.starts_with(correction_prompt)) throw std::runtime_error("prompt without the instruction");
    return prompt.substr(correction_prompt.size());
}

const std::string earlier = "Ths earlier text was copied.";

// A copy the application made on Ctrl+C and Mendora corrected: the clipboard now holds
// Mendora's answer.
void corrected_copy(Desktop& desktop) {
    const std::string out = desktop.select_and_copy_until(earlier, updated(model_answer(earlier)));
    if (!out.ends_with(updated(model_answer(earlier)))) throw std::runtime_error("the earlier copy failed: " + out);
}

struct Row {
    const char* name;
    std::function<void(Desktop&)> before_start;  // what the desktop held when Mendora started
    std::function<void(Desktop&)> before;        // what happened since, before the press
    std::string selected;                        // the application's selection at the press
    OnCopy how;
    std::chrono::milliseconds delay;  // from the press to the application's copy
    bool sent;                        // the selection is sent and its correction lands
    std::string clipboard;            // what a paste gets once all has settled
};

void nothing(Desktop&) {}

const std::string chosen = "Ths text is selected in the application.";

const std::vector<Row> rows = {
    {"AppCopies", nothing, nothing, chosen, OnCopy::copy, 0ms, true, model_answer(chosen)},
    {"CopiesNothingAfterACorrectedCopy", nothing, corrected_copy, chosen, OnCopy::ignore, 0ms, false,
     model_answer(earlier)},
    {"CopiesNothingAfterACopyWithoutCtrlC", nothing,
     [](Desktop& desktop) { desktop.copy_elsewhere("Ths text came from a menu."); }, chosen, OnCopy::ignore, 0ms, false,
     "Ths text came from a menu."},
    {"CopiesNothingRightAfterStartUp",
     [](Desktop& desktop) { desktop.copy_elsewhere("Ths old text was on the clipboard."); }, nothing, chosen,
     OnCopy::ignore, 0ms, false, "Ths old text was on the clipboard."},
    {"ServesNewTextWithoutTakingOwnershipAgain", nothing,
     [](Desktop& desktop) {
         // Answered unchanged, so the application stays the owner.
         const std::string fine = "This earlier text is fine.";
         const std::string out = desktop.select_and_copy_until(fine, no_change);
         if (!out.ends_with(no_change)) throw std::runtime_error("the earlier copy failed: " + out);
     },
     chosen, OnCopy::serve_in_place, 0ms, true, model_answer(chosen)},
    {"AppCopies600msLate", nothing, corrected_copy, chosen, OnCopy::copy, 600ms, true, model_answer(chosen)},
    {"AppCopies1500msLate", nothing, corrected_copy, chosen, OnCopy::copy, 1500ms, false, chosen},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Trust : public testing::TestWithParam<Row> {};

TEST_P(Trust, OnlyARealCopyIsSent) {
    const Row& row = GetParam();
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    ollama.handle([](const RecordedRequest& request) { return ollama_answer(model_answer(text_in(request))); });
    Desktop desktop(row.before_start);
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    ChildProcess& mendora = desktop.mendora();
    ASSERT_NO_THROW(row.before(desktop));

    const std::size_t requests_before = ollama.requests().size();
    const std::size_t mark = mendora.out_size();
    desktop.session.select_text(row.selected, row.how, row.delay);
    desktop.session.send_keys({"ctrl+c"});
    if (row.sent) {
        const std::string done = updated(model_answer(row.selected));
        EXPECT_TRUE(mendora.wait_for_out(done, mark, 5s)) << mendora.out_since(mark);
        const auto requests = ollama.requests();
        ASSERT_EQ(requests.size(), requests_before + 1) << mendora.out_since(mark);
        EXPECT_EQ(text_in(requests.back()), row.selected);
        const std::string out = mendora.out_since(mark);
        EXPECT_TRUE(out.starts_with("📋 Detected copied text:\n" + row.selected + "\n\n") && out.ends_with(done)) << out;
    }
    // Long enough for the slowest application's copy and for any job to have run its course.
    std::this_thread::sleep_for(row.delay + 1500ms);
    if (!row.sent) {
        EXPECT_EQ(mendora.out_since(mark), "");
        EXPECT_EQ(ollama.requests().size(), requests_before);
    }
    EXPECT_EQ(desktop.clipboard(), row.clipboard);
    EXPECT_EQ(mendora.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Copies, Trust, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
