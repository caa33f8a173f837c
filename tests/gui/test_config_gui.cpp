#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QWidget>

#include "support/settings_text.h"
#include "support/stub_server.h"
#include "support/temp_home.h"
#include "ui/config_gui.h"
#include "ui/popup_window.h"

#include "support/qt_app.h"
#include "support/status_window_parts.h"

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
    std::string message = {};  // how the panel's message line starts; empty: the line is hidden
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
const Entry ollama_url_default{"Ollama URL:", "http://127.0.0.1:11434"};
const Entry chatgpt_url_default{"ChatGPT API URL:", "https://api.openai.com/v1"};

const std::string deep_file =
    R"({"model": "ollama", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";

const std::vector<Sequence> sequences = {
    {"FirstPressCreatesDefaultFile",
     std::nullopt,
     {gear},
     Panel::shown,
     "ollama",
     {ollama_default, ollama_url_default},
     default_file_text},
    {"ChatgptShowsMaskedKeyAndModel",
     full_file,
     {gear, choose("ollama"), choose("chatgpt")},
     Panel::shown,
     "chatgpt",
     {{"ChatGPT API Key:", "sk-stored-openai", true}, {"ChatGPT Model:", "gpt-4o"}, chatgpt_url_default}},
    {"RechoosingShownOptionRebuildsEntries",
     std::nullopt,
     {gear, type("ollama_model", "mistral"), choose("ollama")},
     Panel::shown,
     "ollama",
     {ollama_default, ollama_url_default}},
    {"SaveMergesIntoFileKeepingOtherMembers",
     full_file,
     {gear, choose("gemini"), type("gemini_key", "AIza-new-secret"), type("gemini_model", "gemini-1.5-flash"), save},
     Panel::shown,
     "gemini",
     {{"Gemini API Key:", "AIza-new-secret", true}, {"Gemini Model:", "gemini-1.5-flash"}},
     R"({
    "model": "gemini",
    "ollama_model": "llama3.2",
    "chatgpt_key": "sk-stored-openai",
    "chatgpt_model": "gpt-4o",
    "gemini_key": "AIza-new-secret",
    "gemini_model": "gemini-1.5-flash",
    "theme": "dark"
})",
     0,
     "Saved"},
    {"SaveAppendsNewMembersInPanelOrder",
     R"({"chatgpt_key": "sk-only", "model": "ollama"})",
     {gear, choose("gemini"), save},
     Panel::shown,
     "gemini",
     {{"Gemini API Key:", "", true}, {"Gemini Model:", "gemini-pro"}},
     R"({
    "chatgpt_key": "sk-only",
    "model": "gemini",
    "gemini_key": "",
    "gemini_model": "gemini-pro"
})",
     0,
     "Saved"},
    {"AfterSaveSwitchingBackShowsSavedValues",
     std::nullopt,
     {gear, choose("chatgpt"), type("chatgpt_key", "sk-typed-secret"), save, choose("ollama"), choose("chatgpt")},
     Panel::shown,
     "chatgpt",
     {{"ChatGPT API Key:", "sk-typed-secret", true}, {"ChatGPT Model:", "gpt-3.5-turbo"}, chatgpt_url_default},
     std::nullopt,
     0,
     "Saved"},
    {"UnknownModelShownWithNoEntriesAndSaveKeepsMembers",
     R"({
    "model": "claude",
    "ollama_model": "phi3",
    "theme": "dark"
})",
     {gear, save},
     Panel::shown,
     "claude",
     {},
     R"({
    "model": "claude",
    "ollama_model": "phi3",
    "theme": "dark"
})",
     0,
     "Saved"},
    {"NonStringMemberShownAsItsJsonText",
     R"({"model": "ollama", "ollama_model": 7})",
     {gear},
     Panel::shown,
     "ollama",
     {{"Ollama Model:", "7"}, ollama_url_default}},
    {"CollapseThenGearShowsPanelAgain",
     std::nullopt,
     {gear, collapse, gear},
     Panel::shown,
     "ollama",
     {ollama_default, ollama_url_default}},
    {"CollapseShrinksWindow", std::nullopt, {gear, collapse}, Panel::hidden},
    {"GearClosesPanel", std::nullopt, {gear, gear}, Panel::hidden},
    {"ReopenedPanelKeepsTypedText",
     std::nullopt,
     {gear, type("ollama_model", "phi3"), gear, gear},
     Panel::shown,
     "ollama",
     {{"Ollama Model:", "phi3"}, ollama_url_default}},
    {"UnreadableFileBuildsNoPanelAndReportsEachPress",
     std::nullopt,
     {make_unreadable, gear, gear},
     Panel::not_built,
     {},
     {},
     std::nullopt,
     2},
    {"PanelOpensOnceFileIsReadableAgain",
     std::nullopt,
     {make_unreadable, gear, write_file(default_file_text), gear},
     Panel::shown,
     "ollama",
     {ollama_default, ollama_url_default},
     default_file_text,
     1},
    {"DamagedFileAtSaveIsLeftAloneAndPanelStays",
     std::nullopt,
     {gear, choose("chatgpt"), type("chatgpt_key", "sk-never-printed"), write_file("{ \"model\": "), save},
     Panel::shown,
     "chatgpt",
     {{"ChatGPT API Key:", "sk-never-printed", true}, {"ChatGPT Model:", "gpt-3.5-turbo"}, chatgpt_url_default},
     "{ \"model\": ",
     1,
     "⚠️ Settings not saved. "},
    // Copying or writing a document this deep would overflow the stack: refused as it is read.
    {"DeeplyNestedFileAtSaveIsLeftAloneAndPanelStays",
     std::nullopt,
     {gear, write_file(deep_file), save},
     Panel::shown,
     "ollama",
     {ollama_default, ollama_url_default},
     deep_file,
     1,
     "⚠️ Settings not saved. Cannot read settings file"},
    {"DeeplyNestedFileBuildsNoPanel", deep_file, {gear}, Panel::not_built, {}, {}, deep_file, 1},
    {"ReopeningShowsTheFileAsItIsNow",
     std::nullopt,
     {gear, type("ollama_model", "phi3"), gear,
      write_file(R"({"model": "ollama", "ollama_model": "qwen2.5", "ollama_url": "http://127.0.0.1:1"})"), gear, save},
     Panel::shown,
     "ollama",
     {{"Ollama Model:", "qwen2.5"}, {"Ollama URL:", "http://127.0.0.1:1"}},
     R"({
    "model": "ollama",
    "ollama_model": "qwen2.5",
    "ollama_url": "http://127.0.0.1:1"
})",
     0,
     "Saved"},
    {"DefaultUrlIsNotWritten",
     R"({"model": "ollama", "ollama_model": "llama3.2"})",
     {gear, save},
     Panel::shown,
     "ollama",
     {ollama_default, ollama_url_default},
     R"({
    "model": "ollama",
    "ollama_model": "llama3.2"
})",
     0,
     "Saved"},
    {"ChangedUrlIsWrittenTrimmed",
     R"({"model": "chatgpt", "chatgpt_model": "local"})",
     {gear, type("chatgpt_url", " http://127.0.0.1:1234/v1 "), save},
     Panel::shown,
     "chatgpt",
     {{"ChatGPT API Key:", "", true}, {"ChatGPT Model:", "local"}, {"ChatGPT API URL:", " http://127.0.0.1:1234/v1 "}},
     R"({
    "model": "chatgpt",
    "chatgpt_model": "local",
    "chatgpt_key": "",
    "chatgpt_url": "http://127.0.0.1:1234/v1"
})",
     0,
     "Saved"},
    {"UrlAlreadyInFileIsKeptEvenAtDefault",
     R"({"model": "ollama", "ollama_url": "http://127.0.0.1:9"})",
     {gear, type("ollama_url", "http://127.0.0.1:11434"), save},
     Panel::shown,
     "ollama",
     {{"Ollama Model:", "llama3.2"}, ollama_url_default},
     R"({
    "model": "ollama",
    "ollama_url": "http://127.0.0.1:11434",
    "ollama_model": "llama3.2"
})",
     0,
     "Saved"},
};

