// The settings file's place on disk: when it cannot be created, copies are still corrected with
// the defaults; and a crash must not write the keys and copied texts held in memory to a core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/desktop.h"  // default_ollama_port
#include "support/stub_server.h"
#include "support/x_session.h"

namespace fs = std::filesystem;

namespace {

// Core files a crash of a process started in `folder` left there.
int core_files_in(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("core")) ++count;
    return count;
}

// The program started in `folder` with no limit on the size of core files.
std::vector<std::string> in_folder_with_cores(const fs::path& folder, std::vector<std::string> argv) {
    std::vector<std::string> shell{"sh", "-c", "cd \"$0\" && ulimit -c unlimited && exec \"$@\"", folder.string()};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return shell;
}

TEST(Crash, LeavesNoCoreFileWithKeysAndCopiedTexts) {
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern.empty() || pattern.starts_with("|"))
        GTEST_SKIP() << "core files go to a program, not a file this test can look for: " << pattern;

    XSession session;
    char name[] = "/tmp/mendora-core-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path folder = name;
    const EnvChanges env{{"DISPLAY", session.display()},
                         {"HOME", session.home().string()},
                         {"DBUS_SESSION_BUS_ADDRESS", no_session_bus}};

    // The same crash of an ordinary process must leave a core here, or the check below means nothing.
    {
        ChildProcess control(in_folder_with_cores(folder, {"sleep", "600"}), env);
        ASSERT_TRUE(control.wait_for_exit(1s) == std::nullopt);
        ::kill(control.pid(), SIGSEGV);
        ASSERT_EQ(control.wait_for_exit(30s), 128 + SIGSEGV);
    }
    if (core_files_in(folder) == 0) {
        fs::remove_all(folder);
        GTEST_SKIP() << "this system writes no core file for a crashing process (core_pattern " << pattern << ")";
    }
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());

    ChildProcess mendora(in_folder_with_cores(folder, {MENDORA_BINARY}), env);
    ASSERT_TRUE(mendora.wait_for_out("Mendora Corrector is running")) << mendora.out() << mendora.err();
    ::kill(mendora.pid(), SIGSEGV);
    EXPECT_EQ(mendora.wait_for_exit(30s), 128 + SIGSEGV);
    EXPECT_EQ(core_files_in(folder), 0);
    fs::remove_all(folder);
}

TEST(SettingsFile, WithoutAPlaceForItCopiesAreCorrectedWithTheDefaults) {
    // Without a settings file the defaults apply, the address among them.
    StubServer ollama(StubServer::Scheme::http, default_ollama_port);
    ollama.reply({200, ollama_generate_reply("This sentence has some errors.")});
    XSession session;
    // A home folder that is not there (an unmounted or unwritable home has the same effect).
    const fs::path home = session.home() / "gone";
    ChildProcess& mendora = session.start_mendora({{"HOME", home.string()}});
    ASSERT_TRUE(mendora.wait_for_out("Mendora Corrector is running")) << mendora.err();

    const std::string corrected = "This sentence has some errors.";
    for (const std::string text : {"Ths sentense has sum erors.", "Ths sentense has sum erors!"}) {
        session.select_text(text);
        const std::size_t mark = mendora.out_size();
        session.send_keys({"ctrl+c"});
        EXPECT_TRUE(mendora.wait_for_out("✅ Clipboard updated with corrected text:\n" + corrected + "\n\n", mark, 15s))
            << mendora.out_since(mark) << mendora.err();
        EXPECT_EQ(session.run({"xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-o"}).out, corrected);
    }
    EXPECT_EQ(mendora.err(), "Cannot create settings file " + (home / ".mendora_config.json").string() +
                                 ": No such file or directory; using the default settings until it can be created.\n");
    const auto requests = ollama.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].body.find("\"model\":\"llama3.2\""), std::string::npos) << requests[0].body;
}

}  // namespace
