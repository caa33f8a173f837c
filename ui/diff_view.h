#pragma once
#include <cstddef>
#include <vector>

#include <QTextBrowser>

#include "src/word_diff.h"

// The width of the diff, and of the rows that line up with it.
inline constexpr int diff_view_width = 356;

// The word diff: rich text that wraps anywhere (long words, CJK), as tall as its text up to a
// limit, scrolling beyond it.
//
// Laying text out is the one costly thing it does, and it runs on the UI thread, which must stay
// free to serve the clipboard: whatever the diff holds, only a bounded amount of text is ever
// given to the layout (see the limits below). The diff itself is worked out beforehand, off the
// UI thread.
class DiffView : public QTextBrowser {
public:
    // Text the summary lays out at most: far more than three lines hold.
    static constexpr std::size_t summary_bytes = 1024;
    // Text "Show all" lays out at most; the rest is said to be left out.
    static constexpr std::size_t whole_bytes = 8 * 1024;

    explicit DiffView(QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Lines of text at the view's width.
    int line_count() const;
    int line_height() const;
    void set_height_limit(int pixels);

    // Short diffs are shown whole; longer ones show the changed stretches with as much context
    // as fits in `lines` lines, dropping stretches from the end when even bare changes do not fit.
    // Tells whether the whole diff is shown.
    bool show_summary(const std::vector<word_diff::Token>& tokens, int lines);
    // The whole diff, up to whole_bytes of its text.
    void show_whole(const std::vector<word_diff::Token>& tokens);
    // The height that shows `lines` of what is shown (all of it when it is shorter), frame included.
    int summary_height(int lines) const;

private:
    bool fits(const std::string& html, int lines);

    int height_limit_ = 0;
};
