#pragma once
#include <string_view>

// Console output shared by every thread. Each call writes one whole line (the text,
// its own embedded line breaks kept, then a line end) under one lock and flushes it,
// so lines from concurrent jobs never interleave and a log piped to a file is current.
void print_line(std::string_view text);

// The same for failure reports, on standard error.
void print_error(std::string_view text);
