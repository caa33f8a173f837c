// Latency from the Ctrl+C key event to the corrected text being on the clipboard, with an
// instant stub Ollama, over a number of copies (default 20). The 200 ms settling wait is part
// of the program's behaviour; everything above it is Mendora's own work.
// Usage: measure_copy_latency [copies]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stub_server.h"
#include "support/x_session.h"

int main(int argc, char** argv) {
    const int copies = argc > 1 ? std::atoi(argv[1]) : 20;
    StubServer ollama(StubServer::Scheme::http, 11434, StubServer::Connections::keep_alive);
    ollama.handle([](const RecordedRequest&) {
        return StubReply{200, ollama_generate_reply("This sentence has some errors.")};
    });
    XSession session;
    session.send_keys({"shift"});  // gives the focus window the keyboard, as a user's application has it
    ChildProcess& mendora = session.start_mendora();
    if (!mendora.wait_for_out("Mendora Corrector is running")) {
        std::fprintf(stderr, "mendora did not start: %s\n", mendora.err().c_str());
        return 1;
    }
    const auto clip = session.home() / "clip.txt";
    // Ctrl goes down first; the timed xdotool run sends only the C press, somewhere between its
    // start and its return, so the latency is bracketed by the two.
    std::vector<double> latencies_ms, after_keys_ms;
    for (int i = 0; i < copies; ++i) {
        // A different text each time, so every copy is a real change.
        std::ofstream(clip, std::ios::trunc) << "Ths sentense has sum erors number " << i << ".";
        session.run({"sh", "-c", "xclip -selection clipboard -i '" + clip.string() + "' >/dev/null 2>&1"});
        const std::size_t mark = mendora.out_size();
        session.run({"xdotool", "keydown", "ctrl"});
        const auto start = std::chrono::steady_clock::now();
        session.run({"xdotool", "keydown", "c"});
        const auto keys_sent = std::chrono::steady_clock::now();
        session.run({"xdotool", "keyup", "c", "keyup", "ctrl"});
        // The line is printed right after the clipboard has been replaced.
        if (!mendora.wait_for_out("✅ Clipboard updated", mark, std::chrono::seconds(10))) {
            std::fprintf(stderr, "copy %d did not complete\n%s\n", i, mendora.out_since(mark).c_str());
            return 1;
        }
        const auto done = std::chrono::steady_clock::now();
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(done - start).count());
        after_keys_ms.push_back(std::chrono::duration<double, std::milli>(done - keys_sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto report = [&](const char* what, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
        std::printf("%s: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n", what, at(0.5), at(0.9),
                    values.front(), values.back());
    };
    std::printf("copies: %d\n", copies);
    report("from before the C press (xdotool start)", latencies_ms);
    report("from after the C press (xdotool return)", after_keys_ms);
    return 0;
}
