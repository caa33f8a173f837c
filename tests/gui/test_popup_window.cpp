#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "ui/popup_window.h"

#include "support/qt_app.h"
#include "support/status_window_parts.h"
#include "support/stub_server.h"

namespace {

using namespace std::chrono_literals;

std::string text_of(const QLabel* label) { return label->text().toStdString(); }
QString colour(const QWidget* widget, QPalette::ColorRole role) { return widget->palette().color(role).name(); }

// Notes the label's text each time it is painted.
class PaintLog : public QObject {
public:
    std::vector<std::string> painted;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted.push_back(static_cast<QLabel*>(watched)->text().toStdString());
        return false;
    }
};

class StatusWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        root = new QWidget;
        popup = new ClipboardProgressPopup(root, unreachable_endpoints());
        root->show();
        ASSERT_TRUE(spin_until([&] { return root->windowHandle() && root->windowHandle()->isExposed(); }));
    }
    void TearDown() override {
        delete popup;
        delete root;
    }
    void show_message(const std::string& message, MessageKind kind = MessageKind::info) {
        popup->update_message(message, kind);
        ASSERT_TRUE(spin_until([&] { return text_of(status_window_parts(root).label) == message; }));
    }

    QWidget* root = nullptr;
    ClipboardProgressPopup* popup = nullptr;
};

TEST_F(StatusWindowTest, WindowPropertiesAndLayout) {
    EXPECT_EQ(root->windowTitle(), "Verbalune");
    EXPECT_EQ(root->pos(), QPoint(1000, 600));
    EXPECT_EQ(root->size(), QSize(400, 150));
    EXPECT_EQ(root->minimumSize(), QSize(400, 150));
    EXPECT_EQ(root->maximumSize(), QSize(400, 150));
    EXPECT_TRUE(root->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(colour(root, QPalette::Window), "#e7ecff");

    QFrame* card = status_window_parts(root).card;
    EXPECT_EQ(card->parentWidget(), root);
    EXPECT_EQ(card->frameShape(), QFrame::Box);
    EXPECT_EQ(card->frameShadow(), QFrame::Raised);
    EXPECT_EQ(card->frameWidth(), 2);
    EXPECT_EQ(card->geometry().topLeft(), QPoint(10, 10));
    EXPECT_EQ(card->width(), 380);
    for (QWidget* white : std::initializer_list<QWidget*>{
             card, status_window_parts(root).menu_bar, status_window_parts(root).icon_message,
             status_window_parts(root).icon, status_window_parts(root).label, status_window_parts(root).loading_label})
        EXPECT_EQ(colour(white, QPalette::Window), "#ffffff") << white->metaObject()->className();

    auto* strip = qobject_cast<QHBoxLayout*>(status_window_parts(root).menu_bar->layout());
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->count(), 0);
    EXPECT_EQ(status_window_parts(root).menu_bar->width(), card->contentsRect().width());
    EXPECT_EQ(status_window_parts(root).menu_bar->y(), card->contentsRect().top());

    EXPECT_EQ(status_window_parts(root).icon->text(), "🤖");
    EXPECT_EQ(status_window_parts(root).icon->font().families().value(0), "Segoe UI Emoji");
    EXPECT_EQ(status_window_parts(root).icon->font().pointSize(), 22);
    EXPECT_EQ(status_window_parts(root).label->x() - (status_window_parts(root).icon->geometry().right() + 1), 10);

    EXPECT_EQ(text_of(status_window_parts(root).label), "Press Ctrl+C to copy");
    EXPECT_EQ(status_window_parts(root).label->font().family(), "Segoe UI");
    EXPECT_EQ(status_window_parts(root).label->font().pointSize(), 11);
    EXPECT_EQ(status_window_parts(root).label->font().weight(), QFont::Bold);
    EXPECT_EQ(colour(status_window_parts(root).label, QPalette::WindowText), "#333333");
    EXPECT_TRUE(status_window_parts(root).label->wordWrap());
    EXPECT_TRUE(status_window_parts(root).label->alignment().testFlag(Qt::AlignLeft));

    EXPECT_EQ(status_window_parts(root).loading_label->font().family(), "Segoe UI");
    EXPECT_EQ(status_window_parts(root).loading_label->font().pointSize(), 10);
    EXPECT_EQ(colour(status_window_parts(root).loading_label, QPalette::WindowText), "#6366f1");
    EXPECT_EQ(text_of(status_window_parts(root).loading_label), "Verbalune is running");  // the immediate first tick

    // Vertical gaps: 1 around the icon row, 5 above the indicator; both rows centred.
    const QRect row = status_window_parts(root).icon_message->geometry();
    EXPECT_EQ(row.top() - (status_window_parts(root).menu_bar->geometry().bottom() + 1), 1);
    EXPECT_EQ(status_window_parts(root).loading_label->y() - (row.bottom() + 1), 1 + 5);
    const QRect inside = card->contentsRect();
    EXPECT_LE(std::abs((row.left() - inside.left()) - (inside.right() - row.right())), 1);
    const QRect dots = status_window_parts(root).loading_label->geometry();
    EXPECT_LE(std::abs((dots.left() - inside.left()) - (inside.right() - dots.right())), 1);

    EXPECT_EQ(status_window_parts(root).config_frame, nullptr);
    EXPECT_EQ(status_window_parts(root).settings_window, nullptr);
    EXPECT_EQ(status_window_parts(root).root_layout, root->layout());
}

