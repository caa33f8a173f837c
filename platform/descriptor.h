#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

// Writes every byte to the descriptor, whatever its mode: interrupted writes are resumed, and a
// descriptor that someone sharing it made non-blocking is waited on instead of spun on. False
// (errno set) when the descriptor refuses; the rest is then not written.
bool write_all(int fd, std::string_view bytes);

// Where replacing a file stopped: "create" (no temporary file could be made) or "write", with
// the errno.
struct FileReplaceFailure {
    const char* step;
    int error;
};

// Replaces `target` whole with `bytes`: written to a new temporary file beside it (named
// `temporary_prefix` and six random characters) with the given mode, synced, renamed over the
// target, and the rename made durable. A reader sees the old file or the new one, never half of
// one; on failure the temporary file is gone and the target untouched.
std::optional<FileReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                               std::string_view temporary_prefix);
