#pragma once
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

#include "ui/config_gui.h"
#include "ui/popup_window.h"

// The status window's parts, found by their objectNames as any tool inspecting the window
// would; a part not built yet is null.
struct StatusWindowParts {
    QWidget* root;
    QVBoxLayout* root_layout;
    QFrame* card;
    QFrame* menu_bar;
    QFrame* icon_message;
    QLabel* icon;
    QLabel* label;
    QLabel* loading_label;
    QPushButton* gear;
    QFrame* config_frame;
    ConfigWindow* settings_window;
    QLabel* details;
    QFrame* diff_area;
    DiffView* diff_view;
    QPushButton* restore;
    QPushButton* diff_toggle;
    QPushButton* diff_close;
};

inline StatusWindowParts status_window_parts(QWidget* root) {
    namespace names = status_window_names;
    const auto find = [root]<class Part>(Part*, const char* name) { return root->findChild<Part*>(name); };
    return {root,
            qobject_cast<QVBoxLayout*>(root->layout()),
            find(static_cast<QFrame*>(nullptr), names::card),
            find(static_cast<QFrame*>(nullptr), names::menu_bar),
            find(static_cast<QFrame*>(nullptr), names::icon_message),
            find(static_cast<QLabel*>(nullptr), names::icon),
            find(static_cast<QLabel*>(nullptr), names::message),
            find(static_cast<QLabel*>(nullptr), names::indicator),
            find(static_cast<QPushButton*>(nullptr), names::gear),
            find(static_cast<QFrame*>(nullptr), names::settings_frame),
            find(static_cast<ConfigWindow*>(nullptr), names::settings_panel),
            find(static_cast<QLabel*>(nullptr), names::details),
            find(static_cast<QFrame*>(nullptr), names::diff_area),
            find(static_cast<DiffView*>(nullptr), names::diff_view),
            find(static_cast<QPushButton*>(nullptr), names::restore),
            find(static_cast<QPushButton*>(nullptr), names::diff_toggle),
            find(static_cast<QPushButton*>(nullptr), names::diff_close)};
}

// The settings panel's parts, found the same way.
template <class Part = QWidget>
Part* panel_part(const ConfigWindow& panel, const std::string& name) {
    return panel.findChild<Part*>(QString::fromStdString(name));
}
inline QPushButton* collapse_button(const ConfigWindow& panel) {
    return panel_part<QPushButton>(panel, settings_panel_names::collapse);
}
inline QPushButton* save_button(const ConfigWindow& panel) {
    return panel_part<QPushButton>(panel, settings_panel_names::save);
}
inline QPushButton* test_button(const ConfigWindow& panel) {
    return panel_part<QPushButton>(panel, settings_panel_names::test);
}
inline QPushButton* refresh_button(const ConfigWindow& panel) {
    return panel_part<QPushButton>(panel, settings_panel_names::refresh);
}
inline QFrame* provider_entries_area(const ConfigWindow& panel) {
    return panel_part<QFrame>(panel, settings_panel_names::provider_entries);
}
inline QLabel* models_line(const ConfigWindow& panel) {
    return panel_part<QLabel>(panel, settings_panel_names::models_line);
}
inline QLabel* message_line(const ConfigWindow& panel) {
    return panel_part<QLabel>(panel, settings_panel_names::message_line);
}
// The input of a setting (a QComboBox for `model`, a QLineEdit otherwise) and its label.
inline QWidget* input(const ConfigWindow& panel, const std::string& key) {
    return panel_part(panel, settings_panel_names::input_prefix + key);
}
inline QLabel* label_of(const ConfigWindow& panel, const std::string& key) {
    return panel_part<QLabel>(panel, settings_panel_names::input_prefix + key + settings_panel_names::label_suffix);
}
inline QString input_text(const QWidget* input) {
    if (const auto* menu = qobject_cast<const QComboBox*>(input)) return menu->currentText();
    if (const auto* entry = qobject_cast<const QLineEdit*>(input)) return entry->text();
    return {};
}
