#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <QObject>

#include "src/status.h"

class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;
class ConfigWindow;

// The running indicator's endless cycle of suffixes.
class DotCycle {
public:
    std::string_view next() {
        const std::string_view suffix = suffixes_[index_];
        index_ = (index_ + 1) % suffixes_.size();
        return suffix;
    }

private:
    static constexpr std::array<std::string_view, 4> suffixes_{"", ".", "..", "..."};
    std::size_t index_ = 0;
};

// A message is a warning when it holds the warning sign with its emoji selector, or says
// "missing" in any case.
bool is_warning_message(std::string_view message);

// Sizes and places the status window: 400 by 150 at 1000,600, or 400 by 400 at 1000,450 while
// the settings panel is open. The position is the outer frame's.
void place_status_window(QWidget* root, bool panel_open);

// The status window: the program's only top-level window. Lives until the program ends.
class ClipboardProgressPopup : public QObject, public StatusWindow {
    Q_OBJECT
public:
    explicit ClipboardProgressPopup(QWidget* root);

    // Any thread. Queued to the UI thread; messages from one sender are applied in order,
    // each drawn before the next.
    void update_message(const std::string& message) override;

    // One tick of the running indicator; UI thread only.
    void animate_loading();

    // Puts the gear button at the right end of the top strip; it opens and closes the settings
    // panel. Returns the button.
    QPushButton* install_settings_gear();
    // The gear's action.
    void toggle_settings();

    // The widgets, for tests and for the code that adds to the window. The panel and its frame
    // are null until the first gear press builds them.
    struct Parts {
        QWidget* root;
        QVBoxLayout* root_layout;  // the card, then a panel inserted before the trailing stretch
        QFrame* card;
        QFrame* menu_bar;  // its QHBoxLayout holds the gear at the right end
        QFrame* icon_message;
        QLabel* icon;
        QLabel* label;
        QLabel* loading_label;
        QPushButton* gear;
        QFrame* config_frame;
        ConfigWindow* settings_window;
    };
    Parts parts() const {
        return {root, root_layout, popup_frame, menu_bar, icon_message, icon, label, loading_label, gear,
                config_frame, settings_window};
    }

private:
    void apply_message(const std::string& message);
    void fit_label_width();

    QWidget* root;
    QVBoxLayout* root_layout;
    QFrame* popup_frame;
    QFrame* menu_bar;
    QFrame* icon_message;
    QLabel* icon;
    QLabel* label;
    QLabel* loading_label;
    DotCycle animate_dots;
    QPushButton* gear = nullptr;
    QFrame* config_frame = nullptr;
    ConfigWindow* settings_window = nullptr;
    QTimer* tick_timer;
};
