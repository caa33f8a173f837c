#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "src/console.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

TEST(Console, PrintableEscapesWhatDrivesATerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // C0 controls but line feed and tab, and DEL.
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
        {"a\0b"s, "a\\x00b"},
        {"line\r\n", "line\\x0d\n"},
        {"\x08\x0b\x0c\x1f\x7f", "\\x08\\x0b\\x0c\\x1f\\x7f"},
        // C1 controls, as UTF-8.
        {"\u0080 \u0085 \u009b31m \u009f", "\\u0080 \\u0085 \\u009b31m \\u009f"},
        // Bidirectional overrides and isolates: each end of both ranges.
        {"\u202a\u202e\u2066\u2069", "\\u202a\\u202e\\u2066\\u2069"},
        {"pay \u202e0001$", "pay \\u202e0001$"},
        // Not UTF-8: a stray C1 byte, a lone lead, overlong, surrogate, past U+10FFFF, cut short.
        {"\x9b"
         "31m",
         "\\x9b31m"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"end\xe2\x82", "end\\xe2\\x82"},
        // Ordinary text in many scripts, emoji and the neighbours of every escaped range.
        {"Grüße, naïve café\n\tindented", "Grüße, naïve café\n\tindented"},
        {"你好，世界。こんにちは 안녕하세요", "你好，世界。こんにちは 안녕하세요"},
        {"مرحبا بالعالم שלום עולם \u200f\u200e", "مرحبا بالعالم שלום עולם \u200f\u200e"},
        {"😀 👍🏽 👨‍👩‍👧 🇫🇷 \U0010fffd",
         "😀 👍🏽 👨‍👩‍👧 🇫🇷 \U0010fffd"},
        {" ~\u00a0\u00ff\u2029\u2065\u206a\u2029", " ~\u00a0\u00ff\u2029\u2065\u206a\u2029"},
        {"C:\\x1b is just text", "C:\\x1b is just text"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.in), c.out) << c.in;
        EXPECT_EQ(printable(c.out), c.out) << "escaping twice changed " << c.out;
    }
}

// Everything a stream received while it pointed at a pipe.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(pipe_[1], STDOUT_FILENO);
    }
    ~CapturedStdout() { restore(); }

    // Starts reading what was written, to let a blocked writer go on.
    void start_draining() {
        reader_ = std::thread([this] {
            char chunk[65536];
            for (ssize_t n; (n = ::read(pipe_[0], chunk, sizeof chunk)) != 0;) {
                if (n > 0) text_.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }

    // Puts stdout back and returns everything written to the pipe.
    std::string finish() {
        restore();
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        ::close(pipe_[1]);
        if (!reader_.joinable()) start_draining();
        reader_.join();
        ::close(pipe_[0]);
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(Console, ABlockedOutputNeverHoldsUpTheCallerAndReportsWhatItDropped) {
    ASSERT_TRUE(console_flush(10s));
    constexpr int total = 4000;  // 4 MB: far more than a pipe and the pending budget hold
    const std::string padding(1000, '.');

    CapturedStdout captured;
    std::promise<void> printed;
    std::future<void> done = printed.get_future();
    std::thread producer([&] {
        for (int i = 0; i < total; ++i) print_line(std::to_string(i) + padding);
        printed.set_value();
    });
    // Nobody reads the pipe yet. Generous bound: the point is that the calls return at all.
    const bool returned = done.wait_for(60s) == std::future_status::ready;
    captured.start_draining();
    producer.join();
    EXPECT_TRUE(returned) << "print_line blocked on a full pipe";
    EXPECT_TRUE(console_flush(60s));
    const std::string output = captured.finish();

    const std::regex notice("⚠️ (\\d+) console lines? (was|were) dropped while the output was blocked\\.");
    std::istringstream lines(output);
    std::string line;
    int next = 0;
    long shown = 0;
    long dropped = 0;
    bool notice_last = false;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, notice)) {
            dropped += std::stol(match[1]);
            notice_last = true;
            continue;
        }
        const std::size_t digits = line.find('.');
        ASSERT_NE(digits, std::string::npos) << line.substr(0, 80);
        const int number = std::stoi(line.substr(0, digits));
        ASSERT_GE(number, next) << "lines out of order";
        ASSERT_EQ(line, std::to_string(number) + padding) << "line not whole";
        next = number + 1;
        ++shown;
        notice_last = false;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(shown, 0);
    EXPECT_EQ(shown + dropped, total);
    EXPECT_TRUE(notice_last) << "the drop count must follow the lines that were kept";
}

TEST(Console, LinesOfConcurrentJobsArriveWholeAndInOrder) {
    ASSERT_TRUE(console_flush(10s));
    CapturedStdout captured;
    captured.start_draining();
    std::thread jobs[4];
    for (int t = 0; t < 4; ++t) {
        jobs[t] = std::thread([t] {
            for (int i = 0; i < 200; ++i)
                print_line("job " + std::to_string(t) + " line " + std::to_string(i) + "\nsecond part");
        });
    }
    for (auto& job : jobs) job.join();
    ASSERT_TRUE(console_flush(30s));
    std::istringstream lines(captured.finish());
    int next[4] = {0, 0, 0, 0};
    std::string first;
    std::string second;
    while (std::getline(lines, first)) {
        ASSERT_TRUE(std::getline(lines, second));
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(first.c_str(), "job %d line %d", &t, &i), 2) << first;
        ASSERT_EQ(second, "second part");
        ASSERT_EQ(i, next[t]++);
    }
    for (int count : next) EXPECT_EQ(count, 200);
}

}  // namespace
