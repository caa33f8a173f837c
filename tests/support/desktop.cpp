#include "support/desktop.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/stub_server.h"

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

int ollama_port() {
    static const int port = unused_port();
    return port;
}

std::string settings_with_own_ollama_port() {
    std::string text = default_file_text;
    text.insert(text.rfind('\n'), ",\n    \"ollama_url\": \"http://127.0.0.1:" + std::to_string(ollama_port()) + "\"");
    return text;
}

void point_ollama_at_own_port(const std::filesystem::path& home) {
    std::ofstream(home / ".mendora_config.json", std::ios::binary | std::ios::trunc) << settings_with_own_ollama_port();
}

Desktop::Desktop(Ollama ollama) : Desktop([](Desktop&) {}, ollama) {}

Desktop::Desktop(const std::function<void(Desktop&)>& before_start, Ollama ollama, const EnvChanges& env) {
    if (ollama == Ollama::own_port) point_ollama_at_own_port(session.home());
    before_start(*this);
    started = session.start_mendora(env).wait_for_out(banner);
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

void Desktop::select_and_copy(const std::string& text) {
    session.select_text(text);
    session.send_keys({"ctrl+c"});
}

std::string Desktop::select_and_copy_until(const std::string& text, const std::string& last,
                                           std::chrono::milliseconds limit) {
    session.select_text(text);
    return press_copy_until(last, limit);
}

std::string Desktop::press_copy_until(const std::string& last, std::chrono::milliseconds limit) {
    ChildProcess& mendora = session.mendora();
    const std::size_t mark = mendora.out_size();
    session.send_keys({"ctrl+c"});
    mendora.wait_for_out(last, mark, limit);
    return mendora.out_since(mark);
}
