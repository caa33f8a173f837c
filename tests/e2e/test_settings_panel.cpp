#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>

#include "support/desktop.h"
#include "support/poll.h"
#include "support/stub_server.h"
#include "support/x_session.h"

namespace {

// Centres of the panel's widgets in window coordinates. The window never moves and its
// contents have fixed places: the gear in the card's top strip, then the panel's rows.
struct Spot {
    int x, y;
};
// With the line under the model entry showing one line for ChatGPT (no key yet, or the
// listing's outcome) and hidden for Ollama (its list holds the chosen model).
constexpr Spot gear{376, 23};
constexpr Spot provider_menu{199, 153};
constexpr Spot first_entry{199, 201};
constexpr Spot ollama_model_arrow{330, 202};
constexpr Spot ollama_save{225, 281};
constexpr Spot chatgpt_save{225, 342};

const std::string new_model = "mistral-e2e";

// Ollama's list of installed models, as GET /api/tags gives it.
std::string installed_models() {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const char* name : {"llama3.2:latest", "mistral-e2e:latest"})
        models.push_back({{"name", name},
                          {"model", name},
                          {"modified_at", "2024-10-01T12:00:00Z"},
                          {"size", 2019393189},
                          {"digest", "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72"},
                          {"details", {{"format", "gguf"}, {"family", "llama"}, {"parameter_size", "3.2B"}}}});
    return nlohmann::ordered_json{{"models", models}}.dump();
}

StubReply ollama_server(const RecordedRequest& request) {
    if (request.path == "/api/tags") return {.body = installed_models()};
    return {.body = ollama_generate_reply("This is a test sentence.")};
}

const std::string typed_key = "sk-e2e-Zq7vXk2PwL9";

class SettingsPanel : public ::testing::Test {
protected:
    std::string id() const {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", window);
        return text;
    }

    void click(Spot spot) {
        ASSERT_EQ(session
                      .run({"xdotool", "mousemove", "--window", id(), std::to_string(spot.x), std::to_string(spot.y),
                            "click", "1"})
                      .status,
                  0);
    }

    bool has_geometry(const std::string& geometry) {
        return wait_until([&] {
            return session.run({"xwininfo", "-id", id()}).out.find("-geometry " + geometry + "\n") != std::string::npos;
        });
    }

    // Mapped windows of mendora: the status window, plus the drop-down's list while it is open.
    std::size_t visible_windows() {
        const CommandResult found =
            session.run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(session.mendora().pid())});
        return static_cast<std::size_t>(std::count(found.out.begin(), found.out.end(), '\n'));
    }

    // Opens the drop-down with a click and picks an option by its first letter, as a user can.
    void choose(const std::string& first_letter) {
        click(provider_menu);
        ASSERT_TRUE(wait_until([&] { return visible_windows() >= 2; })) << "the drop-down list did not open";
        ASSERT_EQ(session.run({"xdotool", "key", "--delay", "30", first_letter, "Return"}).status, 0);
        ASSERT_TRUE(wait_until([&] { return visible_windows() == 1; })) << "the drop-down list stayed open";
    }

    void type_into(Spot entry, const std::string& text) {
        click(entry);
        ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", id()}).status, 0);
        ASSERT_EQ(session.run({"xdotool", "key", "ctrl+a", "BackSpace"}).status, 0);
        ASSERT_EQ(session.run({"xdotool", "type", "--delay", "20", text}).status, 0);
    }

    nlohmann::ordered_json saved_once_it_holds(const std::string& text) {
        const auto file = session.home() / ".mendora_config.json";
        wait_until([&] { return file_text(file).find(text) != std::string::npos; });
        return nlohmann::ordered_json::parse(file_text(file), nullptr, false);
    }

    std::vector<RecordedRequest> generate_requests() const {
        std::vector<RecordedRequest> found;
        for (const auto& request : ollama.requests())
            if (request.path == "/api/generate") found.push_back(request);
        return found;
    }

    XSession session;
    // The panel shows and saves the default address: the server stands there.
    StubServer ollama{StubServer::Scheme::http, default_ollama_port};
    unsigned long window = 0;
};

