#include "ui/window_manners.h"

#include <QWidget>
#include <QWindow>

namespace window_manners {

namespace {

bool unmanaged_when_idle = false;

Qt::WindowFlags flags_for(bool panel_open) {
    Qt::WindowFlags flags = Qt::Window | Qt::WindowStaysOnTopHint;
    if (panel_open) return flags;
    flags |= Qt::WindowDoesNotAcceptFocus;
    // A utility window: compositors give no focus to such an unmanaged window, on a click
    // neither.
    if (unmanaged_when_idle) flags = (flags & ~Qt::WindowType_Mask) | Qt::Tool | Qt::X11BypassWindowManagerHint;
    return flags;
}

}  // namespace

void set_unmanaged_when_idle(bool unmanaged) { unmanaged_when_idle = unmanaged; }

void apply(QWidget* root, bool panel_open) {
    const Qt::WindowFlags wanted = flags_for(panel_open);
    QWindow* window = root->windowHandle();
    if (window == nullptr || !root->isVisible()) {
        root->setWindowFlags(wanted);
        return;
    }
    if (window->flags() != wanted) {
        // Being managed or not is settled when a window is mapped; a change of focus hints is not.
        const bool remap = (window->flags() ^ wanted).testFlag(Qt::X11BypassWindowManagerHint);
        if (remap) window->hide();
        window->setFlags(wanted);
        if (remap) window->show();
    }
    if (panel_open) {
        window->requestActivate();
        root->activateWindow();
    }
}

}  // namespace window_manners