TEST_F(StatusWindowTest, WarningsAreRedAndBlankTheIndicator) {
    // The kind decides, never the words: a warning sign in an info message (a provider's text
    // quoted back) is not a warning.
    struct Case {
        const char* message;
        bool warning;
    };
    const Case cases[] = {
        {"⚙️ Processing Clipboard...", false},
        {"✅ Clipboard Processed!", false},
        {"ChatGPT API key missing", true},
        {"⚠️ Text too short. Skipped.", true},
        {"⚠️ quoted, but sent as information", false},
        {"🚀 Mendora is ENABLED", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        popup->animate_loading();
        show_message(c.message, c.warning ? MessageKind::warning : MessageKind::info);
        EXPECT_EQ(colour(status_window_parts(root).label, QPalette::WindowText), c.warning ? "#d32f2f" : "#333333");
        EXPECT_EQ(status_window_parts(root).loading_label->text().isEmpty(), c.warning);
    }
}

TEST_F(StatusWindowTest, TheIndicatorCyclesAndRefillsAfterAWarning) {
    std::vector<std::string> seen{text_of(status_window_parts(root).loading_label)};
    for (int i = 0; i < 4; ++i) {
        popup->animate_loading();
        seen.push_back(text_of(status_window_parts(root).loading_label));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Verbalune is running", "Verbalune is running.", "Verbalune is running..",
                                              "Verbalune is running...", "Verbalune is running"}));

    show_message("⚠️ Text too short. Skipped.", MessageKind::warning);
    EXPECT_EQ(text_of(status_window_parts(root).loading_label), "");
    EXPECT_TRUE(spin_until([&] { return !status_window_parts(root).loading_label->text().isEmpty(); }, 2s))
        << "the timer never wrote the indicator again";
    EXPECT_TRUE(status_window_parts(root).loading_label->text().startsWith("Verbalune is running"));
}

TEST_F(StatusWindowTest, BackToBackMessagesFromAnotherThreadAreEachDrawnInOrder) {
    PaintLog log;
    status_window_parts(root).label->installEventFilter(&log);
    std::thread sender([&] {
        popup->update_message("✅ Clipboard Processed!", MessageKind::info);
        popup->update_message("✅ Press Ctrl+V to paste", MessageKind::info);
    });
    sender.join();
    ASSERT_TRUE(spin_until([&] { return text_of(status_window_parts(root).label) == "✅ Press Ctrl+V to paste"; }));
    spin_until([] { return false; }, 100ms);  // let any stray late update show itself

    std::vector<std::string> order;
    for (const std::string& text : log.painted)
        if (order.empty() || order.back() != text) order.push_back(text);
    EXPECT_EQ(order, (std::vector<std::string>{"✅ Clipboard Processed!", "✅ Press Ctrl+V to paste"}));
    EXPECT_EQ(text_of(status_window_parts(root).label), "✅ Press Ctrl+V to paste");
    status_window_parts(root).label->removeEventFilter(&log);
}

TEST_F(StatusWindowTest, ALongMessageWrapsWithinTheFixedWindow) {
    show_message(
        "⚙️ Processing a clipboard text that is far too long to fit on a single line of "
        "the status window");
    EXPECT_LE(status_window_parts(root).label->width(), 300);
    EXPECT_GT(status_window_parts(root).label->height(),
              2 * QFontMetrics(status_window_parts(root).label->font()).height() - 1);
    EXPECT_EQ(root->size(), QSize(400, 150));
}

}  // namespace
