// Start at login: the autostart entry's exact text, where it goes, and paths that need quoting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/autostart.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::string entry_with_exec(const std::string& exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Mendora\n"
           "Comment=Corrects the grammar and spelling of text you copy (Ctrl+C)\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=mendora\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-Delay=5\n";
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets or removes an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Autostart, ExecNamesTheBinaryQuotedForTheShellAndTheEntryFormat) {
    struct Case {
        const char* path;
        std::string exec;
    };
    const Case cases[] = {
        {"/usr/bin/mendora", R"(sh -c "exec /usr/bin/mendora >/dev/null")"},
        {"/opt/Mendora 2/mendora", R"(sh -c "exec '/opt/Mendora 2/mendora' >/dev/null")"},
        // Inside double quotes the entry format escapes " ` $ \ with a backslash, and the value's
        // own backslashes are escaped once more; a percent sign is doubled.
        {"/home/o'neil/bin/mendora", R"(sh -c "exec '/home/o'\\\\''neil/bin/mendora' >/dev/null")"},
        {"/tmp/$HOME/`x`/\"q\"/100%/mendora",
         R"(sh -c "exec '/tmp/\\$HOME/\\`x\\`/\\"q\\"/100%%/mendora' >/dev/null")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(autostart_entry(c.path), entry_with_exec(c.exec));
    }
    EXPECT_THROW(autostart_entry("/tmp/line\nbreak/mendora"), AutostartError);
}

TEST(Autostart, WrittenAndRemovedUnderTheConfigHomeTheEnvironmentNames) {
    TempHome home;
    const fs::path custom = home.path() / "elsewhere";
    struct Case {
        const char* name;
        std::optional<std::string> xdg_config_home;
        fs::path folder;
    };
    const Case cases[] = {
        {"unset", std::nullopt, home.path() / ".config/autostart"},
        {"empty", "", home.path() / ".config/autostart"},
        {"relative is ignored", "relative/config", home.path() / ".config/autostart"},
        {"custom", custom.string(), custom / "autostart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
        const fs::path file = c.folder / "mendora.desktop";
        EXPECT_EQ(autostart_file(), file);
        EXPECT_FALSE(starts_at_login());

        set_start_at_login(true, "/usr/bin/mendora");
        EXPECT_TRUE(starts_at_login());
        EXPECT_EQ(read(file), entry_with_exec(R"(sh -c "exec /usr/bin/mendora >/dev/null")"));
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        // Written again over itself, nothing left beside it.
        set_start_at_login(true, "/usr/bin/mendora");
        EXPECT_EQ(std::distance(fs::directory_iterator(c.folder), fs::directory_iterator()), 1);

        set_start_at_login(false, "/usr/bin/mendora");
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(starts_at_login());
        set_start_at_login(false, "/usr/bin/mendora");  // already gone: nothing to do
    }
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnErrorNamingIt) {
    TempHome home;
    std::ofstream(home.path() / "blocker") << "a file where the folder would go";
    ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "blocker").string());
    try {
        set_start_at_login(true, "/usr/bin/mendora");
        FAIL() << "no error";
    } catch (const AutostartError& e) {
        EXPECT_NE(std::string(e.what()).find((home.path() / "blocker").string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(starts_at_login());
}

}  // namespace
