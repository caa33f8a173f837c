// Whole-program figures for the shell on a private Xvfb display: time from exec to the window
// being mapped, resident memory after start-up, and CPU used while idle with the running
// indicator ticking. Usage: measure_shell [idle seconds, default 30]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/x_session.h"

namespace {

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// User plus system time of the process, in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    XSession session;

    std::vector<double> mapped_ms;
    for (int run = 0; run < 5; ++run) {
        ChildProcess& mendora = session.start_mendora();
        const unsigned long window = session.wait_for_window("Verbalune");
        const auto mapped = std::chrono::steady_clock::now();
        if (window == 0) {
            std::fprintf(stderr, "the window never appeared: %s\n", mendora.err().c_str());
            return 1;
        }
        mapped_ms.push_back(std::chrono::duration<double, std::milli>(mapped - mendora.started()).count());
        if (run < 4) {
            session.close_window(window);
            mendora.wait_for_exit(10s);
        }
    }
    std::sort(mapped_ms.begin(), mapped_ms.end());

    ChildProcess& mendora = session.mendora();
    mendora.wait_for_out("enable/disable)");
    std::this_thread::sleep_for(2s);
    const long rss = resident_kib(mendora.pid());

    const long long before = cpu_ticks(mendora.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long long after = cpu_ticks(mendora.pid());
    const double cpu_percent =
        100.0 * static_cast<double>(after - before) / (static_cast<double>(sysconf(_SC_CLK_TCK)) * idle_seconds);

    std::printf("exec to window mapped: median %.1f ms (min %.1f, max %.1f, 5 runs)\n", mapped_ms[2],
                mapped_ms.front(), mapped_ms.back());
    std::printf("resident memory after start-up: %.1f MB\n", static_cast<double>(rss) / 1024.0);
    std::printf("idle CPU over %d s: %.3f%% of one core (%lld ticks)\n", idle_seconds, cpu_percent,
                after - before);
    return 0;
}
