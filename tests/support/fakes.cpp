#include "support/fakes.h"

#include <algorithm>

namespace {
constexpr std::uint32_t own_window = 0x3000001;
}

void FakeClipboard::watch(FakeClock& clock, std::vector<Event> timeline) {
    std::lock_guard guard(lock_);
    clock_ = &clock;
    std::stable_sort(timeline.begin(), timeline.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    timeline_ = std::move(timeline);
}

void FakeClipboard::play_due() const {
    if (!clock_) return;
    const auto now = clock_->now();
    while (!timeline_.empty() && FakeClock::start() + timeline_.front().at <= now) {
        const Event event = timeline_.front();
        timeline_.erase(timeline_.begin());
        text_ = event.text;
        if (event.owner_change)
            ownership_ = clipboard::Ownership{ownership_.changes + 1, event.owner, event.server_time, event.ours};
    }
}

std::optional<std::string> FakeClipboard::read_text() {
    std::lock_guard guard(lock_);
    play_due();
    log_.add("read");
    if (read_error) throw clipboard::ClipboardError(*read_error);
    memory_.known = true;
    memory_.text = text_;
    memory_.changes = ownership_.changes;
    return text_;
}

bool FakeClipboard::replace_text_if_unchanged(const std::string& expected, const std::string& replacement) {
    std::lock_guard guard(lock_);
    play_due();
    log_.add("replace " + expected + " -> " + replacement);
    if (write_error) throw clipboard::ClipboardError(*write_error);
    if (changed_by_then) text_ = std::exchange(changed_by_then, std::nullopt);
    if (text_ != expected) return false;
    text_ = replacement;
    if (clock_) ownership_ = clipboard::Ownership{ownership_.changes + 1, own_window, ownership_.time + 1, true};
    memory_ = clipboard::Memory{true, replacement, ownership_.changes, replacement};
    return true;
}

clipboard::Ownership FakeClipboard::ownership() const {
    std::lock_guard guard(lock_);
    play_due();
    return ownership_;
}

std::optional<clipboard::Ownership> FakeClipboard::wait_for_ownership_change(std::uint64_t changes_seen,
                                                                             time_point deadline) {
    std::lock_guard guard(lock_);
    play_due();
    if (ownership_.changes > changes_seen) return ownership_;
    if (!clock_) return std::nullopt;
    const auto next = std::find_if(timeline_.begin(), timeline_.end(), [](const Event& e) { return e.owner_change; });
    if (next == timeline_.end() || FakeClock::start() + next->at > deadline) {
        clock_->sleep_until(deadline);
        play_due();
        return std::nullopt;
    }
    clock_->sleep_until(FakeClock::start() + next->at);
    play_due();
    return ownership_;
}

clipboard::Memory FakeClipboard::memory() const {
    std::lock_guard guard(lock_);
    return memory_;
}

std::optional<std::string> FakeClipboard::text() const {
    std::lock_guard guard(lock_);
    return text_;
}

void FakeClipboard::set_text(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
}

void FakeClipboard::set_memory(clipboard::Memory memory) {
    std::lock_guard guard(lock_);
    memory_ = std::move(memory);
}

FakeCorrector::FakeCorrector(CallLog& log, std::function<std::string(const std::string&)> answer) : log_(log) {
    if (answer)
        answer_ = [answer = std::move(answer)](const std::string& text, auto) { return Correction{answer(text)}; };
}

Correction FakeCorrector::correct(const std::string& text, const std::atomic<bool>* cancel, const Preparation*) {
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
