#pragma once
#include <chrono>
#include <functional>

#include <QApplication>
#include <QThread>

#include "support/poll.h"

// The one QApplication of a GUI test binary, made on first use.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    if (qApp == nullptr) new QApplication(argc, argv);
    return *qobject_cast<QApplication*>(qApp);
}

// wait_until for widgets: runs this thread's event loop between checks, so queued calls,
// timers and paints happen while the test waits.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    return poll_until(done, limit, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    });
}
