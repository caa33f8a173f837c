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
    ChildProcess& mendora = session.start_mendora();
    if (!mendora.wait_for_out("Mendora Corrector is running")) {
        std::fprintf(stderr, "mendora did not start: %s\n", mendora.err().c_str());
        return 1;
    }
    const auto clip = session.home() / "clip.txt";
    std::vector<double> latencies_ms;
    for (int i = 0; i < copies; ++i) {
        // A different text each time, so every copy is a real change.
        std::ofstream(clip, std::ios::trunc) << "Ths sentense has sum erors number " << i << ".";
        session.run({"sh", "-c", "xclip -selection clipboard -i '" + clip.string() + "' >/dev/null 2>&1"});
        const std::size_t mark = mendora.out_size();
        const auto start = std::chrono::steady_clock::now();
        session.send_keys({"ctrl+c"});
        // The line is printed right after the clipboard has been replaced.
        if (!mendora.wait_for_out("✅ Clipboard updated", mark, std::chrono::seconds(10))) {
            std::fprintf(stderr, "copy %d did not complete\n%s\n", i, mendora.out_since(mark).c_str());
            return 1;
        }
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
    std::printf("copies: %d\nCtrl+C to corrected clipboard: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n",
                copies, at(0.5), at(0.9), latencies_ms.front(), latencies_ms.back());
    return 0;
}
