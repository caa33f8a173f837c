#include "src/clipboard_processor.h"

#include <exception>
#include <string>

#include "src/console.h"
#include "src/text.h"

namespace {

void report_no_correction(StatusWindow& status, std::string_view line) {
    print_line(line);
    status.update_message("ℹ️ No corrections needed or Error");
}

}  // namespace

std::size_t count_meaningful_tokens(std::string_view text) { return count_word_tokens(strip(text)); }

bool is_more_than_two_words(std::string_view text) {
    const std::size_t count = count_meaningful_tokens(text);
    print_line("🧩 Token count: " + std::to_string(count));
    return count > 2;
}

void process_clipboard(StatusWindow& status, const CopyServices& services, const CopyPress& press) {
    try {
        const Clock::time_point pressed =
            press.seen == Clock::time_point{} ? services.clock.now() : press.seen;
        services.clock.sleep_until(pressed + settle_delay);
        const std::optional<std::string> copied = services.clipboard.read_text();
        if (!copied || strip(*copied).empty()) return;
        const std::string& text = *copied;

        print_line("📋 Detected copied text:\n" + text + "\n");
        if (!is_more_than_two_words(text)) {
            print_line("⚠️ Text has two or fewer words. Skipping processing.\n");
            status.update_message("⚠️ Text too short. Skipped.");
            return;
        }

        status.update_message("⚙️ Processing Clipboard...");
        const std::string answer = services.corrector.correct(text).text;
        if (answer == text) {
            report_no_correction(status, "ℹ️ No corrections were necessary.\n");
            return;
        }
        // The user may have copied something newer while the model was thinking; writing
        // now would replace their latest copy with the correction of an older one.
        if (!services.clipboard.replace_text_if_unchanged(text, answer)) {
            report_no_correction(status, "ℹ️ Clipboard changed during correction; left unchanged.");
            return;
        }
        print_line("✅ Clipboard updated with corrected text:\n" + answer + "\n");
        status.update_message("✅ Clipboard Processed!");
        status.update_message("✅ Press Ctrl+V to paste");
    } catch (const std::exception& error) {
        print_error(std::string("Copy job stopped: ") + error.what());
    } catch (...) {
        print_error("Copy job stopped: unknown failure");
    }
}
