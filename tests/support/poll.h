#pragma once
#include <chrono>
#include <functional>
#include <thread>

// Checks `done` until it holds or `limit` has passed, calling `between` after each check that
// failed. True when `done` held. Every test that waits for something another process or
// thread does polls through here, so a limit is always a limit and never a fixed sleep.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       const std::function<void()>& between) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        between();
    }
}

// Polls with a plain sleep of `step` between checks. For a Qt object, use spin_until from
// support/qt_app.h: it runs the event loop in between, without which nothing would change.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    return poll_until(done, limit, [step] { std::this_thread::sleep_for(step); });
}
