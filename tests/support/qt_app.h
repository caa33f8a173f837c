#pragma once
#include <QApplication>

// The one QApplication of a GUI test binary, made on first use.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    if (qApp == nullptr) new QApplication(argc, argv);
    return *qobject_cast<QApplication*>(qApp);
}
