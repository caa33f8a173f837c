// The hop from worker threads to the UI thread: results and exceptions come back, one sender's
// work runs in order, and once the application is quitting nobody waits for it.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_thread.h"
#include "support/qt_app.h"

namespace {

using namespace std::chrono_literals;

// Spins the UI loop until the worker is done.
template <class T>
bool serve_until_ready(std::future<T>& future) {
    return spin_until([&] { return future.wait_for(0ms) == std::future_status::ready; }, 5s);
}

TEST(UiThread, BlockingCallRunsThereAndBringsBackResultOrException) {
    application();
    auto result = std::async(std::launch::async, [] {
        return ui_thread::call_blocking([] { return ui_thread::is_ui_thread() ? 42 : -1; });
    });
    ASSERT_TRUE(serve_until_ready(result));
    EXPECT_EQ(result.get(), std::optional<int>(42));

    auto failure = std::async(std::launch::async, [] {
        try {
            ui_thread::run_blocking([] { throw std::runtime_error("widget gone"); });
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    });
    ASSERT_TRUE(serve_until_ready(failure));
    EXPECT_EQ(failure.get(), "widget gone");

    // On the UI thread itself the work runs at once, without the loop.
    EXPECT_EQ(ui_thread::call_blocking([] { return 7; }), std::optional<int>(7));
}

TEST(UiThread, OneSendersWorkRunsInOrder) {
    application();
    std::vector<int> seen;
    // Joined before the loop runs the work: Qt's event queue is locked with primitives the
    // thread sanitizer cannot see, and the join gives it the ordering it needs to know.
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) ui_thread::post([&seen, i] { seen.push_back(i); });
    });
    sender.join();
    ASSERT_TRUE(spin_until([&] { return seen.size() == 200; }, 5s));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(UiThread, QuittingReleasesWaitersAndRefusesNewWork) {
    application();
    // A worker waits for a UI loop that is busy elsewhere and then quits.
    std::atomic<bool> ran{false};
    auto waiting = std::async(std::launch::async, [&] { return ui_thread::run_blocking([&] { ran = true; }); });
    std::this_thread::sleep_for(100ms);  // the call is queued and waiting
    ui_thread::shut_down();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "a waiter outlived the quit";
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(ran);

    auto later = std::async(std::launch::async,
                            [] { return std::make_pair(ui_thread::run_blocking([] {}), ui_thread::post([] {})); });
    ASSERT_EQ(later.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(later.get(), std::make_pair(false, false));

    // Dropped work never runs, even when the loop turns again.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    delete qApp;  // the next test gets a fresh, open application
}

}  // namespace