QWidget* field(const ConfigWindow& panel, const std::string& key) { return input(panel, key); }

class SettingsPanelSequence : public ::testing::TestWithParam<Sequence> {
protected:
    void SetUp() override {
        application();
        previous_handler = qInstallMessageHandler(quiet_qt);
        root = new QWidget;
        popup = new ClipboardProgressPopup(root, unreachable_endpoints());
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
        ConfigWindow* panel = status_window_parts(root).settings_window;
        switch (step.act) {
        case Act::gear:
            gear_button->click();
            break;
        case Act::collapse:
            ASSERT_NE(panel, nullptr);
            collapse_button(*panel)->click();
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
            QWidget* input = field(*panel, step.arg);
            auto* entry = qobject_cast<QLineEdit*>(input);
            if (auto* box = qobject_cast<QComboBox*>(input)) entry = box->lineEdit();
            ASSERT_NE(entry, nullptr) << step.arg;
            entry->selectAll();
            entry->insert(QString::fromStdString(step.text));
            break;
        }
        case Act::save:
            ASSERT_NE(panel, nullptr);
            save_button(*panel)->click();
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
    std::vector<Entry> entries;
    for (const std::string& key : panel.provider_keys()) {
        const QLabel* label = label_of(panel, key);
        QWidget* input = ::input(panel, key);
        EXPECT_TRUE(label != nullptr && input != nullptr) << key;
        if (label == nullptr || input == nullptr) continue;
        EXPECT_TRUE(provider_entries_area(panel)->isAncestorOf(input)) << key;
        const auto* entry = qobject_cast<const QLineEdit*>(input);
        const bool masked = entry != nullptr && entry->echoMode() == QLineEdit::Password;
        if (masked) {
            EXPECT_EQ(entry->displayText(), QString(entry->text().size(), '*'));
        }
        entries.push_back({label->text().toStdString(), input_text(input).toStdString(), masked});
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

    ConfigWindow* panel = status_window_parts(root).settings_window;
    switch (sequence.panel) {
    case Panel::not_built:
        EXPECT_EQ(panel, nullptr);
        EXPECT_EQ(status_window_parts(root).config_frame, nullptr);
        EXPECT_TRUE(root->findChildren<ConfigWindow*>().isEmpty());
        break;
    case Panel::hidden:
        ASSERT_NE(panel, nullptr);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_FALSE(status_window_parts(root).config_frame->isVisible()) << "the panel's frame stays under the card";
        break;
    case Panel::shown: {
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_EQ(root->findChildren<ConfigWindow*>().size(), 1) << "the panel is built once";
        EXPECT_TRUE(collapse_button(*panel)->isVisible());
        EXPECT_EQ(collapse_button(*panel)->text(), "⬆️");
        EXPECT_EQ(input_text(field(*panel, "model")).toStdString(), sequence.choice);
        EXPECT_EQ(shown_entries(*panel), sequence.entries);
        if (sequence.message.empty()) {
            EXPECT_TRUE(message_line(*panel)->isHidden()) << message_line(*panel)->text().toStdString();
        } else {
            EXPECT_TRUE(message_line(*panel)->text().toStdString().starts_with(sequence.message))
                << message_line(*panel)->text().toStdString();
            EXPECT_FALSE(message_line(*panel)->isHidden());
        }
        // Below the card, and whole inside the window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect frame = status_window_parts(root).config_frame->geometry();
        EXPECT_GT(frame.top(), status_window_parts(root).card->geometry().bottom());
        EXPECT_LE(frame.bottom(), root->height());
        EXPECT_GE(save_button(*panel)->mapTo(root, QPoint(0, save_button(*panel)->height())).y(), frame.top());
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
    EXPECT_EQ(gear->parentWidget(), status_window_parts(&root).menu_bar);
    EXPECT_EQ(status_window_parts(&root).menu_bar->width() - gear->geometry().right() - 1, 5);
    EXPECT_EQ(gear->geometry().top(), 4);
}

// --- models, Test, masked entries ------------------------------------------------------------

const std::string openai_key = "sk-proj-Gu1T3stK3yZ9y8x7w6v5";

std::string tags_reply(const std::vector<std::string>& names) {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& name : names)
        models.push_back({{"name", name},
                          {"model", name},
                          {"modified_at", "2024-10-01T12:00:00Z"},
                          {"size", 1},
                          {"digest", "a80c4f17acd5"},
                          {"details", {{"format", "gguf"}, {"family", "llama"}}}});
    return nlohmann::ordered_json{{"models", models}}.dump();
}

class PanelWithServers : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        previous_handler = qInstallMessageHandler(quiet_qt);
        endpoints = unreachable_endpoints();
        endpoints.ollama = {ollama.base_url(), {}, std::chrono::seconds(2), std::chrono::seconds(5)};
        endpoints.chatgpt = {chatgpt.base_url() + "/v1", chatgpt.ca_bundle(), std::chrono::seconds(2),
                             std::chrono::seconds(5)};
    }
    void TearDown() override {
        delete popup;
        delete root;
        qInstallMessageHandler(previous_handler);
    }

    ConfigWindow& open_panel(const std::string& file) {
        home.write_config_text(file);
        root = new QWidget;
        popup = new ClipboardProgressPopup(root, endpoints);
        popup->install_settings_gear()->click();
        root->show();
        QCoreApplication::processEvents();
        EXPECT_NE(status_window_parts(root).settings_window, nullptr);
        return *status_window_parts(root).settings_window;
    }

    static QComboBox* models_of(const ConfigWindow& panel, const char* key) {
        return qobject_cast<QComboBox*>(input(panel, key));
    }
    static std::vector<std::string> items(const QComboBox* box) {
        std::vector<std::string> names;
        for (int i = 0; i < box->count(); ++i) names.push_back(box->itemText(i).toStdString());
        return names;
    }
    static std::string line(const QLabel* label) { return label->isHidden() ? "" : label->text().toStdString(); }

    TempHome home;
    StubServer ollama;
    StubServer chatgpt{StubServer::Scheme::https};
    Endpoints endpoints;
    QtMessageHandler previous_handler = nullptr;
    QWidget* root = nullptr;
    ClipboardProgressPopup* popup = nullptr;
};

TEST_F(PanelWithServers, ListFillsInTheBackgroundAndASavedNameNotInItStaysMarked) {
    ollama.reply({.body = tags_reply({"qwen2.5:7b", "mistral:latest"}), .delay = std::chrono::milliseconds(300)});
    ConfigWindow& panel = open_panel(R"({"model": "ollama", "ollama_model": "llama3"})");
    // The panel is there at once; the list comes later.
    EXPECT_TRUE(panel.models_loading());
    EXPECT_EQ(line(models_line(panel)), "loading…");

    ASSERT_TRUE(spin_until([&] { return !panel.models_loading(); }));
    QComboBox* box = models_of(panel, "ollama_model");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isEditable());
    EXPECT_EQ(items(box), (std::vector<std::string>{"mistral:latest", "qwen2.5:7b"}));
    EXPECT_EQ(box->currentText(), "llama3");
    EXPECT_EQ(line(models_line(panel)), "llama3 (not found at the provider)");

