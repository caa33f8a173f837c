#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "src/config.h"
#include "support/settings_text.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(Settings, FirstReadCreatesTheDefaultFile) {
    TempHome home;
    const Settings document = get_config();
    EXPECT_EQ(home.read_config_text(), default_file_text);
    EXPECT_EQ(mode_of(home.config_path()), 0600u);
    EXPECT_EQ(document, default_config());
    EXPECT_EQ(document.begin().key(), "model");
}

TEST(Settings, PartialDocumentAndAnySpacingComeBackUnchanged) {
    TempHome home;
    const std::string text = "\xEF\xBB\xBF{\"gemini_model\":\"m\",\n\t\"model\" : \"gemini\", \"x\":\"caf\\u00e9\"}";
    home.write_config_text(text);
    const Settings document = get_config();
    EXPECT_EQ(document.dump(), R"({"gemini_model":"m","model":"gemini","x":"café"})");
    EXPECT_EQ(home.read_config_text(), text);  // reading never rewrites
}

TEST(Settings, SaveWritesAsciiEscapesAndReadsThemBack) {
    TempHome home;
    Settings document;
    document["model"] = "caf\u00e9";
    document["emoji"] = "\U0001F600";
    document["controls"] = "\"\\\n\r\t\b\f\x01\x7f/";
    save_config(document);
    EXPECT_EQ(home.read_config_text(),
              "{\n"
              "    \"model\": \"caf\\u00e9\",\n"
              "    \"emoji\": \"\\ud83d\\ude00\",\n"
              "    \"controls\": \"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u007f/\"\n"
              "}");
    EXPECT_EQ(get_config(), document);
}

TEST(Settings, SaveLeavesOwnerOnlyModeOverAWiderFile) {
    TempHome home;
    home.write_config_text("{}");
    fs::permissions(home.config_path(), fs::perms(0644));
    save_config(Settings{{"model", "gemini"}});
    EXPECT_EQ(mode_of(home.config_path()), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

TEST(Settings, DamagedFilesFailClearlyAndStayUntouched) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "empty"},
        {"  \n", "empty"},
        {"[\"model\", \"ollama\"]", "does not hold a JSON object"},
        {"\"ollama\"", "does not hold a JSON object"},
        {"{\"model\": \"ollama\",\n \"chatgpt_key\": \"sk-secret-123", "not valid JSON at line 2"},
        {"{\"model\": \"\xff\"}", "not valid JSON"},
        {"{\"mkde|\": 6e308}", "number too large"},
    };
    for (const auto& c : cases) {
        TempHome home;
        home.write_config_text(c.text);
        try {
            get_config();
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(home.config_path().string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            EXPECT_EQ(message.find("sk-secret"), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
        EXPECT_EQ(home.read_config_text(), c.text);
    }
}

TEST(Settings, UnreadableOrUnwritablePlacesFail) {
    {
        TempHome home;
        fs::create_directory(home.config_path());  // a folder where the file should be
        EXPECT_THROW(get_config(), ConfigError);
        EXPECT_THROW(save_config(default_config()), ConfigError);
        EXPECT_TRUE(fs::is_directory(home.config_path()));
    }
    {
        TempHome home;
        ::setenv("HOME", (home.path() / "missing").c_str(), 1);
        resolve_config_file();
        EXPECT_THROW(get_config(), ConfigError);
        EXPECT_THROW(save_config(default_config()), ConfigError);
    }
}

TEST(Settings, ConcurrentReadersNeverSeeAPartialDocument) {
    TempHome home;
    Settings small{{"model", "ollama"}};
    Settings large = default_config();
    large["padding"] = std::string(200000, 'x');
    save_config(small);

    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2 == 0) {
                    save_config(i % 2 == 0 ? large : small);
                } else {
                    try {
                        const Settings read = get_config();
                        if (read != small && read != large) ++bad;
                    } catch (const ConfigError&) {
                        ++bad;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
