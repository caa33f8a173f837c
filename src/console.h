#pragma once
#include <chrono>
#include <string>
#include <string_view>

// Console output shared by every thread. Each call writes one whole line (the text, its own
// embedded line breaks kept, then a line end) at once when the output takes it without waiting;
// otherwise it hands the line to a single writer thread and returns once the line is written,
// or after at most half a second when the output does not move: a terminal
// stopped with Ctrl+S or a pipe nobody reads never holds up the caller for longer, and while it
// stays stopped callers do not wait at all. Lines of each stream keep their order (and their
// order relative to the other stream) and are written whole, so lines from concurrent jobs never
// interleave and a log piped to a file is current.
// While the output stays blocked and about 1 MiB is pending, further lines are dropped; once it
// moves again, one line on the same stream says how many were lost.
// The text is written as given: wrap anything that came from outside in printable() first.
void print_line(std::string_view text);

// The same for failure reports, on standard error.
void print_error(std::string_view text);

// Waits until every pending line is written, or until the limit passes. Call it before _exit:
// the writer thread is never joined, so lines still pending then are lost. Returns whether
// everything was written. (A normal exit() flushes by itself, for up to a second.)
bool console_flush(std::chrono::milliseconds limit);

// Text from outside (copied texts, answers, provider messages) made safe to show on a terminal:
// C0 controls other than line feed and tab, DEL, and bytes that are not valid UTF-8 become
// "\xNN"; C1 controls (U+0080 to U+009F) and the bidirectional overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) become "\uNNNN"; hex digits are lower-case. Everything else,
// including any ordinary text in any script, is returned byte for byte. Applying it twice
// changes nothing more.
std::string printable(std::string_view untrusted);