    // Picking a listed model clears the mark, and Save writes the pick.
    box->setCurrentIndex(box->findText("qwen2.5:7b"));
    EXPECT_EQ(line(models_line(panel)), "");
    save_button(panel)->click();
    EXPECT_NE(home.read_config_text().find(R"("ollama_model": "qwen2.5:7b")"), std::string::npos);

    // ↻ asks again.
    refresh_button(panel)->click();
    ASSERT_TRUE(spin_until([&] { return !panel.models_loading() && ollama.requests().size() == 2; }));
    for (const auto& request : ollama.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/api/tags");
    }
}

// A server naming more models than the list offers: the rest is said, and cannot be picked.
TEST_F(PanelWithServers, AnOverlongListSaysHowManyMoreThereAre) {
    std::vector<std::string> names;
    for (int i = 0; i < 2100; ++i) names.push_back("m" + std::to_string(10000 + i));
    ollama.reply({.body = tags_reply(names)});
    ConfigWindow& panel = open_panel(R"({"model": "ollama", "ollama_model": "m10000"})");
    ASSERT_TRUE(spin_until([&] { return !panel.models_loading(); }));
    QComboBox* box = models_of(panel, "ollama_model");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->count(), 2001);
    EXPECT_EQ(box->itemText(1999).toStdString(), "m11999");
    EXPECT_EQ(box->itemText(2000).toStdString(), "…and 100 more");
    EXPECT_FALSE(box->model()->flags(box->model()->index(2000, 0)).testFlag(Qt::ItemIsEnabled));
    EXPECT_EQ(box->currentText(), "m10000");
}

