#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <QApplication>
#include <QThread>

#include "support/poll.h"

// The offscreen platform's own screen is 800 by 600, smaller than the desktops the status window
// is placed for; give it a 1920 by 1080 one, like the Xvfb sessions.
// Returns the configuration file, to be removed once the application has read it.
inline std::filesystem::path give_offscreen_a_desktop_screen() {
    const auto file =
        std::filesystem::temp_directory_path() / ("mendora-gui-screen-" + std::to_string(getpid()) + ".json");
    const std::string configured = "offscreen:configfile=" + file.string();
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A test may delete the application; the next one is made with the same screen.
    if (platform == nullptr || (std::string(platform) != "offscreen" && platform != configured)) return {};
    std::ofstream(file) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", configured.c_str(), 1);
    return file;
}

// The one QApplication of a GUI test binary, made on first use.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    if (qApp == nullptr) {
        const std::filesystem::path screens = give_offscreen_a_desktop_screen();
        new QApplication(argc, argv);
        if (!screens.empty()) std::filesystem::remove(screens);
    }
    return *qobject_cast<QApplication*>(qApp);
}

// wait_until for widgets: runs this thread's event loop between checks, so queued calls,
// timers and paints happen while the test waits.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    return poll_until(done, limit, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    });
}
