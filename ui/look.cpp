#include "ui/look.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLayout>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

namespace look {

QFont font_of(const QStringList& families, int points, QFont::Weight weight) {
    QFont font;
    font.setFamilies(families);
    font.setPointSize(points);
    font.setWeight(weight);
    return font;
}

QFont ui_font(int points, bool bold) {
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

void paint_text(QWidget* widget, const char* colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(colour));
    widget->setPalette(palette);
}

QFrame* filled_frame(QWidget* parent, const char* colour) {
    auto* frame = new QFrame(parent);
    fill(frame, colour);
    return frame;
}

QFrame* ridge_frame(QWidget* parent, const char* colour) {
    QFrame* frame = filled_frame(parent, colour);
    frame->setFrameStyle(QFrame::Box | QFrame::Raised);  // a 2-pixel ridge
    frame->setLineWidth(1);
    frame->setMidLineWidth(0);
    return frame;
}

namespace {

// Text on a plain background, no bevel, sized to its text: what a borderless button looks like.
class FlatButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override {
        const QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
        return {text.width() + 8, text.height() + 2};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Button));
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
};

}  // namespace

QPushButton* flat_button(const QString& text, QWidget* parent, int points, const char* text_colour,
                         const char* background) {
    auto* button = new FlatButton(text, parent);
    button->setFont(ui_font(points));
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, QColor(background));
    palette.setColor(QPalette::ButtonText, QColor(text_colour));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#aaa"));
    button->setPalette(palette);
    return button;
}

QVBoxLayout* column_of(QWidget* widget) {
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

void add_padded(QBoxLayout* box, QWidget* widget, QMargins margins, Qt::Alignment alignment, int index) {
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

QString plain_tooltip(const QString& text) {
    if (text.isEmpty()) return text;
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

}  // namespace look
