#include "src/popup_window.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/ui_thread.h"
#include "src/config_gui.h"
#include "src/console.h"
#include "src/guarded.h"
#include "src/look.h"
#include "src/text.h"

namespace {

using look::fill;
using look::font_of;
using look::paint_text;

constexpr char running_text[] = "Verbalune is running";
constexpr char warning_sign[] = "\u26A0\uFE0F";
constexpr int wrap_width = 300;
constexpr char panel_background[] = "#edf2f7";

QFrame* white_frame(QWidget* parent) { return look::filled_frame(parent, "#ffffff"); }

}  // namespace

void place_status_window(QWidget* root, bool panel_open) {
    // Like a geometry string, the position is that of the outer frame, decorations included.
    root->setFixedSize(400, panel_open ? 400 : 150);
    root->move(1000, panel_open ? 450 : 600);
}

bool is_warning_message(std::string_view message) {
    return message.find(warning_sign) != std::string_view::npos ||
           to_lower(message).find("missing") != std::string::npos;
}

ClipboardProgressPopup::ClipboardProgressPopup(QWidget* root_window) : root(root_window) {
    root->setWindowTitle("Verbalune");
    // Like a geometry string, the position is that of the outer frame, decorations included.
    root->resize(400, 150);
    root->move(1000, 600);
    fill(root, "#e7ecff");
    root->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    root->setFixedSize(400, 150);

    root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(10, 10, 10, 0);
    root_layout->setSpacing(0);

    popup_frame = look::ridge_frame(root, "#ffffff");
    root_layout->addWidget(popup_frame);
    root_layout->addStretch(1);

    auto* card = new QVBoxLayout(popup_frame);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(0);

    menu_bar = white_frame(popup_frame);
    auto* menu_layout = new QHBoxLayout(menu_bar);
    menu_layout->setContentsMargins(0, 0, 0, 0);
    menu_layout->setSpacing(0);
    card->addWidget(menu_bar, 0, Qt::AlignTop);

    icon_message = white_frame(popup_frame);
    auto* row = new QHBoxLayout(icon_message);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // The robot needs a colour emoji font; fontconfig falls back on Noto Color Emoji when
    // the Windows family is absent, but naming it keeps a monochrome font from winning.
    icon = new QLabel("🤖", icon_message);
    icon->setFont(font_of({"Segoe UI Emoji", "Noto Color Emoji"}, 22));
    fill(icon, "#ffffff");
    row->addWidget(icon);
    label = new QLabel("Press Ctrl+C to copy", icon_message);
    label->setFont(font_of({"Segoe UI"}, 11, QFont::Bold));
    fill(label, "#ffffff");
    paint_text(label, "#333");
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    fit_label_width();
    row->addWidget(label);
    card->addSpacing(1);
    card->addWidget(icon_message, 0, Qt::AlignHCenter);
    card->addSpacing(1);

    loading_label = new QLabel(QString(), popup_frame);
    loading_label->setFont(font_of({"Segoe UI"}, 10));
    fill(loading_label, "#ffffff");
    paint_text(loading_label, "#6366f1");
    loading_label->setAlignment(Qt::AlignHCenter);
    // Wide enough for the longest text: the ticks then never re-lay the window out.
    loading_label->setFixedWidth(
        QFontMetrics(loading_label->font()).horizontalAdvance(QString(running_text) + "...") + 2);
    card->addSpacing(5);
    card->addWidget(loading_label, 0, Qt::AlignHCenter);

    tick_timer = new QTimer(this);
    tick_timer->setSingleShot(true);
    tick_timer->setInterval(500);
    connect(tick_timer, &QTimer::timeout, this, &ClipboardProgressPopup::animate_loading);
    animate_loading();

    QTimer::singleShot(100, root, [window = root] { window->raise(); });
}

void ClipboardProgressPopup::animate_loading() {
    try {
        const std::string_view suffix = animate_dots.next();
        loading_label->setText(QString(running_text) +
                               QString::fromUtf8(suffix.data(), static_cast<qsizetype>(suffix.size())));
    } catch (const std::exception& e) {
        print_error(std::string("Status window: the running indicator failed: ") + e.what());
    }
    tick_timer->start();
}

// A word-wrapping QLabel guesses its own width and breaks short texts early; give it the
// width its text needs, up to the 300 pixels at which lines wrap.
void ClipboardProgressPopup::fit_label_width() {
    const QRect needed = QFontMetrics(label->font())
                             .boundingRect(QRect(0, 0, wrap_width, 1 << 20),
                                           Qt::TextWordWrap | Qt::AlignLeft, label->text());
    label->setFixedWidth(std::min(wrap_width, needed.width() + 1));
}

void ClipboardProgressPopup::update_message(const std::string& message) {
    // Queued even on the UI thread, so one sender's messages never overtake each other.
    ui_thread::post([this, message] { apply_message(message); }, this);
}

void ClipboardProgressPopup::apply_message(const std::string& message) {
    try {
        const bool warning = is_warning_message(message);
        label->setText(QString::fromStdString(message));
        fit_label_width();
        paint_text(label, warning ? "#d32f2f" : "#333");
        if (warning) loading_label->clear();
        // Draw now, geometry included: another message may be applied right after this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        root->repaint();
    } catch (const std::exception& e) {
        print_error(std::string("Status window: could not show a message: ") + e.what());
    }
}

void ClipboardProgressPopup::toggle_settings() {
    guarded("Settings panel: ", [this] {
        if (settings_window != nullptr && settings_window->isVisible()) {
            settings_window->hide();
            config_frame->hide();
            place_status_window(root, false);
            return;
        }
        if (config_frame == nullptr) {
            auto frame = std::unique_ptr<QFrame>(look::ridge_frame(root, panel_background));
            ConfigWindow* panel = nullptr;
            try {
                panel = new ConfigWindow(frame.get(), root);
            } catch (const ConfigError& e) {
                // Nothing is kept, so the next press tries the file again.
                print_error(std::string("Settings panel not opened. ") + e.what());
                return;
            }
            look::column_of(frame.get())->addWidget(panel);
            look::add_padded(root_layout, frame.get(), {0, 5, 0, 10}, {}, root_layout->count() - 1);
            config_frame = frame.release();
            settings_window = panel;
        } else {
            settings_window->reopen();
        }
        config_frame->show();
        settings_window->show();
        place_status_window(root, true);
    });
}

QPushButton* ClipboardProgressPopup::install_settings_gear() {
    if (gear != nullptr) return gear;
    gear = new QPushButton("⚙️", menu_bar);
    gear->setFont(look::ui_font(10));
    gear->setStyleSheet(QStringLiteral("QPushButton { border: 0; background: #ffffff; color: #666; }"));
    auto* strip = qobject_cast<QBoxLayout*>(menu_bar->layout());
    strip->addStretch(1);
    look::add_padded(strip, gear, {5, 4, 5, 4});
    connect(gear, &QPushButton::clicked, this, [this] { toggle_settings(); });
    return gear;
}
