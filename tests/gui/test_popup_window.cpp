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

namespace {

using namespace std::chrono_literals;

std::string text_of(const QLabel* label) { return label->text().toStdString(); }
QString colour(const QWidget* widget, QPalette::ColorRole role) {
    return widget->palette().color(role).name();
}

// Notes the label's text each time it is painted.
class PaintLog : public QObject {
public:
    std::vector<std::string> painted;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted.push_back(static_cast<QLabel*>(watched)->text().toStdString());
        return false;
    }
};

class StatusWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        root = new QWidget;
        popup = new ClipboardProgressPopup(root);
        root->show();
        ASSERT_TRUE(spin_until([&] { return root->windowHandle() && root->windowHandle()->isExposed(); }));
    }
    void TearDown() override {
        delete popup;
        delete root;
    }
    void show_message(const std::string& message) {
        popup->update_message(message);
        ASSERT_TRUE(spin_until([&] { return text_of(popup->parts().label) == message; }));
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

    QFrame* card = popup->parts().card;
    EXPECT_EQ(card->parentWidget(), root);
    EXPECT_EQ(card->frameShape(), QFrame::Box);
    EXPECT_EQ(card->frameShadow(), QFrame::Raised);
    EXPECT_EQ(card->frameWidth(), 2);
    EXPECT_EQ(card->geometry().topLeft(), QPoint(10, 10));
    EXPECT_EQ(card->width(), 380);
    for (QWidget* white : std::initializer_list<QWidget*>{card, popup->parts().menu_bar, popup->parts().icon_message,
                                                           popup->parts().icon, popup->parts().label, popup->parts().loading_label})
        EXPECT_EQ(colour(white, QPalette::Window), "#ffffff") << white->metaObject()->className();

    auto* strip = qobject_cast<QHBoxLayout*>(popup->parts().menu_bar->layout());
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->count(), 0);
    EXPECT_EQ(popup->parts().menu_bar->width(), card->contentsRect().width());
    EXPECT_EQ(popup->parts().menu_bar->y(), card->contentsRect().top());

    EXPECT_EQ(popup->parts().icon->text(), "🤖");
    EXPECT_EQ(popup->parts().icon->font().families().value(0), "Segoe UI Emoji");
    EXPECT_EQ(popup->parts().icon->font().pointSize(), 22);
    EXPECT_EQ(popup->parts().label->x() - (popup->parts().icon->geometry().right() + 1), 10);

    EXPECT_EQ(text_of(popup->parts().label), "Press Ctrl+C to copy");
    EXPECT_EQ(popup->parts().label->font().family(), "Segoe UI");
    EXPECT_EQ(popup->parts().label->font().pointSize(), 11);
    EXPECT_EQ(popup->parts().label->font().weight(), QFont::Bold);
    EXPECT_EQ(colour(popup->parts().label, QPalette::WindowText), "#333333");
    EXPECT_TRUE(popup->parts().label->wordWrap());
    EXPECT_TRUE(popup->parts().label->alignment().testFlag(Qt::AlignLeft));

    EXPECT_EQ(popup->parts().loading_label->font().family(), "Segoe UI");
    EXPECT_EQ(popup->parts().loading_label->font().pointSize(), 10);
    EXPECT_EQ(colour(popup->parts().loading_label, QPalette::WindowText), "#6366f1");
    EXPECT_EQ(text_of(popup->parts().loading_label), "Verbalune is running");  // the immediate first tick

    // Vertical gaps: 1 around the icon row, 5 above the indicator; both rows centred.
    const QRect row = popup->parts().icon_message->geometry();
    EXPECT_EQ(row.top() - (popup->parts().menu_bar->geometry().bottom() + 1), 1);
    EXPECT_EQ(popup->parts().loading_label->y() - (row.bottom() + 1), 1 + 5);
    const QRect inside = card->contentsRect();
    EXPECT_LE(std::abs((row.left() - inside.left()) - (inside.right() - row.right())), 1);
    const QRect dots = popup->parts().loading_label->geometry();
    EXPECT_LE(std::abs((dots.left() - inside.left()) - (inside.right() - dots.right())), 1);

    EXPECT_EQ(popup->parts().config_frame, nullptr);
    EXPECT_EQ(popup->parts().settings_window, nullptr);
    EXPECT_EQ(popup->parts().root_layout, root->layout());
}

TEST_F(StatusWindowTest, WarningsAreRedAndBlankTheIndicator) {
    struct Case {
        const char* message;
        bool warning;
    };
    const Case cases[] = {
        {"⚙️ Processing Clipboard...", false},
        {"✅ Clipboard Processed!", false},
        {"API key Missing", true},
        {"MISSING MODEL", true},
        {"⚠️ Text too short. Skipped.", true},
        {"\u26A0 sign without its emoji selector", false},
        {"🚀 Mendora is ENABLED", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        popup->animate_loading();
        show_message(c.message);
        EXPECT_EQ(colour(popup->parts().label, QPalette::WindowText), c.warning ? "#d32f2f" : "#333333");
        EXPECT_EQ(popup->parts().loading_label->text().isEmpty(), c.warning);
    }
}

TEST_F(StatusWindowTest, TheIndicatorCyclesAndRefillsAfterAWarning) {
    std::vector<std::string> seen{text_of(popup->parts().loading_label)};
    for (int i = 0; i < 4; ++i) {
        popup->animate_loading();
        seen.push_back(text_of(popup->parts().loading_label));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Verbalune is running", "Verbalune is running.",
                                              "Verbalune is running..", "Verbalune is running...",
                                              "Verbalune is running"}));

    show_message("⚠️ Text too short. Skipped.");
    EXPECT_EQ(text_of(popup->parts().loading_label), "");
    EXPECT_TRUE(spin_until([&] { return !popup->parts().loading_label->text().isEmpty(); }, 2s))
        << "the timer never wrote the indicator again";
    EXPECT_TRUE(popup->parts().loading_label->text().startsWith("Verbalune is running"));
}

TEST_F(StatusWindowTest, BackToBackMessagesFromAnotherThreadAreEachDrawnInOrder) {
    PaintLog log;
    popup->parts().label->installEventFilter(&log);
    std::thread sender([&] {
        popup->update_message("✅ Clipboard Processed!");
        popup->update_message("✅ Press Ctrl+V to paste");
    });
    sender.join();
    ASSERT_TRUE(spin_until([&] { return text_of(popup->parts().label) == "✅ Press Ctrl+V to paste"; }));
    spin_until([] { return false; }, 100ms);  // let any stray late update show itself

    std::vector<std::string> order;
    for (const std::string& text : log.painted)
        if (order.empty() || order.back() != text) order.push_back(text);
    EXPECT_EQ(order, (std::vector<std::string>{"✅ Clipboard Processed!", "✅ Press Ctrl+V to paste"}));
    EXPECT_EQ(text_of(popup->parts().label), "✅ Press Ctrl+V to paste");
    popup->parts().label->removeEventFilter(&log);
}

TEST_F(StatusWindowTest, ALongMessageWrapsWithinTheFixedWindow) {
    show_message("⚙️ Processing a clipboard text that is far too long to fit on a single line of "
                 "the status window");
    EXPECT_LE(popup->parts().label->width(), 300);
    EXPECT_GT(popup->parts().label->height(), 2 * QFontMetrics(popup->parts().label->font()).height() - 1);
    EXPECT_EQ(root->size(), QSize(400, 150));
}

}  // namespace
