#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QWidget>

#include "src/config_gui.h"
#include "src/popup_window.h"
#include "support/settings_text.h"
#include "support/temp_home.h"

#include "support/qt_app.h"

namespace {

// The offscreen platform warns about size hints it cannot pass on; those are not the
// program's reports, which the sequences count on stderr.
void quiet_qt(QtMsgType, const QMessageLogContext&, const QString&) {}

const QRect closed_window(1000, 600, 400, 150);
const QRect open_window(1000, 450, 400, 400);

const std::string full_file = R"({
    "model": "chatgpt",
    "ollama_model": "llama3.2",
    "chatgpt_key": "sk-stored-openai",
    "chatgpt_model": "gpt-4o",
    "gemini_key": "",
    "gemini_model": "gemini-pro",
    "theme": "dark"
})";

enum class Act { gear, collapse, choose, type, save, write_file, make_unreadable };

struct Step {
    Act act;
    std::string arg = {};
    std::string text = {};
};

enum class Panel { not_built, hidden, shown };

struct Entry {
    std::string label;
    std::string text;
    bool masked = false;
};

struct Sequence {
    const char* name;
    std::optional<std::string> file;  // the settings file before the first step; none: absent
    std::vector<Step> steps;
    Panel panel;
    std::string choice = {};          // the drop-down's text, when the panel is shown
    std::vector<Entry> entries = {};  // the provider entries, when the panel is shown
    std::optional<std::string> file_after = {};
    int error_lines = 0;
};

void PrintTo(const Sequence& sequence, std::ostream* os) { *os << sequence.name; }

const Step gear{Act::gear};
const Step collapse{Act::collapse};
const Step save{Act::save};
Step choose(std::string option) { return {Act::choose, std::move(option)}; }
Step type(std::string key, std::string text) { return {Act::type, std::move(key), std::move(text)}; }
Step write_file(std::string text) { return {Act::write_file, {}, std::move(text)}; }
const Step make_unreadable{Act::make_unreadable};

const Entry ollama_default{"Ollama Model:", "llama3.2"};

