#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QObject;

// Hands work to the UI thread (the thread of the QApplication). Work posted from one thread
// runs in the order it was posted. Once the application is quitting, nothing more reaches the
// UI: posts are dropped and blocking calls fail at once, so a detached thread never touches
// a QApplication that is being torn down and never waits for a loop that will not run again.
namespace ui_thread {

// Queues the work; returns at once. With a context object, the work is dropped if the context
// is destroyed before the UI thread gets to it. Returns false when the work was not queued.
bool post(std::function<void()> work, QObject* context = nullptr);

// Runs the work on the UI thread and waits for it. Called on the UI thread itself, it runs the
// work directly. Returns false if the work could not run: no application, or quitting.
// An exception thrown by the work is rethrown in the caller.
bool run_blocking(const std::function<void()>& work);

// The same, for work that gives a result; an empty optional when the work could not run.
template <class Work>
auto call_blocking(Work&& work) -> std::optional<std::invoke_result_t<Work&>> {
    std::optional<std::invoke_result_t<Work&>> result;
    if (!run_blocking([&] { result.emplace(work()); })) return std::nullopt;
    return result;
}

// True on the UI thread.
bool is_ui_thread();

// Ends all dispatch: later posts are dropped and every waiting or later blocking call fails.
// Happens by itself when the application is about to quit; start-up calls it too before
// destroying the application object.
void shut_down();

}  // namespace ui_thread
