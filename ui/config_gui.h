#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QFrame>
#include <QString>
#include <QStringList>

#include "src/config.h"
#include "src/model_handlers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The settings panel inside the status window: provider choice, the chosen provider's API key,
// model (picked from what the server lists, or typed) and server address, Test and Save. The
// status window builds it on the first gear press, then hides and shows it; each showing again
// re-reads the file.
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

    // Rebuilds the chosen provider's entries from config_data; unsaved typing is dropped. Then
    // lists the provider's models.
    void update_fields();
    // Merges the shown fields into the current file. A URL setting is written only when it is
    // already in the file or differs from its default. Says "Saved" for a moment, or why not
    // (also on stderr); the panel stays.
    void save_config();
    // Hides the panel and its whole frame.
    void toggle_visibility();
    // For showing the panel again: re-reads the file. When it changed since the panel last read
    // or wrote it, the entries show the file; otherwise what was typed stays. Lists the models.
    void reopen();
    // Asks the server for its models in the background; the drop-down fills when they come.
    void refresh_models();
    // Sends one short correction with the values shown, in the background; a second press while
    // one runs does nothing.
    void run_test();

    // Where listings and tests go, and the keyring keys kept out of the file are read from and
    // written to. Start-up connects the real ones; tests point the panel at stub servers.
    static void use_endpoints(const Endpoints& endpoints);

    // What tests and the status window reach: the input of a setting key (a QComboBox for
    // `model`, a QLineEdit otherwise; nullptr when not shown), the text an input holds, the
    // buttons, and the area holding the chosen provider's labelled entries.
    QWidget* input(std::string_view key) const;
    static QString input_text(const QWidget* input);
    QPushButton* collapse_button() const { return toggle_btn; }
    QPushButton* save_button() const { return save_btn; }
    QPushButton* test_button() const { return test_btn; }
    QPushButton* refresh_button() const { return refresh_btn; }
    QFrame* provider_entries_area() const { return dynamic_fields_frame; }
    // The label of a setting's input ("Ollama Model:"); nullptr when not shown.
    QLabel* label_of(std::string_view key) const;
    // The shown provider's setting keys, in the order of their inputs.
    std::vector<std::string> provider_keys() const;
    // The line under the model saying "loading…", why the models are not listed, or that the
    // chosen name is not among them; hidden when there is nothing to say.
    QLabel* models_line() const { return list_line; }
    // The line under the buttons: the test's result, "Saved", or why saving failed.
    QLabel* message_line() const { return panel_message; }
    bool models_loading() const { return listing; }
    bool test_running() const { return testing; }

private:
    QVBoxLayout* layout_of(QWidget* area) const;
    QComboBox* add_model_entry(QWidget* area, const QString& label, const std::string& key,
                               const QString& default_value);
    void select_provider(const QString& value);
    const ProviderInfo* shown_provider() const;
    ProviderValues shown_values() const;
    void show_models(const ModelList& list);
    void mark_unlisted_model();
    void say(QLabel* line, const QString& text, const char* colour);
    void show_options();
    void set_login_start(bool on);
    void read_keyring_keys();
    void show_keyring_keys(const std::map<std::string, std::string>& keys, const std::string& failure);
    void saved(unsigned ticket, const std::string& failure);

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
    QPushButton* test_btn;
    QPushButton* refresh_btn = nullptr;  // beside the model entry
    QComboBox* model_box = nullptr;
    QLabel* list_line = nullptr;
    QLabel* panel_message;
    std::vector<std::pair<std::string, QLabel*>> labels;
    std::vector<std::string> listed_models;
    bool models_known = false;
    // Each listing carries a ticket; only the answer to the latest one is shown.
    unsigned list_ticket = 0;
    bool listing = false;
    bool testing = false;
    unsigned message_ticket = 0;
    // "Start Mendora at login" acts at once; "Keep API keys in the system keyring" on Save, when
    // the keys move into the keyring or back into the file.
    QCheckBox* login_box;
    QCheckBox* keyring_box;
    // Keys read from the keyring for the entries, while the file says they live there.
    std::map<std::string, std::string> keyring_keys;
    unsigned keyring_ticket = 0;
    bool saving = false;
};