TEST_F(PanelWithServers, KeyFirstThenTheKeysModelsAndAFailureInOneLineWithoutTheKey) {
    chatgpt.handle([](const RecordedRequest& request) {
        if (request.header("Authorization") != "Bearer " + openai_key)
            return StubReply{.status = 401,
                             .body = R"({"error":{"message":"Incorrect API key provided: )" +
                                     request.header("Authorization").value_or("").substr(7, 14) +
                                     R"(...","type":"invalid_request_error","code":"invalid_api_key"}})"};
        return StubReply{
            .body = R"({"object":"list","data":[{"id":"gpt-4o","object":"model","created":1,"owned_by":"system"}]})"};
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ConfigWindow& panel = open_panel(R"({"model": "chatgpt", "chatgpt_model": "gpt-4o"})");
    EXPECT_EQ(line(models_line(panel)), "Enter the API key to see the available models.");
    EXPECT_TRUE(chatgpt.requests().empty());

    auto* key = qobject_cast<QLineEdit*>(input(panel, "chatgpt_key"));
    ASSERT_NE(key, nullptr);
    key->setText(QString::fromStdString(openai_key + "-wrong"));
    emit key->editingFinished();
    ASSERT_TRUE(spin_until([&] { return !panel.models_loading(); }));
    const std::string failure = line(models_line(panel));
    EXPECT_TRUE(failure.starts_with("⚠️ Models not listed: HTTP 401: Incorrect API key provided: [API key]"))
        << failure;

    key->setText(QString::fromStdString(openai_key));
    emit key->editingFinished();
    ASSERT_TRUE(spin_until([&] { return !panel.models_loading(); }));
    EXPECT_EQ(items(models_of(panel, "chatgpt_model")), std::vector<std::string>{"gpt-4o"});
    EXPECT_EQ(line(models_line(panel)), "");

    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& text : {failure, out, err})
        EXPECT_EQ(text.find(openai_key.substr(8, 10)), std::string::npos) << text;
}

