#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// How bytes another application served as text become the text Mendora works with, the same
// for every clipboard backend.
namespace clipboard {

// A trailing C string terminator dropped (some owners send it). Bytes that are not UTF-8 stay
// as they are: replacing them would lose the original, and the copy job refuses such a text whole.
void served_as_text(std::string& bytes);

// Why a text over the cap is refused, e.g. "the clipboard text is larger than 16 MiB".
std::string too_large_message(std::size_t max_bytes);

// Latin-1 bytes (the X11 STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);

}  // namespace clipboard