const std::vector<Sequence> sequences = {
    {"FirstPressCreatesDefaultFile", std::nullopt, {gear},
     Panel::shown, "ollama", {ollama_default}, default_file_text},
    {"ChatgptShowsMaskedKeyAndModel", full_file, {gear, choose("ollama"), choose("chatgpt")},
     Panel::shown, "chatgpt", {{"ChatGPT API Key:", "sk-stored-openai", true}, {"ChatGPT Model:", "gpt-4o"}}},
    {"RechoosingShownOptionRebuildsEntries", std::nullopt, {gear, type("ollama_model", "mistral"), choose("ollama")},
     Panel::shown, "ollama", {ollama_default}},
    {"SaveMergesIntoFileKeepingOtherMembers", full_file,
     {gear, choose("gemini"), type("gemini_key", "AIza-new-secret"), type("gemini_model", "gemini-1.5-flash"), save},
     Panel::shown, "gemini", {{"Gemini API Key:", "AIza-new-secret", true}, {"Gemini Model:", "gemini-1.5-flash"}},
     R"({
    "model": "gemini",
    "ollama_model": "llama3.2",
    "chatgpt_key": "sk-stored-openai",
    "chatgpt_model": "gpt-4o",
    "gemini_key": "AIza-new-secret",
    "gemini_model": "gemini-1.5-flash",
    "theme": "dark"
})"},
    {"SaveAppendsNewMembersInPanelOrder", R"({"chatgpt_key": "sk-only", "model": "ollama"})",
     {gear, choose("gemini"), save},
     Panel::shown, "gemini", {{"Gemini API Key:", "", true}, {"Gemini Model:", "gemini-pro"}},
     R"({
    "chatgpt_key": "sk-only",
    "model": "gemini",
    "gemini_key": "",
    "gemini_model": "gemini-pro"
})"},
    {"AfterSaveSwitchingBackShowsSavedValues", std::nullopt,
     {gear, choose("chatgpt"), type("chatgpt_key", "sk-typed-secret"), save, choose("ollama"), choose("chatgpt")},
     Panel::shown, "chatgpt", {{"ChatGPT API Key:", "sk-typed-secret", true}, {"ChatGPT Model:", "gpt-3.5-turbo"}}},
    {"UnknownModelShownWithNoEntriesAndSaveKeepsMembers",
     R"({
    "model": "claude",
    "ollama_model": "phi3",
    "theme": "dark"
})",
     {gear, save}, Panel::shown, "claude", {},
     R"({
    "model": "claude",
    "ollama_model": "phi3",
    "theme": "dark"
})"},
    {"NonStringMemberShownAsItsJsonText", R"({"model": "ollama", "ollama_model": 7})", {gear},
     Panel::shown, "ollama", {{"Ollama Model:", "7"}}},
    {"CollapseThenGearShowsPanelAgain", std::nullopt, {gear, collapse, gear},
     Panel::shown, "ollama", {ollama_default}},
    {"CollapseShrinksWindow", std::nullopt, {gear, collapse}, Panel::hidden},
    {"GearClosesPanel", std::nullopt, {gear, gear}, Panel::hidden},
    {"ReopenedPanelKeepsTypedText", std::nullopt, {gear, type("ollama_model", "phi3"), gear, gear},
     Panel::shown, "ollama", {{"Ollama Model:", "phi3"}}},
    {"UnreadableFileBuildsNoPanelAndReportsEachPress", std::nullopt, {make_unreadable, gear, gear},
     Panel::not_built, {}, {}, std::nullopt, 2},
    {"PanelOpensOnceFileIsReadableAgain", std::nullopt, {make_unreadable, gear, write_file(default_file_text), gear},
     Panel::shown, "ollama", {ollama_default}, default_file_text, 1},
    {"DamagedFileAtSaveIsLeftAloneAndPanelStays", std::nullopt,
     {gear, choose("chatgpt"), type("chatgpt_key", "sk-never-printed"), write_file("{ \"model\": "), save},
     Panel::shown, "chatgpt", {{"ChatGPT API Key:", "sk-never-printed", true}, {"ChatGPT Model:", "gpt-3.5-turbo"}},
     "{ \"model\": ", 1},
};

QWidget* field(const ConfigWindow& panel, const std::string& key) { return panel.input(key); }

class SettingsPanelSequence : public ::testing::TestWithParam<Sequence> {
protected:
    void SetUp() override {
        application();
        previous_handler = qInstallMessageHandler(quiet_qt);
        root = new QWidget;
        popup = new ClipboardProgressPopup(root);
        gear_button = popup->install_settings_gear();
        root->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        delete popup;
        delete root;
        qInstallMessageHandler(previous_handler);
    }

    void run(const Step& step) {
        ConfigWindow* panel = popup->parts().settings_window;
        switch (step.act) {
            case Act::gear:
                gear_button->click();
                break;
            case Act::collapse:
                ASSERT_NE(panel, nullptr);
                panel->collapse_button()->click();
                break;
            case Act::choose: {
                ASSERT_NE(panel, nullptr);
                auto* menu = qobject_cast<QComboBox*>(field(*panel, "model"));
                ASSERT_NE(menu, nullptr);
                const int index = menu->findText(QString::fromStdString(step.arg));
                ASSERT_GE(index, 0) << step.arg;
                menu->setCurrentIndex(index);
                emit menu->activated(index);  // what the drop-down's list sends on a click
                break;
            }
            case Act::type: {
                ASSERT_NE(panel, nullptr);
                auto* entry = qobject_cast<QLineEdit*>(field(*panel, step.arg));
                ASSERT_NE(entry, nullptr) << step.arg;
                entry->selectAll();
                entry->insert(QString::fromStdString(step.text));
                break;
            }
            case Act::save:
                ASSERT_NE(panel, nullptr);
                panel->save_button()->click();
                break;
            case Act::write_file:
                std::filesystem::remove_all(home.config_path());
                home.write_config_text(step.text);
                break;
            case Act::make_unreadable:
                // A folder where the file should be: unreadable even for root.
                std::filesystem::create_directory(home.config_path());
                break;
        }
        QCoreApplication::processEvents();
    }