TEST_F(SettingsPanel, SavedChoiceReachesFileAndNextCopy) {
    ollama.handle(ollama_server);
    // The typed key makes the panel list OpenAI's models; a proxy that refuses at once keeps
    // that request on this machine.
    ChildProcess& mendora =
        session.start_mendora({{"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}});
    window = session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u) << mendora.err();
    ASSERT_TRUE(has_geometry("400x150+1000+600"));

    click(gear);
    ASSERT_TRUE(has_geometry("400x400+1000+450")) << "the gear did not open the panel";
    ASSERT_TRUE(session.screenshot(window, artifact_dir() / "settings_panel_open.png"));

    // A cloud provider with a key typed into its masked entry.
    choose("c");
    type_into(first_entry, typed_key);
    click(chatgpt_save);
    const auto file = session.home() / ".mendora_config.json";
    nlohmann::ordered_json saved = saved_once_it_holds(typed_key);
    ASSERT_TRUE(saved.is_object()) << file_text(file);
    EXPECT_EQ(saved.value("model", ""), "chatgpt");
    EXPECT_EQ(saved.value("chatgpt_key", ""), typed_key);
    EXPECT_EQ(saved.value("chatgpt_model", ""), "gpt-3.5-turbo");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_TRUE(session.screenshot(window, artifact_dir() / "settings_panel_chatgpt.png"));

    // Back to the local provider under another model name; the stored key stays in the file.
    choose("o");
    type_into(first_entry, new_model);
    click(ollama_save);
    saved = saved_once_it_holds("\"" + new_model + "\"");
    ASSERT_TRUE(saved.is_object()) << file_text(file);
    EXPECT_EQ(saved.value("model", ""), "ollama");
    EXPECT_EQ(saved.value("ollama_model", ""), new_model);
    EXPECT_EQ(saved.value("chatgpt_key", ""), typed_key);

    // The next copy asks the local server for the new model.
    session.select_text("this are a test sentence");
    session.send_keys({"ctrl+c"});
    ASSERT_TRUE(wait_until([&] { return !generate_requests().empty(); }, 15s)) << "no request reached the stub Ollama\n"
                                                                               << mendora.out() << mendora.err();
    const auto request = nlohmann::json::parse(generate_requests().front().body, nullptr, false);
    EXPECT_EQ(request.value("model", ""), new_model) << generate_requests().front().body;

    session.close_window(window);
    EXPECT_EQ(mendora.wait_for_exit(10s), 0);
    EXPECT_EQ(mendora.out().find(typed_key), std::string::npos) << "the API key reached stdout";
    EXPECT_EQ(mendora.err().find(typed_key), std::string::npos) << "the API key reached stderr";
}

TEST_F(SettingsPanel, AModelPickedFromTheServersListIsSavedAndAsked) {
    ollama.handle(ollama_server);
    ChildProcess& mendora = session.start_mendora();
    window = session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u) << mendora.err();
    click(gear);
    ASSERT_TRUE(has_geometry("400x400+1000+450")) << "the gear did not open the panel";
    ASSERT_TRUE(wait_until([&] { return !ollama.requests().empty(); })) << "the panel did not ask for the models";
    EXPECT_EQ(ollama.requests().front().method, "GET");
    EXPECT_EQ(ollama.requests().front().path, "/api/tags");

    // The list, sorted: llama3.2:latest (the saved llama3.2), then mistral-e2e:latest.
    click(ollama_model_arrow);
    ASSERT_TRUE(wait_until([&] { return visible_windows() >= 2; })) << "the model list did not open";
    ASSERT_TRUE(session.screenshot(window, artifact_dir() / "settings_panel_models.png"));
    ASSERT_EQ(session.run({"xdotool", "key", "--delay", "30", "Down", "Return"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return visible_windows() == 1; })) << "the model list stayed open";
    click(ollama_save);
    const auto saved = saved_once_it_holds("\"mistral-e2e:latest\"");
    EXPECT_EQ(saved.value("ollama_model", ""), "mistral-e2e:latest");
    EXPECT_FALSE(saved.contains("ollama_url")) << "the default address was written";

    session.select_text("this are a test sentence");
    session.send_keys({"ctrl+c"});
    ASSERT_TRUE(wait_until([&] { return !generate_requests().empty(); }, 15s)) << "no request reached the stub Ollama\n"
                                                                               << mendora.out() << mendora.err();
    EXPECT_EQ(nlohmann::json::parse(generate_requests().front().body, nullptr, false).value("model", ""),
              "mistral-e2e:latest");
    session.close_window(window);
    EXPECT_EQ(mendora.wait_for_exit(10s), 0);
}

TEST(OllamaUrl, AServerOnAnotherPortReceivesTheCopy) {
    StubServer usual{StubServer::Scheme::http, ollama_port()};
    StubServer elsewhere;
    elsewhere.reply({.body = ollama_generate_reply("This is a test sentence.")});
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    std::ofstream(desktop.settings()) << R"({"model": "ollama", "ollama_model": "llama3.2", "ollama_url": ")"
                                      << elsewhere.base_url() << R"("})";
    const std::string printed = desktop.select_and_copy_until("this are a test sentence", "This is a test sentence.");
    ASSERT_EQ(elsewhere.requests().size(), 1u) << printed << desktop.mendora().err();
    EXPECT_EQ(elsewhere.requests()[0].path, "/api/generate");
    EXPECT_TRUE(usual.requests().empty());
    EXPECT_EQ(desktop.clipboard(), "This is a test sentence.");
}

}  // namespace
