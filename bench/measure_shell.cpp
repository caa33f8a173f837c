// Whole-program figures for the shell on a private Xvfb display, with the real binary in the
// environment a desktop launcher gives it: time from exec to the window being mapped, resident
// memory 3 s after the start, and CPU used while idle with the running indicator ticking
// (from the scheduler's own nanosecond count). Each figure is the median of several runs.
// Usage: measure_shell [runs, default 3] [idle seconds, default 10]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Nanoseconds the process's threads have spent on a CPU (all threads: the first field of
// each task's schedstat, summed).
long long cpu_ns(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long on_cpu = 0;
        if (schedstat >> on_cpu) total += on_cpu;
    }
    return total;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    XSession session;

    std::vector<double> mapped_ms, rss_mib, idle_percent;
    for (int run = 0; run < runs; ++run) {
        ChildProcess& mendora = session.start_mendora(XSession::minimal_environment());
        const unsigned long window = session.wait_for_window("Verbalune");
        const auto mapped = std::chrono::steady_clock::now();
        if (window == 0) {
            std::fprintf(stderr, "the window never appeared: %s\n", mendora.err().c_str());
            return 1;
        }
        mapped_ms.push_back(std::chrono::duration<double, std::milli>(mapped - mendora.started()).count());

        std::this_thread::sleep_until(mendora.started() + std::chrono::seconds(3));
        rss_mib.push_back(static_cast<double>(resident_kib(mendora.pid())) / 1024.0);

        const long long before = cpu_ns(mendora.pid());
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const long long after = cpu_ns(mendora.pid());
        const double elapsed_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - from).count();
        idle_percent.push_back(100.0 * static_cast<double>(after - before) / elapsed_ns);

        std::printf("run %d: mapped %.1f ms, VmRSS %.1f MiB, idle CPU %.3f%%\n", run + 1, mapped_ms.back(),
                    rss_mib.back(), idle_percent.back());
        session.close_window(window);
        if (!mendora.wait_for_exit(std::chrono::seconds(10))) {
            std::fprintf(stderr, "mendora did not exit after its window was closed\n");
            return 1;
        }
    }
    std::printf("medians of %d runs: exec to window mapped %.1f ms, VmRSS 3 s after start %.1f MiB, "
                "idle CPU over %d s %.3f%% of one core\n",
                runs, median(mapped_ms), median(rss_mib), idle_seconds, median(idle_percent));
    return 0;
}