TEST_F(PanelWithServers, TestUsesTheUnsavedValuesSavesNothingAndIgnoresASecondPress) {
    ollama.handle([](const RecordedRequest& request) {
        if (request.path == "/api/tags") return StubReply{.body = tags_reply({"llama3.2:latest"})};
        return StubReply{.body = R"({"model":"mistral","response":"This sentence has an error.","done":true})",
                         .delay = std::chrono::milliseconds(300)};
    });
    ConfigWindow& panel = open_panel(default_file_text);
    ASSERT_TRUE(spin_until([&] { return !panel.models_loading(); }));
    models_of(panel, "ollama_model")->setEditText("mistral");

    test_button(panel)->click();
    test_button(panel)->click();
    EXPECT_TRUE(panel.test_running());
    ASSERT_TRUE(spin_until([&] { return !panel.test_running(); }));
    const std::string result = line(message_line(panel));
    EXPECT_TRUE(result.starts_with("✅ Ollama answered in ")) << result;
    EXPECT_TRUE(result.ends_with(" ms")) << result;

    std::vector<RecordedRequest> asked;
    for (const auto& request : ollama.requests())
        if (request.path == "/api/generate") asked.push_back(request);
    ASSERT_EQ(asked.size(), 1u) << "the second press sent another request";
    EXPECT_EQ(nlohmann::json::parse(asked[0].body).value("model", ""), "mistral");
    EXPECT_EQ(home.read_config_text(), default_file_text) << "Test saved the values";

    // A failure is the client's one line.
    ollama.reply({.status = 404, .body = R"({"error":"model \"mistral\" not found, try pulling it first"})"});
    test_button(panel)->click();
    ASSERT_TRUE(spin_until([&] { return !panel.test_running(); }));
    EXPECT_EQ(
        line(message_line(panel)),
        "⚠️ Ollama error: HTTP 404: model \"mistral\" not found, try pulling it first — pick an available model "
        "in the settings");
}

TEST_F(PanelWithServers, EverythingFitsInTheWindowWithTheLongestProvider) {
    ConfigWindow& panel = open_panel(R"({"model": "chatgpt", "chatgpt_key": "sk-x"})");
    ASSERT_TRUE(spin_until([&] { return !panel.models_loading(); }));
    save_button(panel)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    const QRect frame = status_window_parts(root).config_frame->geometry();
    EXPECT_LE(frame.bottom(), root->height());
    const QPoint message_bottom = message_line(panel)->mapTo(root, QPoint(0, message_line(panel)->height()));
    EXPECT_LE(message_bottom.y(), frame.bottom()) << "the message line is cut off";
}

TEST(MaskedKeyEntry, CutKeysLeaveTheKeyInPlace) {
    application();
    TempHome home;
    home.write_config_text(R"({"model": "gemini", "gemini_key": "AIza-keep-me"})");
    QWidget root;
    ConfigWindow panel(&root, &root, unreachable_endpoints());
    root.show();
    auto* key = qobject_cast<QLineEdit*>(input(panel, "gemini_key"));
    ASSERT_NE(key, nullptr);
    key->setFocus();
    for (const QKeySequence& cut : QKeySequence::keyBindings(QKeySequence::Cut)) {
        key->selectAll();
        const QKeyCombination combination = cut[0];
        QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
        QApplication::sendEvent(key, &press);
        EXPECT_EQ(key->text().toStdString(), "AIza-keep-me") << cut.toString().toStdString();
    }
    EXPECT_FALSE(QKeySequence::keyBindings(QKeySequence::Cut).isEmpty());
    // An unmasked entry still cuts.
    auto* model = qobject_cast<QComboBox*>(input(panel, "gemini_model"));
    ASSERT_NE(model, nullptr);
    model->lineEdit()->selectAll();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::ControlModifier);
    QApplication::sendEvent(model->lineEdit(), &press);
    EXPECT_EQ(model->currentText().toStdString(), "");
    // The model list's worker must not outlive the test binary.
    EXPECT_TRUE(spin_until([&] { return !panel.models_loading(); }));
}

}  // namespace
