#include "src/console.h"
#include "platform/descriptor.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Enough for every line of a busy session; a terminal stopped for longer than that loses lines
// rather than memory or the jobs' progress.
constexpr std::size_t max_pending_bytes = 1 << 20;

constexpr std::chrono::milliseconds flush_limit_at_exit{1000};

// How long a caller waits for its own line to be written. In the normal case the line is out
// when print_line returns (a log stays current and in step with anything else the process
// writes to the same stream); a stalled output costs one caller this much, once, after which
// nobody waits until the output has drained.
constexpr std::chrono::milliseconds write_through_limit{500};

enum Stream { out_stream = 0, error_stream = 1 };
constexpr int stream_fd[] = {STDOUT_FILENO, STDERR_FILENO};

struct Entry {
    Stream stream;
    std::string bytes;
    std::uint64_t number;
};

struct Console {
    std::mutex mutex;
    std::condition_variable work;      // the writer waits for lines
    std::condition_variable progress;  // callers and flushers wait for lines to be written
    std::deque<Entry> queue;
    std::uint64_t last_queued = 0;
    std::uint64_t last_written = 0;
    bool stalled = false;           // a caller's wait ran out; cleared once the queue is empty
    std::size_t pending_bytes = 0;  // queued plus the line being written
    bool writing = false;
    bool writer_started = false;
    std::uint64_t dropped[2] = {0, 0};
};

// Never destroyed: the writer thread is detached and may still use it while the process exits.
Console& console() {
    static Console* instance = new Console;
    return *instance;
}

// Writes as much of the line as the output takes without waiting; returns how much that was.
// Most lines go out this way, on the caller's thread: handing each to the writer thread and
// waiting for it costs two thread switches, which a copy job pays on every line.
std::size_t write_without_waiting(int fd, std::string_view bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    for (;;) {
        const ssize_t n = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP && errno != EINVAL) return 0;  // full (EAGAIN), or broken
        break;
    }
    // Files, terminals and older kernels' pipes cannot be asked that way. When the output is
    // ready, a line that fits a pipe's atomic write does not wait; a file is always ready.
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0 || bytes.size() > PIPE_BUF) return 0;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string dropped_notice(std::uint64_t count) {
    return "⚠️ " + std::to_string(count) + (count == 1 ? " console line was" : " console lines were") +
           " dropped while the output was blocked.\n";
}

std::uint64_t push_locked(Console& c, Stream stream, std::string bytes) {
    c.pending_bytes += bytes.size();
    c.queue.push_back(Entry{stream, std::move(bytes), ++c.last_queued});
    c.work.notify_one();
    return c.last_queued;
}

// Called once the output has moved again: the count goes where the lost lines would have been.
void report_drops_locked(Console& c) {
    for (Stream stream : {out_stream, error_stream}) {
        if (c.dropped[stream] == 0) continue;
        push_locked(c, stream, dropped_notice(c.dropped[stream]));
        c.dropped[stream] = 0;
    }
}

[[noreturn]] void run_writer(Console& c) {
    std::unique_lock lock(c.mutex);
    for (;;) {
        c.work.wait(lock, [&] { return !c.queue.empty(); });
        Entry entry = std::move(c.queue.front());
        c.queue.pop_front();
        c.writing = true;
        lock.unlock();
        write_all(stream_fd[entry.stream], entry.bytes);
        lock.lock();
        c.writing = false;
        c.pending_bytes -= entry.bytes.size();
        c.last_written = entry.number;
        report_drops_locked(c);
        if (c.queue.empty()) c.stalled = false;
        c.progress.notify_all();
    }
}

bool start_writer_locked(Console& c) {
    if (c.writer_started) return true;
    try {
        std::thread([&c] { run_writer(c); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    c.writer_started = true;
    // Lines printed just before a normal exit (a start-up failure, say) still get out.
    std::atexit([] { console_flush(flush_limit_at_exit); });
    return true;
}

void enqueue(Stream stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');

    Console& c = console();
    std::unique_lock lock(c.mutex);
    // One line longer than the whole budget still goes out when nothing else waits.
    if (!c.queue.empty() && c.pending_bytes + line.size() > max_pending_bytes) {
        ++c.dropped[stream];
        return;
    }
    report_drops_locked(c);
    // Nothing ahead of it: the line may go straight out, in order.
    if (c.queue.empty() && !c.writing && !c.stalled) {
        const std::size_t written = write_without_waiting(stream_fd[stream], line);
        if (written == line.size()) return;
        line.erase(0, written);
    }
    if (!start_writer_locked(c)) {
        // No thread to be had: write in place, as the only way left to say anything.
        write_all(stream_fd[stream], line);
        return;
    }
    const std::uint64_t number = push_locked(c, stream, std::move(line));
    if (c.stalled) return;
    if (!c.progress.wait_for(lock, write_through_limit, [&] { return c.last_written >= number; })) c.stalled = true;
}

void append_escape(std::string& out, const char* prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of text (0 if there is none) and its
// code point. Overlong forms, surrogates and values past U+10FFFF are not well-formed.
std::size_t decode(std::string_view text, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i))) return 0;
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    return length;
}

bool drives_the_terminal(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void print_line(std::string_view text) { enqueue(out_stream, text); }

void print_error(std::string_view text) { enqueue(error_stream, text); }

bool console_flush(std::chrono::milliseconds limit) {
    Console& c = console();
    std::unique_lock lock(c.mutex);
    return c.progress.wait_for(lock, limit, [&] { return c.queue.empty() && !c.writing; });
}

std::string printable(std::string_view untrusted) {
    std::string out;
    out.reserve(untrusted.size());
    while (!untrusted.empty()) {
        const auto c = static_cast<unsigned char>(untrusted.front());
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
                append_escape(out, "\\x", c, 2);
            else
                out += static_cast<char>(c);
            untrusted.remove_prefix(1);
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = decode(untrusted, code_point);
        if (length == 0) {
            // A stray byte could combine into a C1 control in a terminal that reads Latin-1.
            append_escape(out, "\\x", c, 2);
            untrusted.remove_prefix(1);
        } else {
            if (drives_the_terminal(code_point))
                append_escape(out, "\\u", static_cast<unsigned>(code_point), 4);
            else
                out.append(untrusted.substr(0, length));
            untrusted.remove_prefix(length);
        }
    }
    return out;
}
