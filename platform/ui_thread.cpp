#include "platform/ui_thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace ui_thread {
namespace {

// One lock guards the quitting state and every blocking call's progress. Posting happens under
// it too, so shut_down() cannot slip between the check and the post.
std::mutex lock;
std::condition_variable progress;
QCoreApplication* watched_app = nullptr;
bool closed = false;

// Called with the lock held. A new application object starts open and closes itself on quit.
bool open_for(QCoreApplication* app) {
    if (app == nullptr || QCoreApplication::closingDown()) return false;
    if (app != watched_app) {
        watched_app = app;
        closed = false;
        QObject::connect(
            app, &QCoreApplication::aboutToQuit, app, [] { shut_down(); }, Qt::DirectConnection);
    }
    return !closed;
}

struct Call {
    enum class Stage { pending, running, done, abandoned } stage = Stage::pending;
    bool dropped = false;
    std::exception_ptr error;
};

// Lives inside the queued work. If Qt discards the work unrun (its context died, or the
// application went away), the ticket's end wakes the caller instead of leaving it waiting.
struct Ticket {
    std::shared_ptr<Call> call;
    ~Ticket() {
        std::lock_guard guard(lock);
        if (call->stage == Call::Stage::pending) call->dropped = true;
        progress.notify_all();
    }
};

}  // namespace

bool is_ui_thread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool post(std::function<void()> work, QObject* context) {
    std::lock_guard guard(lock);
    auto* app = QCoreApplication::instance();
    if (!open_for(app)) return false;
    // Passing through the lock on the UI side as well orders everything the sender did before
    // posting before the work, in terms the thread sanitizer can see: Qt's own queue lock
    // is invisible to it.
    return QMetaObject::invokeMethod(
        context != nullptr ? context : app,
        [work = std::move(work)] {
            { std::lock_guard ordered(lock); }
            work();
        },
        Qt::QueuedConnection);
}

bool run_blocking(const std::function<void()>& work) {
    if (is_ui_thread()) {
        work();
        return true;
    }
    auto call = std::make_shared<Call>();
    // Built in place: a temporary Ticket would mark the call dropped when it dies.
    auto ticket = std::make_shared<Ticket>();
    ticket->call = call;
    const bool queued = post([ticket, &work] {
        auto& c = *ticket->call;
        {
            std::lock_guard guard(lock);
            if (c.stage != Call::Stage::pending) return;
            c.stage = Call::Stage::running;
        }
        try {
            work();
        } catch (...) {
            c.error = std::current_exception();
        }
        std::lock_guard guard(lock);
        c.stage = Call::Stage::done;
        progress.notify_all();
    });
    if (!queued) return false;
    ticket.reset();

    std::unique_lock guard(lock);
    // Work already running is always waited for: `work` lives on this caller's stack.
    progress.wait(guard, [&] {
        return call->stage == Call::Stage::done || call->dropped || (closed && call->stage == Call::Stage::pending);
    });
    if (call->stage != Call::Stage::done) {
        call->stage = Call::Stage::abandoned;
        return false;
    }
    // Taken out under the lock, so the exception object ends its life on this thread and not
    // wherever the UI thread happens to drop the last reference to the call.
    if (std::exception_ptr error = std::exchange(call->error, nullptr)) {
        guard.unlock();
        std::rethrow_exception(error);
    }
    return true;
}

void shut_down() {
    std::lock_guard guard(lock);
    auto* app = QCoreApplication::instance();
    if (app != watched_app) {
        // Never posted to: remember the application so a later post does not reopen it.
        watched_app = app;
    }
    closed = true;
    progress.notify_all();
}

}  // namespace ui_thread
