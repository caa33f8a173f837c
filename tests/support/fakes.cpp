#include "support/fakes.h"

std::optional<std::string> FakeClipboard::read_text() {
    log_.add("read");
    if (read_error) throw clipboard::ClipboardError(*read_error);
    return text_;
}

bool FakeClipboard::replace_text_if_unchanged(const std::string& expected, const std::string& replacement) {
    log_.add("replace " + expected + " -> " + replacement);
    if (write_error) throw clipboard::ClipboardError(*write_error);
    if (changed_by_then) text_ = std::exchange(changed_by_then, std::nullopt);
    if (text_ != expected) return false;
    text_ = replacement;
    return true;
}

FakeCorrector::FakeCorrector(CallLog& log, std::function<std::string(const std::string&)> answer) : log_(log) {
    if (answer) answer_ = [answer = std::move(answer)](const std::string& text, auto) { return Correction{answer(text)}; };
}

Correction FakeCorrector::correct(const std::string& text, const std::atomic<bool>* cancel) {
    log_.add("correct " + text);
    return answer_ ? answer_(text, cancel) : Correction{text};
}

Clock::time_point FakeClock::now() {
    std::lock_guard guard(lock_);
    return now_;
}

void FakeClock::sleep_until(time_point when) {
    std::lock_guard guard(lock_);
    const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(when - start());
    log_.add("sleep until +" + std::to_string(offset.count()) + " ms");
    if (when > now_) now_ = when;
}
