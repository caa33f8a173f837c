#include "src/config_gui.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string_view>

#include <QBoxLayout>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "src/console.h"
#include "src/popup_window.h"

namespace {

constexpr char panel_background[] = "#edf2f7";

struct ProviderEntry {
    std::string_view provider;
    const char* label;
    std::string_view key;
    const char* default_value;
    bool masked;
};

constexpr std::array<ProviderEntry, 5> provider_entries{{
    {"ollama", "Ollama Model", "ollama_model", "llama3.2", false},
    {"chatgpt", "ChatGPT API Key", "chatgpt_key", "", true},
    {"chatgpt", "ChatGPT Model", "chatgpt_model", "gpt-3.5-turbo", false},
    {"gemini", "Gemini API Key", "gemini_key", "", true},
    {"gemini", "Gemini Model", "gemini_model", "gemini-pro", false},
}};

struct WindowPlace {
    int y;
    int height;
};
constexpr WindowPlace panel_closed{600, 150};
constexpr WindowPlace panel_open{450, 400};

void place_window(QWidget* root, WindowPlace place) {
    // The position is the outer frame's, as where the window first appears.
    root->setFixedSize(400, place.height);
    root->move(1000, place.y);
}

QFont segoe(int points, bool bold = false) {
    QFont font(QStringLiteral("Segoe UI"), points);
    font.setBold(bold);
    return font;
}

void fill(QWidget* widget, const char* colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(colour));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Margins live in a layout of their own around the widget, so that they vanish with it when
// it is hidden instead of leaving a gap behind.
void add_padded(QBoxLayout* box, QWidget* widget, QMargins margins, Qt::Alignment alignment = {},
                int index = -1) {
    auto* slot = new QVBoxLayout;
    slot->setContentsMargins(margins);
    slot->setSpacing(0);
    slot->addWidget(widget, 0, alignment);
    box->insertLayout(index, slot);
}

void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            delete widget;
        } else if (QLayout* inner = item->layout()) {
            clear_layout(inner);
        }
        delete item;
    }
}

QVBoxLayout* column_of(QWidget* widget) {
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

QFrame* panel_frame(QWidget* parent) {
    auto* frame = new QFrame(parent);
    fill(frame, panel_background);
    return frame;
}

QLabel* field_label(QWidget* area, const QString& text) {
    auto* label = new QLabel(text + ":", area);
    fill(label, panel_background);
    label->setFont(segoe(9));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// A member the user wrote by hand may not be a string; showing its JSON text is better than
// hiding it behind the default.
QString setting_text(const Settings& data, std::string_view key, const QString& default_value) {
    const auto found = data.find(key);
    if (found == data.end()) return default_value;
    if (found->is_string()) return QString::fromStdString(found->get<std::string>());
    return QString::fromStdString(found->dump(-1, ' ', false, Settings::error_handler_t::replace));
}

// Qt must not see an exception leave a slot; a failed action is reported and the window goes on.
template <class Action>
void guarded(const char* what, Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        print_error(std::string(what) + e.what());
    }
}

}  // namespace

ConfigWindow::ConfigWindow(QWidget* parent, QWidget* root_window)
    : QFrame(parent), root(root_window), config_data(get_config()) {
    fill(this, panel_background);
    auto* column = column_of(this);

    header = panel_frame(this);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 0, 0, 0);
    header_row->setSpacing(0);
    auto* title = new QLabel("⚙️ Settings", header);
    title->setFont(segoe(10, true));
    fill(title, panel_background);
    QPalette title_palette = title->palette();
    title_palette.setColor(QPalette::WindowText, QColor("#2b6cb0"));
    title->setPalette(title_palette);
    toggle_btn = new QPushButton("⬆️", header);
    toggle_btn->setFont(segoe(8));
    toggle_btn->setStyleSheet(QStringLiteral("QPushButton { border: 0; background: %1; }").arg(panel_background));
    header_row->addSpacing(10);
    header_row->addWidget(title);
    header_row->addSpacing(10);
    header_row->addStretch(1);
    header_row->addSpacing(10);
    header_row->addWidget(toggle_btn);
    header_row->addSpacing(10);
    add_padded(column, header, {0, 5, 0, 0});
    connect(toggle_btn, &QPushButton::clicked, this, [this] { toggle_visibility(); });

    form_frame = panel_frame(this);
    column_of(form_frame);
    add_padded(column, form_frame, {20, 0, 20, 0});
    add_dropdown("Select AI Model", {"ollama", "chatgpt", "gemini"}, "model", "ollama", [this] { update_fields(); });

    dynamic_fields_frame = panel_frame(this);
    column_of(dynamic_fields_frame);
    add_padded(column, dynamic_fields_frame, {20, 0, 20, 0});
    update_fields();

    save_btn = new QPushButton("💾 Save Settings", this);
    save_btn->setFont(segoe(9));
    save_btn->setFlat(true);
    save_btn->setStyleSheet(
        QStringLiteral("QPushButton { background: #3182ce; color: white; border: 0; padding: 3px 8px; }"));
    add_padded(column, save_btn, {0, 10, 0, 10}, Qt::AlignHCenter);
    connect(save_btn, &QPushButton::clicked, this, [this] { save_config(); });
}

