/*
 * GUI tests for the diff card in the status popup. Each test shows an original and a corrected
 * text through ClipboardProgressPopup, then reads the rendered document back into a marked string
 * and checks the words, elision, window size and placement. The DiffWindow fixture creates a root
 * widget that owns the popup and waits until it is exposed. The helpers poll with spin_until until
 * the card has appeared or gone. The restore tests use a fake clipboard, or HeldClipboard, whose
 * write blocks until released, to show the window keeps working while a write waits. The last test
 * checks place_status_window on its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QWidget>
#include <QWindow>

#include "src/console.h"
#include "ui/config_gui.h"
#include "ui/popup_window.h"

#include "support/fakes.h"
#include "support/qt_app.h"
#include "support/status_window_parts.h"
#include "support/stub_server.h"
#include "support/temp_home.h"
#include "support/x_session.h"

namespace {

using namespace std::chrono_literals;

// The shown diff in a compact form: "[-removed-]", "{+added+}", the rest as it is, blocks joined by
// "\n". Read from the rendered document, so it checks what the user sees, colours included.
std::string marked(const QTextDocument* document) {
    std::string out;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // The separator goes only between blocks, so a one-block document gives no newline at all.
        if (block != document->begin()) out += "\n";
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Soft line separators become "\n" too, so a break inside a block compares equal to
            // the "\n" in a case's expected text.
            const std::string text = fragment.text().replace(QChar::LineSeparator, "\n").toStdString();
            const QTextCharFormat format = fragment.charFormat();
            // name() gives "#rrggbb" in lower-case hex, which is the form the literals below are
            // compared against.
            const QString colour = format.foreground().color().name();
            // Struck-out text counts as removed whatever its colour, but the expectation also
            // fails the test, naming the fragment, if it is not red.
            if (format.fontStrikeOut()) {
                EXPECT_EQ(colour, "#d32f2f") << text;
                out += "[-" + text + "-]";
            } else if (colour == "#2e7d32") {
                out += "{+" + text + "+}";
            } else {
                out += text;
            }
        }
    }
    return out;
}

// Builds numbered words joined by single spaces, e.g. words(3, 2) gives "word3 word4". A count of
// zero gives an empty string.
std::string words(int from, int count, const char* word = "word") {
    std::string text;
    for (int i = from; i < from + count; ++i) text += (i == from ? "" : " ") + std::string(word) + std::to_string(i);
    return text;
}

class DiffWindow : public ::testing::Test {
protected:
    // Waiting for exposure ensures the window has real geometry before a test measures it. The
    // ASSERT ends the test here if that never happens.
    void SetUp() override {
        application();
        root = new QWidget;
        popup = new ClipboardProgressPopup(root, unreachable_endpoints());
        popup->install_settings_gear();
        root->show();
        ASSERT_TRUE(spin_until([&] { return root->windowHandle() && root->windowHandle()->isExposed(); }));
    }
    // The popup is a child of root, so it has to be deleted first; it then leaves root's children,
    // and deleting root does not free it a second time.
    void TearDown() override {
        delete popup;
        delete root;
    }
    // Looked up again on every call rather than cached, so each check sees the widgets as they are
    // now. diff_area may be null, as forget() allows.
    StatusWindowParts parts() const { return status_window_parts(root); }

    // An ASSERT in a void helper only returns from the helper, so a caller goes on after a failed
    // wait and reports its own failures.
    void show(const std::string& original, const std::string& corrected) {
        popup->show_correction(original, corrected);
        ASSERT_TRUE(spin_until([&] { return parts().diff_area != nullptr && parts().diff_area->isVisible(); }));
    }
    void forget() {
        popup->forget_correction();
        // Hidden or never created both count as gone.
        ASSERT_TRUE(spin_until([&] { return parts().diff_area == nullptr || parts().diff_area->isHidden(); }));
    }
    // Everything shown lies inside the window, and the diff within the card.
    void expect_laid_out_inside() const {
        // The window keeps its width of 400 and stays between the 150 and 400 heights used
        // throughout these tests.
        EXPECT_EQ(root->width(), 400);
        EXPECT_GE(root->height(), 150);
        EXPECT_LE(root->height(), 400);
        const QRect window = root->rect();
        for (QWidget* part : std::initializer_list<QWidget*>{parts().card, parts().diff_area, parts().diff_view,
                                                             parts().restore, parts().diff_close}) {
            // Parts that are hidden, such as the closed diff area, have no place to check.
            if (!part->isVisible()) continue;
            // The part's rectangle in root coordinates: its origin mapped onto root, plus its own
            // size.
            const QRect on_root(part->mapTo(root, QPoint(0, 0)), part->size());
            EXPECT_TRUE(window.contains(on_root)) << part->metaObject()->className();
        }
        const QRect card(parts().card->mapTo(root, QPoint(0, 0)), parts().card->size());
        EXPECT_TRUE(card.contains(QRect(parts().diff_view->mapTo(root, QPoint(0, 0)), parts().diff_view->size())));
        // Nothing wider than the view: long words and scripts without spaces wrap.
        EXPECT_LE(parts().diff_view->document()->idealWidth(), parts().diff_view->viewport()->width());
    }

    QWidget* root = nullptr;
    ClipboardProgressPopup* popup = nullptr;
};

TEST_F(DiffWindow, ShowsRemovedAndAddedWords) {
    // An empty shown skips the exact comparison. elided says whether the toggle must be visible,
    // and whole_has must appear once the diff is expanded.
    struct Case {
        const char* name;
        std::string original, corrected, shown;
        bool elided = false;
        std::string whole_has = {};  // in the whole diff, once expanded
    };
    // 241 words with one change in the middle. The summary keeps four words on each side with an
    // ellipsis at both ends, while whole_has ("word0 … word4 ") lies far before the change and so
    // proves the expanded view starts at the beginning.
    const std::string long_before = words(0, 120) + " teh " + words(120, 120);
    const std::string long_after = words(0, 120) + " the " + words(120, 120);
    // The CJK cases are compared by character, e.g. 東京都 to 京都府 removes 東 and adds 府 around the
    // shared 京都.
    const Case cases[] = {
        {"word changed", "I has a apple today", "I have an apple today", "I [-has-] {+have+} [-a-] {+an+} apple today"},
        {"inserted", "the cat sat on mat", "the cat sat on the mat", "the cat sat on {+the +}mat"},
        {"deleted", "this is is a test", "this is a test", "this is [-is -]a test"},
        {"punctuation", "Hello world how are you", "Hello, world! How are you?",
         "[-Hello-] {+Hello,+} [-world-] {+world!+} [-how-] {+How+} are [-you-] {+you?+}"},
        {"line break kept", "first line\nsecond lines here", "first line\nsecond line here",
         "first line\nsecond [-lines-] {+line+} here"},
        {"markup is text", "a <b>bold</b> & more", "a <b>bold</b> & mor", "a <b>bold</b> & [-more-] {+mor+}"},
        {"long text elided", long_before, long_after,
         "… word116 word117 word118 word119 [-teh-] {+the+} word120 word121 word122 word123 …", true,
         words(0, 5) + " "},
        {"right to left", "שלום עולם יפה מאוד היום", "שלום עולם יפה מאד היום", "שלום עולם יפה [-מאוד-] {+מאד+} היום"},
        {"arabic", "مرحبا بالعالم الجميل جدا", "مرحبا بالعالم الجميلة جدا", "مرحبا بالعالم [-الجميل-] {+الجميلة+} جدا"},
        {"CJK", "我今天去了学校。", "我昨天去了学校。", "我[-今-] {+昨+}天去了学校。"},
        {"CJK without spaces, long", std::string(60, 'x') + "。" + std::string("東京都") + std::string(200, 'y'),
         std::string(60, 'x') + "。" + std::string("京都府") + std::string(200, 'y'), "", true,
         "。[-東-]京都{+府+}yyy"},
    };
    // All cases share one popup; forget() at the end of each returns the window to its resting
    // geometry, so no case sees another's state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.original, c.corrected);
        if (!c.shown.empty()) {
            EXPECT_EQ(marked(parts().diff_view->document()), c.shown);
        }
        // The toggle shows exactly when the summary has been cut.
        EXPECT_EQ(parts().diff_toggle->isVisible(), c.elided);
        EXPECT_LE(parts().diff_view->line_count(), 3);
        EXPECT_FALSE(parts().diff_view->verticalScrollBar()->isVisible()) << "the summary is shown uncut";
        expect_laid_out_inside();
        if (c.elided) {
            // Kept so that collapsing again can be checked to restore this exact height.
            const int summary_height = root->height();
            popup->set_diff_expanded(true);
            EXPECT_EQ(parts().diff_toggle->text(), "Show less");
            const std::string whole = marked(parts().diff_view->document());
            EXPECT_EQ(whole.find("…"), std::string::npos);
            EXPECT_NE(whole.find(c.whole_has), std::string::npos) << whole;
            // Only a whole text of more than 20 lines must need the tallest window and a
            // scrollbar; shorter ones may fit below 400.
            if (parts().diff_view->line_count() > 20) {
                EXPECT_EQ(root->height(), 400) << "the whole text needs the tallest window";
                EXPECT_TRUE(parts().diff_view->verticalScrollBar()->isVisible());
            }
            expect_laid_out_inside();
            popup->set_diff_expanded(false);
            EXPECT_EQ(root->height(), summary_height);
        }
        forget();
        // After forgetting, the window is back at 1000,600 with size 400x150.
        EXPECT_EQ(QRect(root->pos(), root->size()), QRect(1000, 600, 400, 150));
    }
}

TEST_F(DiffWindow, ManyChangesShowTheFirstStretchesThatFit) {
    std::string before, after;
    // 300 "alphaN beta" pairs where every tenth beta becomes gamma, i.e. 30 separate changes.
    for (int i = 0; i < 300; ++i) {
        before += "alpha" + std::to_string(i) + " beta ";
        after += "alpha" + std::to_string(i) + (i % 10 == 0 ? " gamma " : " beta ");
    }
    show(before, after);
    const std::string shown = marked(parts().diff_view->document());
    // rfind at position 0 matches only a prefix, so this fails if the summary opens directly on
    // the first change.
    EXPECT_EQ(shown.rfind("[-beta-] {+gamma+}", 0), std::string::npos) << "starts with the ellipsis: " << shown;
    EXPECT_NE(shown.find("alpha0 [-beta-] {+gamma+}"), std::string::npos) << shown;
    // The last three bytes are the UTF-8 encoding of the single ellipsis character.
    EXPECT_EQ(shown.substr(shown.size() - 3), "…");
    EXPECT_LE(parts().diff_view->line_count(), 3);
    expect_laid_out_inside();
}

// The layout runs on the UI thread, which must stay free to serve the clipboard: however large the
// diff, only a bounded part of it is ever laid out, in the summary and in "Show all".
TEST_F(DiffWindow, AHugeDiffLaysOutOnlyABoundedPart) {
    // 4000 words, word0 to word3999.
    const std::string before = words(0, 4000);            // 36 KiB
    const std::string after = words(0, 4000, "changed");  // every word differs
    show(before, after);
    const QString summary = parts().diff_view->document()->toPlainText();
    // Measured in UTF-8 bytes, with 64 bytes of slack over the summary limit.
    EXPECT_LE(summary.toUtf8().size(), static_cast<qsizetype>(DiffView::summary_bytes + 64)) << summary.toStdString();
    EXPECT_TRUE(summary.endsWith("…")) << summary.toStdString();
    // One stretch longer than the summary: cut at its three lines, the rest scrolls.
    EXPECT_LE(parts().diff_view->height(), 3 * parts().diff_view->line_height() + 12);
    EXPECT_TRUE(parts().diff_toggle->isVisible());

    popup->set_diff_expanded(true);
    const QString whole = parts().diff_view->document()->toPlainText();
    EXPECT_LE(whole.toUtf8().size(), static_cast<qsizetype>(DiffView::whole_bytes + 64));
    // The expanded text is bounded too, ending with a notice instead of the rest.
    EXPECT_TRUE(whole.endsWith("… (the rest is not shown)")) << whole.right(80).toStdString();
    // The cut is at the end: the whole view starts at the first word.
    EXPECT_TRUE(whole.startsWith("word0")) << whole.left(80).toStdString();
    expect_laid_out_inside();
}

TEST_F(DiffWindow, GrowsToFitAndReturnsWhenClosedOrOnTheNextCopy) {
    const std::string before = "Their going too the store tomorow, and they has many thing to buy for the party.";
    const std::string after = "They're going to the store tomorrow, and they have many things to buy for the party.";
    show(before, after);
    // These sentences wrap to exactly three lines; the later height comparisons rely on that.
    ASSERT_EQ(parts().diff_view->line_count(), 3);
    const int grown = root->height();
    EXPECT_GT(grown, 150);
    // Growing leaves the window's position where it was.
    EXPECT_EQ(root->pos(), QPoint(1000, 600));

    parts().diff_close->click();
    EXPECT_TRUE(parts().diff_area->isHidden());
    EXPECT_EQ(QRect(root->pos(), root->size()), QRect(1000, 600, 400, 150));

    // The details line grows the window too, and an empty line takes it away again.
    popup->show_details("⚠️ Ollama error: model \"llama9\" not found", MessageKind::warning);
    ASSERT_TRUE(spin_until([&] { return parts().details->isVisible(); }));
    EXPECT_EQ(parts().details->palette().color(QPalette::WindowText).name(), "#d32f2f");
    EXPECT_GT(parts().details->y(), parts().icon_message->geometry().bottom());
    EXPECT_LT(parts().details->y(), parts().loading_label->y());
    // An empty text hides the details and the window shrinks back.
    popup->show_details("", MessageKind::info);
    ASSERT_TRUE(spin_until([&] { return parts().details->isHidden(); }));
    EXPECT_EQ(root->size(), QSize(400, 150));

    // 500 characters plus something that looks like markup: it must be elided to one line, and its
    // tooltip must be escaped.
    popup->show_details(std::string(500, 'x') + " <b>not markup</b>", MessageKind::info);
    show(before, after);
    EXPECT_EQ(parts().details->palette().color(QPalette::WindowText).name(), "#666666");
    EXPECT_EQ(parts().details->textFormat(), Qt::PlainText);
    EXPECT_LE(parts().details->width(), 360) << "one line, elided";
    {
        // The whole line in the tooltip, as text: Qt would render what looks like markup.
        QTextDocument tooltip;
        // Parsing the tooltip as HTML gives back the original characters only if the tags were
        // escaped.
        tooltip.setHtml(parts().details->toolTip());
        EXPECT_EQ(tooltip.toPlainText().toStdString(), std::string(500, 'x') + " <b>not markup</b>");
    }
    // The details line and the diff together need more height than the diff alone.
    EXPECT_GT(root->height(), grown);
    expect_laid_out_inside();
    forget();
    EXPECT_TRUE(parts().details->isHidden()) << "the next copy clears the details";
    EXPECT_EQ(QRect(root->pos(), root->size()), QRect(1000, 600, 400, 150));
}

TEST_F(DiffWindow, SharesTheTallWindowWithTheSettingsPanel) {
    TempHome home;
    popup->toggle_settings();
    ASSERT_NE(parts().settings_window, nullptr);

    // 150 words where only word70 becomes "changed".
    show(words(0, 150), words(0, 70) + " changed " + words(71, 79));
    popup->set_diff_expanded(true);
    // Expanded next to the open panel, the window takes the tallest placement, 400 high at y 450.
    EXPECT_EQ(QRect(root->pos(), root->size()), QRect(1000, 450, 400, 400));
    // Pending layout requests are delivered first, so the geometries below are settled.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Whatever lines the panel holds as its model list loads, its buttons stay whole on screen.
    QPushButton* save = save_button(*parts().settings_window);
    const QRect save_in_root(save->mapTo(root, QPoint(0, 0)), save->size());
    EXPECT_TRUE(save->isVisible());
    EXPECT_LE(save_in_root.bottom(), parts().config_frame->geometry().bottom()) << "the panel keeps its buttons";
    EXPECT_GE(save_in_root.top(), parts().config_frame->geometry().top());
    EXPECT_LE(parts().config_frame->geometry().bottom(), root->height() - 1);
    // The diff view keeps room for at least one line beside the panel.
    EXPECT_GE(parts().diff_view->height(), parts().diff_view->fontMetrics().lineSpacing());
    // The card ends above the settings frame, so the two never overlap.
    EXPECT_LE(parts().card->geometry().bottom(), parts().config_frame->y());
    expect_laid_out_inside();

    popup->toggle_settings();  // the panel closes; the window keeps room for the diff
    EXPECT_GT(root->height(), 150);
    EXPECT_EQ(root->pos(), QPoint(1000, 600));
    expect_laid_out_inside();
}

// Writes like the real clipboard, but only when the test lets it: the window must go on meanwhile.
class HeldClipboard final : public Clipboard {
public:
    explicit HeldClipboard(std::string text) : text_(std::move(text)) {}
    // Returns the current text without waiting; only the write is held.
    std::optional<std::string> read_text() override { return text_; }
    bool replace_text_if_unchanged(const std::string& expected, const std::string& replacement) override {
        // Blocks the calling thread until the test fulfils release_. A promise gives its future
        // only once, so a second write on the same object throws std::future_error.
        release_.get_future().wait();
        // Writes only if the text is still what the caller expects, as a compare-and-swap.
        if (text_ != expected) return false;
        text_ = replacement;
        return true;
    }
    // Public so the test can release the write and read the result.
    std::promise<void> release_;
    std::string text_;
};

TEST_F(DiffWindow, RestoresTheOriginalAndAppliesTheCorrectionAgain) {
    CallLog log;
    const std::string original = "I has a apple";
    const std::string corrected = "I have an apple";
    FakeClipboard clipboard(log, corrected);
    popup->set_clipboard(&clipboard);
    show(original, corrected);
    ASSERT_TRUE(parts().restore->isVisible());
    EXPECT_EQ(parts().restore->text(), "↩️ Restore original");

    struct Step {
        std::optional<std::string> other_copy;  // another application's copy just before the click
        std::string message, clipboard_after, button_after, printed;
    };
    // The button alternates between restoring and reapplying; a copy made by another application
    // in between makes the click change nothing and print nothing.
    const Step steps[] = {
        {{},
         "↩️ Original restored",
         original,
         "✅ Apply correction",
         "↩️ Clipboard restored to the original text.\n"},
        {{},
         "✅ Correction applied again",
         corrected,
         "↩️ Restore original",
         "✅ Clipboard holds the correction again.\n"},
        {"something else", "⚠️ Clipboard changed since; nothing restored.", "something else",
         "↩️ Restore original", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.message);
        // Only the third step hands the fake another application's copy before the click.
        if (step.other_copy) clipboard.changed_by_then = step.other_copy;
        testing::internal::CaptureStdout();
        parts().restore->click();
        // The wait's result is asserted only after the capture has been read, so stdout capture
        // always ends even when the message never appears.
        const bool shown = spin_until([&] { return parts().label->text().toStdString() == step.message; });
        // Flushed before reading the capture so that the printed line is in it.
        console_flush(1s);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), step.printed);
        ASSERT_TRUE(shown) << parts().label->text().toStdString();
        EXPECT_EQ(clipboard.text(), step.clipboard_after);
        EXPECT_EQ(parts().restore->text().toStdString(), step.button_after);
        EXPECT_TRUE(parts().restore->isEnabled());
    }
    EXPECT_TRUE(parts().diff_area->isVisible());

    // A failing write leaves the clipboard unchanged and shows the error in the label.
    clipboard.write_error = "the owner did not answer";
    parts().restore->click();
    EXPECT_TRUE(
        spin_until([&] { return parts().label->text() == "⚠️ Clipboard not changed: the owner did not answer"; }));

    // The next copy forgets the correction: nothing is left to restore.
    forget();
    EXPECT_FALSE(parts().restore->isVisible());
    EXPECT_EQ(root->size(), QSize(400, 150));
    // Detached before the local clipboard is destroyed, since the popup outlives this test body
    // until TearDown.
    popup->set_clipboard(nullptr);
}

TEST_F(DiffWindow, AWaitingClipboardDoesNotFreezeTheWindow) {
    HeldClipboard clipboard("I have an apple");
    popup->set_clipboard(&clipboard);
    show("I has a apple", "I have an apple");
    parts().restore->click();
    // The button stays disabled while the write is blocked, so a second click cannot start another
    // write.
    EXPECT_FALSE(parts().restore->isEnabled()) << "one write at a time";
    popup->update_message("⚙️ Processing Clipboard...", MessageKind::info);
    // This message can only show if the UI thread is not the one waiting in the write.
    EXPECT_TRUE(spin_until([&] { return parts().label->text() == "⚙️ Processing Clipboard..."; }))
        << "the UI thread is stuck in the clipboard write";
    // Lets the blocked write go on; its result is then reported in the label.
    clipboard.release_.set_value();
    EXPECT_TRUE(spin_until([&] { return parts().label->text() == "↩️ Original restored"; }));
    EXPECT_EQ(clipboard.text_, "I has a apple");
    popup->set_clipboard(nullptr);
}

TEST_F(DiffWindow, Screenshot) {
    CallLog log;
    FakeClipboard clipboard(log, "x");
    popup->set_clipboard(&clipboard);
    popup->update_message("✅ Press Ctrl+V to paste", MessageKind::info);
    show("Their going too the store tomorow, and they has many thing to buy for the party.",
         "They're going to the store tomorrow, and they have many things to buy for the party.");
    popup->show_details("ℹ️ 4 words changed", MessageKind::info);
    // The condition never holds, so this just processes events for 100 ms before the grab.
    spin_until([] { return false; }, 100ms);
    const auto file = artifact_dir() / "status-window-diff.png";
    ASSERT_TRUE(root->grab().save(QString::fromStdString(file.string())));
    EXPECT_TRUE(std::filesystem::exists(file));
    popup->set_clipboard(nullptr);
}

TEST(StatusWindowPlace, StaysWithinTheScreen) {
    application();
    QWidget root;
    // Declared after root, so it is destroyed first and leaves root's children before root goes.
    ClipboardProgressPopup popup(&root);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Both placements need a screen whose available area contains the tall rectangle.
    ASSERT_TRUE(screen.contains(QRect(1000, 450, 400, 400))) << "the test screen is a desktop's";
    // true gives the tall placement, 400 high at y 450; false gives 150 high at y 600, the resting
    // geometry the other tests return to.
    place_status_window(&root, true);
    EXPECT_EQ(QRect(root.pos(), root.size()), QRect(1000, 450, 400, 400));
    place_status_window(&root, false);
    EXPECT_EQ(QRect(root.pos(), root.size()), QRect(1000, 600, 400, 150));
}

}  // namespace
