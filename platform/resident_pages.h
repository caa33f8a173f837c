#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

// Pages of shared libraries that a copy job brought in and that the program may not touch again
// for hours. Clean pages of read-only file mappings (code and constant data the library never
// wrote) are handed back: the kernel keeps them in its page cache, so the next use maps them
// again at the cost of a minor fault each, while a system monitor stops counting them against
// Mendora all day. Mappings holding a page the process changed (relocated data, copy-on-write)
// are never touched, since dropping those pages would lose the change.
namespace resident_pages {

// Releases the clean read-only pages of every mapped library whose file name begins with one of
// `library_prefixes` ("libcrypto.so" matches /usr/lib/.../libcrypto.so.3). Returns how many
// bytes were mapped in the released ranges; 0 when /proc/self/smaps cannot be read.
std::size_t release_clean_library_pages(const std::vector<std::string_view>& library_prefixes);

}  // namespace resident_pages
