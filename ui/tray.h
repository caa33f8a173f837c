#pragma once
#include <QObject>

class ClipboardProgressPopup;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

// Mendora in the system tray: an icon showing whether correction is on, and a menu to switch it,
// restore the original, open the settings, show or hide the window and quit. Qt speaks the
// StatusNotifierItem protocol where a tray host runs on the session bus, XEmbed otherwise.
class Tray : public QObject {
    Q_OBJECT
public:
    // UI thread. Builds the menu and shows the icon; the popup and root live as long as the tray.
    Tray(ClipboardProgressPopup& popup, QWidget* root);

    // Whether a tray host showed the icon when the tray was built. Without one the window is the
    // only way in, so it must stay shown.
    bool host_available() const { return host_available_; }

    // The `show_window` setting: false only when the file says "false".
    static bool window_setting();

    // The correction switch flipped, whoever flipped it; any thread.
    void correction_switched(bool enabled);

private:
    void show_state(bool enabled);
    // `remember`: the choice also holds for the next start.
    void set_window_shown(bool shown, bool remember);
    void remember_window_shown(bool shown);
    void sync_checks();

    ClipboardProgressPopup& popup_;
    QWidget* root_;
    QSystemTrayIcon* icon_;
    QMenu* menu_;
    QAction* correct_;
    QAction* restore_;
    QAction* settings_;
    QAction* show_window_;
    QAction* quit_;
    bool host_available_ = false;
};

// The `show_window` setting: "false" hides the window at start-up; absent or anything else
// shows it.
inline constexpr char show_window_setting[] = "show_window";
