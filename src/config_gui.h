#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QFrame>
#include <QString>
#include <QStringList>

#include "src/config.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The settings panel inside the status window: provider choice, the chosen provider's model
// name and API key, and Save. The status window builds it on the first gear press, then only
// hides and shows it.
class ConfigWindow : public QFrame {
    Q_OBJECT

public:
    // Reads the settings file before building anything and throws ConfigError when it cannot,
    // so a failed build leaves nothing behind in the parent.
    ConfigWindow(QWidget* parent, QWidget* root);

    // The drop-down's change action runs after every choice, the option already shown included.
    void add_dropdown(const QString& label, const QStringList& options, const std::string& key,
                      const QString& default_value, std::function<void()> change_action = {});
    QLineEdit* add_entry(QWidget* area, const QString& label, const std::string& key,
                         const QString& default_value, bool masked);

    // Rebuilds the chosen provider's entries from config_data; unsaved typing is dropped.
    void update_fields();
    // Merges the shown fields into the current file; failures go to stderr, the panel stays.
    void save_config();
    void toggle_visibility();

    // What tests and the status window reach: the input of a setting key (a QComboBox for
    // `model`, a QLineEdit otherwise; nullptr when not shown), the text an input holds, the
    // buttons, and the area holding the chosen provider's labelled entries.
    QWidget* input(std::string_view key) const;
    static QString input_text(const QWidget* input);
    QPushButton* collapse_button() const { return toggle_btn; }
    QPushButton* save_button() const { return save_btn; }
    QFrame* provider_entries_area() const { return dynamic_fields_frame; }

private:
    QVBoxLayout* layout_of(QWidget* area) const;

    QWidget* root;
    Settings config_data;
    // Setting key to its input, in the order the inputs were added, which is the order new
    // members are appended to the file.
    std::vector<std::pair<std::string, QWidget*>> fields;
    QFrame* header;
    QPushButton* toggle_btn;
    QFrame* form_frame;
    QFrame* dynamic_fields_frame;
    QPushButton* save_btn;
};
