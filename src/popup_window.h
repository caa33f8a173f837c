#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <QObject>

#include "src/status.h"

class QFrame;
class QLabel;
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

    void toggle_settings();

    QWidget* root;
    // The root's layout: the card is its first item and a trailing stretch keeps everything
    // at the top, so a panel inserted before the stretch appears below the card.
    QVBoxLayout* root_layout;
    QFrame* popup_frame;
    QFrame* menu_bar;  // empty QHBoxLayout; the gear button goes at its right end
    QFrame* icon_message;
    QLabel* icon;
    QLabel* label;
    QLabel* loading_label;
    DotCycle animate_dots;
    QFrame* config_frame = nullptr;
    ConfigWindow* settings_window = nullptr;

private:
    void apply_message(const std::string& message);
    void fit_label_width();

    QTimer* tick_timer;
};
