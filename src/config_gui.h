#pragma once
#include <functional>
#include <string>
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
class ClipboardProgressPopup;

// The settings panel inside the status window: provider choice, the chosen provider's model
// name and API key, and Save. Built on the first gear press, then only hidden and shown.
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

    // The text an input of `fields` currently holds.
    static QString input_text(const QWidget* input);

    QWidget* root;
    Settings config_data;
    // Setting key to its input (a QComboBox for `model`, a QLineEdit otherwise), in the order
    // the inputs were added, which is the order new members are appended to the file.
    std::vector<std::pair<std::string, QWidget*>> fields;
    QFrame* header;
    QPushButton* toggle_btn;
    QFrame* form_frame;
    QFrame* dynamic_fields_frame;
    QPushButton* save_btn;

private:
    QVBoxLayout* layout_of(QWidget* area) const;
};

// Puts the gear button at the right end of the status window's top strip and makes it open
// and close the settings panel. Returns the button.
QPushButton* install_settings_gear(ClipboardProgressPopup& popup);
