#include "src/config_gui.h"

#include <algorithm>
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
#include "src/guarded.h"
#include "src/look.h"
#include "src/popup_window.h"
#include "src/providers.h"

namespace {

using look::add_padded;
using look::column_of;
using look::fill;
using look::ui_font;

constexpr char panel_background[] = "#edf2f7";

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFrame* panel_frame(QWidget* parent) { return look::filled_frame(parent, panel_background); }

QLabel* field_label(QWidget* area, const QString& text) {
    auto* label = new QLabel(text + ":", area);
    fill(label, panel_background);
    label->setFont(ui_font(9));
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
    title->setFont(ui_font(10, true));
    fill(title, panel_background);
    look::paint_text(title, "#2b6cb0");
    toggle_btn = new QPushButton("⬆️", header);
    toggle_btn->setFont(ui_font(8));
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
    QStringList names;
    for (const ProviderInfo& provider : all_providers()) names << qstring(provider.name);
    add_dropdown("Select AI Model", names, "model", qstring(default_provider_name), [this] { update_fields(); });

    dynamic_fields_frame = panel_frame(this);
    column_of(dynamic_fields_frame);
    add_padded(column, dynamic_fields_frame, {20, 0, 20, 0});
    update_fields();

    save_btn = new QPushButton("💾 Save Settings", this);
    save_btn->setFont(ui_font(9));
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
    menu->setFont(ui_font(9));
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
    look::clear_layout(dynamic_fields_frame->layout());

    const auto chosen = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "model"; });
    if (chosen == fields.end()) return;
    const std::string provider = input_text(chosen->second).toStdString();
    const ProviderInfo* info = find_provider(provider);
    if (info == nullptr) return;
    if (!info->key_setting.empty())
        add_entry(dynamic_fields_frame, qstring(info->key_label), std::string(info->key_setting), QString(), true);
    add_entry(dynamic_fields_frame, qstring(info->model_label), std::string(info->model_setting),
              qstring(info->default_model), false);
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
        place_status_window(root, false);
    });
}

QWidget* ConfigWindow::input(std::string_view key) const {
    for (const auto& [name, widget] : fields)
        if (name == key) return widget;
    return nullptr;
}

QString ConfigWindow::input_text(const QWidget* input) {
    if (const auto* menu = qobject_cast<const QComboBox*>(input)) return menu->currentText();
    if (const auto* entry = qobject_cast<const QLineEdit*>(input)) return entry->text();
    return {};
}

