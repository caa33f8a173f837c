#include "support/desktop.h"

#include <algorithm>
#include <fstream>
#include <sstream>

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto at = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first;
    const auto offset = static_cast<std::size_t>(at - actual.begin());
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected; the first difference is at byte " << offset;
}

Desktop::Desktop() : mendora_(session.start_mendora()) {
    started = mendora_.wait_for_out(banner);
}

void Desktop::copy_elsewhere(const std::string& text) {
    const auto file = session.home() / "clip.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // xclip's serving child must not hold the pipes that run() reads to the end.
    session.run({"sh", "-c", "xclip -selection clipboard -i '" + file.string() + "' >/dev/null 2>&1"});
}

std::string Desktop::clipboard() {
    return session.run({"xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-o"}).out;
}

std::string Desktop::press_copy_until(const std::string& last, std::chrono::milliseconds limit) {
    const std::size_t mark = mendora_.out_size();
    session.send_keys({"ctrl+c"});
    mendora_.wait_for_out(last, mark, limit);
    return mendora_.out_since(mark);
}
