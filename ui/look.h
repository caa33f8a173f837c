#pragma once
#include <QFont>
#include <QMargins>
#include <QStringList>

class QBoxLayout;
class QFrame;
class QLayout;
class QPushButton;
class QString;
class QVBoxLayout;
class QWidget;

// The look shared by the status window and the settings panel.
namespace look {

// The settings panel's background, also the frame around it.
inline constexpr char panel_background[] = "#edf2f7";

// A font of the first installed family of the list; Qt substitutes when none is.
QFont font_of(const QStringList& families, int points, QFont::Weight weight = QFont::Normal);
// "Segoe UI", the family of every text but the robot.
QFont ui_font(int points, bool bold = false);

void fill(QWidget* widget, const char* colour);        // background
void paint_text(QWidget* widget, const char* colour);  // foreground

// A frame with a background of its own, and the same with a 2-pixel ridge around it.
QFrame* filled_frame(QWidget* parent, const char* colour);
QFrame* ridge_frame(QWidget* parent, const char* colour);

// A borderless button drawn with the palette alone. A style sheet would do the same, but the first
// one pulls Qt's style sheet machinery into memory for good: the status window, up all day, uses
// none; only the settings panel, built when the user first opens it, sets a few.
QPushButton* flat_button(const QString& text, QWidget* parent, int points, const char* text_colour,
                         const char* background = "#ffffff");

// A vertical layout without margins or spacing, installed on the widget.
QVBoxLayout* column_of(QWidget* widget);

// Adds the widget with margins that live in a layout of their own around it, so that they
// vanish with it when it is hidden instead of leaving a gap behind.
void add_padded(QBoxLayout* box, QWidget* widget, QMargins margins, Qt::Alignment alignment = {}, int index = -1);

// Deletes every widget and nested layout of the layout.
void clear_layout(QLayout* layout);

// A tooltip that shows the text as it is. Qt guesses whether a tooltip is rich text, so a
// provider's HTML error page would otherwise render (headings, links, even local images).
QString plain_tooltip(const QString& text);

}  // namespace look
