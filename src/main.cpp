#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <QApplication>
#include <QWidget>
#include <xcb/xcb.h>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/key_source.h"
#include "platform/ui_thread.h"
#include "src/clipboard_processor.h"
#include "src/config.h"
#include "src/corrector.h"
#include "src/console.h"
#include "src/hotkeys.h"
#include "src/popup_window.h"

namespace {

// Qt aborts when it cannot reach the display; check first so the user gets one plain line.
bool display_reachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

std::string no_display_message() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return "Mendora needs an X11 display, but DISPLAY is not set.";
    return std::string("Mendora needs an X11 display, but cannot open DISPLAY \"") + display + "\".";
}

}  // namespace

int main(int, char** argv) {
    // The memory holds API keys and copied texts: no core file, no ptrace by other processes.
    prctl(PR_SET_DUMPABLE, 0);
    resolve_config_file();
    remove_stale_temporary_files();
    // Started from a terminal that is later closed, a console line must not kill the program.
    std::signal(SIGPIPE, SIG_IGN);
    // libcurl's global set-up is not thread-safe; do it before any job thread exists.
    http_client_init();
    if (!display_reachable()) {
        print_error(no_display_message());
        return 1;
    }

    // The desktop-wide listener speaks X11 only, so the window must live on the same X server
    // even when the session also offers Wayland.
    static int qt_argc = 3;
    static char platform_option[] = "-platform";
    static char platform_name[] = "xcb";
    static char* qt_argv[] = {argv[0], platform_option, platform_name, nullptr};
    auto* app = new QApplication(qt_argc, qt_argv);

    auto* root = new QWidget;
    // Never deleted, like everything the listener thread and the copy jobs use: they are
    // detached and may still be running when the process ends.
    auto* popup = new ClipboardProgressPopup(root);
    popup->install_settings_gear();
    root->show();

    auto* clipboard = new SystemClipboard;
    if (!clipboard->watches_ownership())
        print_error("The X server offers no XFixes extension: every Ctrl+C is taken as a copy.");
    // The text already on the clipboard is the first one read, so a Ctrl+C that copies
    // nothing right after start-up does not send it. A silent owner must not hold up start-up.
    std::thread([clipboard] {
        try {
            clipboard->read_text();
        } catch (const std::exception&) {
        }
    }).detach();
    auto* services = new CopyServices{*clipboard, *new ProviderCorrector, *new SteadyClock};
    set_copy_job([services](StatusWindow& status, const CopyPress& press) {
        process_clipboard(status, *services, press);
    });
    auto* keys = new DesktopKeySource([](std::string_view line) { print_error(line); });
    std::thread([popup, keys] { start_keyboard_listener(*popup, *keys); }).detach();

    const int status = app->exec();

    // Detached threads are still running. From here on nothing they send reaches the UI.
    // The application object is destroyed normally so that Qt hands a clipboard we own to
    // the clipboard manager; after that the process ends without running static destructors,
    // which the detached threads may still be using.
    ui_thread::shut_down();
    delete app;
    std::fflush(nullptr);
    _exit(status);
}
