#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/poll.h"
#include "support/stub_server.h"
#include "support/desktop.h"
#include "support/x_session.h"

namespace {

// Centres of the panel's widgets in window coordinates. The window never moves and its
// contents have fixed places: the gear in the card's top strip, then the panel's rows.
struct Spot {
    int x, y;
};
constexpr Spot gear{376, 23};
constexpr Spot provider_menu{199, 153};
constexpr Spot first_entry{199, 201};
constexpr Spot save_after_one_entry{199, 232};
constexpr Spot save_after_two_entries{199, 280};

const std::string typed_key = "sk-e2e-Zq7vXk2PwL9";
const std::string new_model = "mistral-e2e";

class SettingsPanel : public ::testing::Test {
protected:
    std::string id() const {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", window);
        return text;
    }

    void click(Spot spot) {
        ASSERT_EQ(session.run({"xdotool", "mousemove", "--window", id(), std::to_string(spot.x),
                               std::to_string(spot.y), "click", "1"})
                      .status,
                  0);
    }

    bool has_geometry(const std::string& geometry) {
        return wait_until([&] {
            return session.run({"xwininfo", "-id", id()}).out.find("-geometry " + geometry + "\n") !=
                   std::string::npos;
        });
    }

    // Mapped windows of mendora: the status window, plus the drop-down's list while it is open.
    std::size_t visible_windows() {
        const CommandResult found = session.run(
            {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(session.mendora().pid())});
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

    XSession session;
    StubServer ollama{StubServer::Scheme::http, 11434};
    unsigned long window = 0;
};

TEST_F(SettingsPanel, SavedChoiceReachesFileAndNextCopy) {
    ollama.reply({.body = ollama_generate_reply("This is a test sentence.")});
    ChildProcess& mendora = session.start_mendora();
    window = session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u) << mendora.err();
    ASSERT_TRUE(has_geometry("400x150+1000+600"));

    click(gear);
    ASSERT_TRUE(has_geometry("400x400+1000+450")) << "the gear did not open the panel";
    ASSERT_TRUE(session.screenshot(window, artifact_dir() / "settings_panel_open.png"));

    // A cloud provider with a key typed into its masked entry.
    choose("c");
    type_into(first_entry, typed_key);
    click(save_after_two_entries);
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
    click(save_after_one_entry);
    saved = saved_once_it_holds("\"" + new_model + "\"");
    ASSERT_TRUE(saved.is_object()) << file_text(file);
    EXPECT_EQ(saved.value("model", ""), "ollama");
    EXPECT_EQ(saved.value("ollama_model", ""), new_model);
    EXPECT_EQ(saved.value("chatgpt_key", ""), typed_key);

    // The next copy asks the local server for the new model.
    session.select_text("this are a test sentence");
    session.send_keys({"ctrl+c"});
    ASSERT_TRUE(wait_until([&] { return !ollama.requests().empty(); }, 15s))
        << "no request reached the stub Ollama\n" << mendora.out() << mendora.err();
    const auto request = nlohmann::json::parse(ollama.requests().front().body, nullptr, false);
    EXPECT_EQ(request.value("model", ""), new_model) << ollama.requests().front().body;

    session.close_window(window);
    EXPECT_EQ(mendora.wait_for_exit(10s), 0);
    EXPECT_EQ(mendora.out().find(typed_key), std::string::npos) << "the API key reached stdout";
    EXPECT_EQ(mendora.err().find(typed_key), std::string::npos) << "the API key reached stderr";
}

}  // namespace
