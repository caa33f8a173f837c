#include "platform/clock.h"

#include <thread>

Clock::time_point SteadyClock::now() { return std::chrono::steady_clock::now(); }

void SteadyClock::sleep_until(time_point when) { std::this_thread::sleep_until(when); }
