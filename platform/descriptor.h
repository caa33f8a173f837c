#pragma once
#include <string_view>

// Writes every byte to the descriptor, whatever its mode: interrupted writes are resumed, and a
// descriptor that someone sharing it made non-blocking is waited on instead of spun on. False
// (errno set) when the descriptor refuses; the rest is then not written.
bool write_all(int fd, std::string_view bytes);