QVBoxLayout* ConfigWindow::layout_of(QWidget* area) const { return qobject_cast<QVBoxLayout*>(area->layout()); }

void ConfigWindow::add_dropdown(const QString& label, const QStringList& options, const std::string& key,
                                const QString& default_value, std::function<void()> change_action) {
    QVBoxLayout* column = layout_of(form_frame);
    add_padded(column, field_label(form_frame, label), {0, 10, 0, 2});

    auto* menu = new QComboBox(form_frame);
    menu->setFont(segoe(9));
    QPalette palette = menu->palette();
    palette.setColor(QPalette::Button, QColor("white"));
    palette.setColor(QPalette::Base, QColor("white"));
    menu->setPalette(palette);
    menu->addItems(options);
    const QString value = setting_text(config_data, key, default_value);
    // A value written by hand that is none of the options is still shown as it is.
    if (!options.contains(value)) menu->addItem(value);
    menu->setCurrentIndex(menu->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive));
    column->addWidget(menu);

    // activated, not currentIndexChanged: choosing the option already shown must act as well.
    if (change_action) {
        connect(menu, &QComboBox::activated, this,
                [action = std::move(change_action)] { guarded("Settings panel: ", action); });
    }
    fields.emplace_back(key, menu);
}

QLineEdit* ConfigWindow::add_entry(QWidget* area, const QString& label, const std::string& key,
                                   const QString& default_value, bool masked) {
    QVBoxLayout* column = layout_of(area);
    add_padded(column, field_label(area, label), {0, 10, 0, 2});

    auto* entry = new QLineEdit(setting_text(config_data, key, default_value), area);
    if (masked) {
        entry->setEchoMode(QLineEdit::Password);
        entry->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    }
    column->addWidget(entry);
    fields.emplace_back(key, entry);
    return entry;
}

void ConfigWindow::update_fields() {
    std::erase_if(fields, [](const auto& field) { return field.first != "model"; });
    clear_layout(dynamic_fields_frame->layout());

    const auto chosen = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "model"; });
    if (chosen == fields.end()) return;
    const std::string provider = input_text(chosen->second).toStdString();
    for (const ProviderEntry& entry : provider_entries) {
        if (entry.provider != provider) continue;
        add_entry(dynamic_fields_frame, entry.label, std::string(entry.key), entry.default_value, entry.masked);
    }
}

void ConfigWindow::save_config() {
    try {
        // Merged into what the file holds now, so another provider's key survives a look at
        // this one; a file that cannot be read is left alone rather than replaced.
        Settings document = get_config();
        for (const auto& [key, input] : fields) document[key] = input_text(input).toStdString();
        ::save_config(document);
        config_data = std::move(document);
    } catch (const std::exception& e) {
        print_error(std::string("Settings not saved. ") + e.what());
    }
}

void ConfigWindow::toggle_visibility() {
    guarded("Settings panel: ", [this] {
        if (!isVisible()) return;
        hide();
        place_window(root, panel_closed);
    });
}

QString ConfigWindow::input_text(const QWidget* input) {
    if (const auto* menu = qobject_cast<const QComboBox*>(input)) return menu->currentText();
    if (const auto* entry = qobject_cast<const QLineEdit*>(input)) return entry->text();
    return {};
}

void ClipboardProgressPopup::toggle_settings() {
    guarded("Settings panel: ", [this] {
        if (settings_window != nullptr && settings_window->isVisible()) {
            settings_window->hide();
            config_frame->hide();
            place_window(root, panel_closed);
            return;
        }
        if (config_frame == nullptr) {
            auto frame = std::make_unique<QFrame>(root);
            fill(frame.get(), panel_background);
            frame->setFrameStyle(QFrame::Box | QFrame::Raised);  // a 2-pixel ridge
            frame->setLineWidth(1);
            frame->setMidLineWidth(0);
            ConfigWindow* panel = nullptr;
            try {
                panel = new ConfigWindow(frame.get(), root);
            } catch (const ConfigError& e) {
                // Nothing is kept, so the next press tries the file again.
                print_error(std::string("Settings panel not opened. ") + e.what());
                return;
            }
            column_of(frame.get())->addWidget(panel);
            add_padded(root_layout, frame.get(), {0, 5, 0, 10}, {}, root_layout->count() - 1);
            config_frame = frame.release();
            settings_window = panel;
        }
        config_frame->show();
        settings_window->show();
        place_window(root, panel_open);
    });
}

QPushButton* install_settings_gear(ClipboardProgressPopup& popup) {
    auto* gear = new QPushButton("⚙️", popup.menu_bar);
    gear->setFont(segoe(10));
    gear->setStyleSheet(QStringLiteral("QPushButton { border: 0; background: #ffffff; color: #666; }"));
    auto* strip = qobject_cast<QBoxLayout*>(popup.menu_bar->layout());
    if (strip == nullptr) strip = new QHBoxLayout(popup.menu_bar);
    strip->addStretch(1);
    add_padded(strip, gear, {5, 4, 5, 4});
    QObject::connect(gear, &QPushButton::clicked, &popup, [&popup] { popup.toggle_settings(); });
    return gear;
}
