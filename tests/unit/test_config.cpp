#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "src/config.h"
#include "src/console.h"
#include "support/settings_text.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    // Copying or writing a document this deep would overflow the stack.
    const std::string deep =
        "{\"model\": \"ollama\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string past_limit = "{\"x\": " + std::string(256, '[') + std::string(256, ']') + "}";
    const Case cases[] = {
        {deep.c_str(), "nested deeper than 256 levels"},
        {past_limit.c_str(), "nested deeper than 256 levels"},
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

TEST(Settings, NestingUpToTheLimitIsRead) {
    TempHome home;
    home.write_config_text("{\"model\": \"ollama\", \"x\": " + std::string(255, '[') + std::string(255, ']') + "}");
    EXPECT_EQ(get_config().at("model"), "ollama");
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

// What the process wrote to standard error while the object lived.
class CapturedStderr {
public:
    CapturedStderr() {
        console_flush(10s);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() { finish(); }
    std::string finish() {
        if (saved_ < 0) return text_;
        console_flush(10s);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text_.push_back(static_cast<char>(c));
        std::fclose(file_);
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t files_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(Settings, ASymlinkedFileIsUpdatedThroughTheLink) {
    TempHome home;
    fs::create_directory(home.path() / "dotfiles");
    const fs::path target = home.path() / "dotfiles" / "mendora.json";
    home.write_config_text("{}");
    fs::rename(home.config_path(), target);
    fs::create_symlink("dotfiles/mendora.json", home.config_path());

    save_config(Settings{{"model", "gemini"}});
    EXPECT_TRUE(fs::is_symlink(home.config_path()));
    EXPECT_EQ(fs::read_symlink(home.config_path()), "dotfiles/mendora.json");
    EXPECT_EQ(read_text(target), "{\n    \"model\": \"gemini\"\n}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(get_config(), (Settings{{"model", "gemini"}}));
    EXPECT_EQ(files_in(home.path()), 2u);
    EXPECT_EQ(files_in(home.path() / "dotfiles"), 1u);

    // A link made before its target exists: the first read creates the target.
    fs::remove(target);
    EXPECT_EQ(get_config(), default_config());
    EXPECT_TRUE(fs::is_symlink(home.config_path()));
    EXPECT_EQ(read_text(target), read_text(home.config_path()));
}

TEST(Settings, AFifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    TempHome home;
    ASSERT_EQ(::mkfifo(home.config_path().c_str(), 0600), 0);
    std::promise<std::string> outcome;
    std::future<std::string> result = outcome.get_future();
    std::thread reader([&] {
        try {
            get_config();
            outcome.set_value("accepted");
        } catch (const ConfigError& error) {
            outcome.set_value(error.what());
        }
    });
    const bool returned = result.wait_for(30s) == std::future_status::ready;
    if (!returned) ::close(::open(home.config_path().c_str(), O_RDWR));  // let a stuck reader go
    reader.join();
    ASSERT_TRUE(returned) << "get_config waited on the FIFO";
    EXPECT_EQ(result.get(),
              "Cannot read settings file " + home.config_path().string() + ": it is a FIFO, not a regular file");
    EXPECT_THROW(save_config(default_config()), ConfigError);
    EXPECT_TRUE(fs::is_fifo(home.config_path()));
}

TEST(Settings, StaleTemporaryFilesAreRemovedAtStartUp) {
    TempHome home;
    fs::create_directory(home.path() / "dotfiles");
    home.write_config_text("{}");
    fs::rename(home.config_path(), home.path() / "dotfiles" / "mendora.json");
    fs::create_symlink(home.path() / "dotfiles" / "mendora.json", home.config_path());

    const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
    auto make = [&](const fs::path& path, bool old) {
        std::ofstream(path) << "{\"chatgpt_key\": \"sk-";
        if (old) fs::last_write_time(path, an_hour_ago);
        return path;
    };
    const fs::path stale_here = make(home.path() / ".mendora_config.json.tmp.a1B2c3", true);
    const fs::path stale_there = make(home.path() / "dotfiles" / ".mendora_config.json.tmp.Zz9Yy8", true);
    const fs::path in_progress = make(home.path() / ".mendora_config.json.tmp.Q1w2E3", false);
    const fs::path backup = make(home.path() / ".mendora_config.json.backup", true);
    const fs::path longer = make(home.path() / ".mendora_config.json.tmp.a1B2c3d", true);

    remove_stale_temporary_files();
    EXPECT_FALSE(fs::exists(stale_here));
    EXPECT_FALSE(fs::exists(stale_there));
    EXPECT_TRUE(fs::exists(in_progress));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(fs::exists(longer));
    EXPECT_EQ(read_text(home.config_path()), "{}");
}

TEST(Settings, AFileThatCannotBeCreatedGivesTheDefaultsAndOneLineOnStderr) {
    TempHome home;
    const fs::path missing = home.path() / "missing";
    ::setenv("HOME", missing.c_str(), 1);
    resolve_config_file();
    CapturedStderr captured;
    EXPECT_EQ(get_config(), default_config());
    EXPECT_EQ(get_config(), default_config());
    EXPECT_EQ(captured.finish(), "Cannot create settings file " + (missing / ".mendora_config.json").string() +
                                     ": No such file or directory; using the default settings until it can be "
                                     "created.\n");

    // Once the folder is there, the file is created as usual.
    fs::create_directory(missing);
    EXPECT_EQ(get_config(), default_config());
    EXPECT_TRUE(fs::is_regular_file(missing / ".mendora_config.json"));
}

TEST(Settings, ADocumentOverOneMebibyteIsNeverWritten) {
    TempHome home;
    home.write_config_text("{}");
    Settings huge = default_config();
    huge["padding"] = std::string((1 << 20) + 1, 'x');
    try {
        save_config(huge);
        ADD_FAILURE() << "saved";
    } catch (const ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find("more than 1 MiB"), std::string::npos) << error.what();
    }
    EXPECT_EQ(home.read_config_text(), "{}");
    EXPECT_EQ(files_in(home.path()), 1u);
}

TEST(Settings, KeysAreSavedWithoutSurroundingWhiteSpace) {
    TempHome home;
    save_config(Settings{{"chatgpt_key", " \tsk-abc 123\r\n"},
                         {"gemini_key", "\u00a0AIza\u3000"},
                         {"chatgpt_model", " gpt-4o "},
                         {"other_key", 5}});
    EXPECT_EQ(
        get_config(),
        (Settings{
            {"chatgpt_key", "sk-abc 123"}, {"gemini_key", "AIza"}, {"chatgpt_model", " gpt-4o "}, {"other_key", 5}}));
}

TEST(Settings, HeaderProblemsNameTheSetting) {
    struct Case {
        Settings settings;
        const char* key;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {Settings{{"chatgpt_key", "sk-abc\nX-Injected: 1"}}, "chatgpt_key", "chatgpt_key holds a line break"},
        {Settings{{"gemini_key", "AIza\r"}}, "gemini_key", "gemini_key holds a line break"},
        {Settings{{"chatgpt_key", std::string("sk-\0abc", 7)}}, "chatgpt_key", "chatgpt_key holds a control character"},
        {Settings{{"chatgpt_key", "sk-\tabc"}}, "chatgpt_key", "chatgpt_key holds a control character"},
        {Settings{{"chatgpt_key", "sk-abc\x7f"}}, "chatgpt_key", "chatgpt_key holds a control character"},
        {Settings{{"chatgpt_key", "sk-proj-AbC_123-xyz"}}, "chatgpt_key", std::nullopt},
        {Settings{{"chatgpt_key", ""}}, "chatgpt_key", std::nullopt},
        {Settings{{"chatgpt_key", "sk\nabc"}}, "gemini_key", std::nullopt},
        {Settings{{"chatgpt_key", 12}}, "chatgpt_key", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(header_problem(c.settings, c.key), c.problem) << c.settings.dump();
}

}  // namespace
