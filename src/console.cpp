#include "src/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex console_mutex;

void write_whole_line(std::FILE* stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(console_mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_line(std::string_view text) { write_whole_line(stdout, text); }

void print_error(std::string_view text) { write_whole_line(stderr, text); }
