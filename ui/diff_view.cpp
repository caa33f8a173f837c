#include "ui/diff_view.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "ui/look.h"

DiffView::DiffView(QWidget* parent) : QTextBrowser(parent) {
    setFrameShape(QFrame::NoFrame);
    setOpenLinks(false);
    setFont(look::ui_font(10));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A fixed wrapping width, short of the scroll bar: the text wraps the same with or without
    // it, and words longer than a line (URLs, CJK without spaces) break instead of widening.
    setFixedWidth(diff_view_width);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setLineWrapColumnOrWidth(diff_view_width - verticalScrollBar()->sizeHint().width() - 2);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

int DiffView::line_count() const {
    document()->size();  // lays the text out
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        if (const QTextLayout* layout = block.layout()) lines += layout->lineCount();
    return lines;
}

int DiffView::line_height() const { return QFontMetrics(font()).lineSpacing(); }

void DiffView::set_height_limit(int pixels) {
    height_limit_ = pixels;
    updateGeometry();
}

QSize DiffView::sizeHint() const {
    const int text = static_cast<int>(std::ceil(document()->size().height())) + 2 * frameWidth();
    return {diff_view_width, height_limit_ > 0 ? std::min(text, height_limit_) : text};
}

QSize DiffView::minimumSizeHint() const {
    // One line, scrolled, when the settings panel leaves little room.
    return {diff_view_width, std::min(sizeHint().height(), line_height() + 2 * frameWidth() + 2)};
}

bool DiffView::fits(const std::string& html, int lines) {
    setHtml(QString::fromStdString(html));
    return line_count() <= lines;
}

bool DiffView::show_summary(const std::vector<word_diff::Token>& tokens, int lines) {
    using namespace word_diff;
    // Only a diff short enough to fit is laid out whole to find out whether it does.
    if (text_bytes(tokens) <= summary_bytes && fits(to_html(tokens), lines)) return true;
    for (std::size_t context : {4u, 2u, 1u, 0u})
        if (fits(changes_html(tokens, context, SIZE_MAX, summary_bytes), lines)) return false;
    // The most stretches that fit with a word of context; a single one without.
    std::size_t low = 0;
    std::size_t high = region_count(tokens, 1);
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        if (fits(changes_html(tokens, 1, middle, summary_bytes), lines))
            low = middle;
        else
            high = middle - 1;
    }
    setHtml(QString::fromStdString(low > 0 ? changes_html(tokens, 1, low, summary_bytes)
                                           : changes_html(tokens, 0, 1, summary_bytes)));
    return false;
}

void DiffView::show_whole(const std::vector<word_diff::Token>& tokens) {
    setHtml(QString::fromStdString(word_diff::to_html(tokens, whole_bytes)));
}

int DiffView::summary_height(int lines) const {
    // Only a single stretch longer than the summary's lines is cut, at those lines, and scrolls.
    const int shown = std::max(1, line_count());
    const double margin = document()->documentMargin();
    const double text = document()->size().height() - 2 * margin;
    return static_cast<int>(std::ceil(text * std::min(shown, lines) / shown + 2 * margin)) + 2 * frameWidth();
}