    TempHome home;
    QtMessageHandler previous_handler = nullptr;
    QWidget* root = nullptr;
    ClipboardProgressPopup* popup = nullptr;
    QPushButton* gear_button = nullptr;
};

std::vector<Entry> shown_entries(const ConfigWindow& panel) {
    const auto labels = panel.provider_entries_area()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    const auto inputs = panel.provider_entries_area()->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly);
    EXPECT_EQ(labels.size(), inputs.size());
    std::vector<Entry> entries;
    for (qsizetype i = 0; i < std::min(labels.size(), inputs.size()); ++i) {
        const QLineEdit* input = inputs[i];
        const bool masked = input->echoMode() == QLineEdit::Password;
        if (masked) {
            EXPECT_EQ(input->displayText(), QString(input->text().size(), '*'));
        }
        entries.push_back({labels[i]->text().toStdString(), input->text().toStdString(), masked});
    }
    return entries;
}

bool operator==(const Entry& a, const Entry& b) {
    return a.label == b.label && a.text == b.text && a.masked == b.masked;
}
void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.label << " \"" << e.text << "\"" << (e.masked ? " masked" : "") << "}";
}

TEST_P(SettingsPanelSequence, EndsInExpectedState) {
    const Sequence& sequence = GetParam();
    if (sequence.file) home.write_config_text(*sequence.file);

    testing::internal::CaptureStderr();
    for (const Step& step : sequence.steps) {
        run(step);
        if (HasFatalFailure()) break;
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), sequence.error_lines) << errors;
    for (const Step& step : sequence.steps)
        if (step.act == Act::type) {
            EXPECT_EQ(errors.find(step.text), std::string::npos) << "typed text on stderr";
        }

    const QRect window = sequence.panel == Panel::shown ? open_window : closed_window;
    EXPECT_EQ(QRect(root->pos(), root->size()), window);
    EXPECT_EQ(root->minimumSize(), root->maximumSize());

    ConfigWindow* panel = popup->parts().settings_window;
    switch (sequence.panel) {
        case Panel::not_built:
            EXPECT_EQ(panel, nullptr);
            EXPECT_EQ(popup->parts().config_frame, nullptr);
            EXPECT_TRUE(root->findChildren<ConfigWindow*>().isEmpty());
            break;
        case Panel::hidden:
            ASSERT_NE(panel, nullptr);
            EXPECT_FALSE(panel->isVisible());
            break;
        case Panel::shown: {
            ASSERT_NE(panel, nullptr);
            EXPECT_TRUE(panel->isVisible());
            EXPECT_EQ(root->findChildren<ConfigWindow*>().size(), 1) << "the panel is built once";
            EXPECT_TRUE(panel->collapse_button()->isVisible());
            EXPECT_EQ(panel->collapse_button()->text(), "⬆️");
            EXPECT_EQ(ConfigWindow::input_text(field(*panel, "model")).toStdString(), sequence.choice);
            EXPECT_EQ(shown_entries(*panel), sequence.entries);
            // Below the card, and whole inside the window.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const QRect frame = popup->parts().config_frame->geometry();
            EXPECT_GT(frame.top(), popup->parts().card->geometry().bottom());
            EXPECT_LE(frame.bottom(), root->height());
            EXPECT_GE(panel->save_button()->mapTo(root, QPoint(0, panel->save_button()->height())).y(), frame.top());
            break;
        }
    }
    if (sequence.file_after) {
        EXPECT_EQ(home.read_config_text(), *sequence.file_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Panel, SettingsPanelSequence, ::testing::ValuesIn(sequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsGear, SitsAtTheRightEndOfTheTopStrip) {
    application();
    TempHome home;
    QWidget root;
    ClipboardProgressPopup popup(&root);
    QPushButton* gear = popup.install_settings_gear();
    root.show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(gear->text(), "⚙️");
    EXPECT_EQ(gear->parentWidget(), popup.parts().menu_bar);
    EXPECT_EQ(popup.parts().menu_bar->width() - gear->geometry().right() - 1, 5);
    EXPECT_EQ(gear->geometry().top(), 4);
}

}  // namespace
