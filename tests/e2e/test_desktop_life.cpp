// Mendora's life on a desktop around the corrections: how it ends (signals, the X server going
// away), one instance per display, and a terminal that stops reading its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/clipboard_manager.h"
#include "support/desktop.h"
#include "support/poll.h"
#include "support/stub_server.h"
#include "support/x_session.h"

#include <X11/Xlib.h>

namespace {

const std::string sentence = "Ths sentense has sum erors.";
const std::string fixed = "This sentence has some errors.";
const std::string already_running = "ℹ️ Mendora is already running on this display.\n";
const std::string display_lost = "Mendora lost the connection to the X display and ends.\n";

// The topmost mapped child of the root window: XQueryTree lists children bottom to top.
Window topmost_window(Display* display) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window top = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            top = children[i];
    }
    if (children) XFree(children);
    return top;
}

// The name of the window that owns CLIPBOARD now; empty when it has none.
std::string clipboard_owner_name(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return "";
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    std::string name;
    char* fetched = nullptr;
    if (owner != None && XFetchName(display, owner, &fetched) && fetched) {
        name = fetched;
        XFree(fetched);
    }
    XCloseDisplay(display);
    return name;
}

TEST(DesktopLife, EverySignalEndsCleanlyAndTheCorrectionStays) {
    enum class Manager { xclipboard, save_targets };
    struct Case {
        const char* name;
        int signal;
        Manager manager;
    };
    const Case cases[] = {
        {"SIGTERM, xclipboard", SIGTERM, Manager::xclipboard}, {"SIGINT, xclipboard", SIGINT, Manager::xclipboard},
        {"SIGHUP, xclipboard", SIGHUP, Manager::xclipboard},   {"SIGTERM, handover", SIGTERM, Manager::save_targets},
        {"SIGINT, handover", SIGINT, Manager::save_targets},   {"SIGHUP, handover", SIGHUP, Manager::save_targets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer ollama(StubServer::Scheme::http, ollama_port());
        ollama.handle([](auto&) { return ollama_answer(fixed); });
        Desktop desktop;
        ASSERT_TRUE(desktop.started) << desktop.mendora().err();
        std::unique_ptr<ChildProcess> xclipboard;
        std::unique_ptr<ClipboardManager> manager;
        if (c.manager == Manager::xclipboard) {
            xclipboard = std::make_unique<ChildProcess>(std::vector<std::string>{"xclipboard"},
                                                        EnvChanges{{"DISPLAY", desktop.session.display()}});
            ASSERT_NE(desktop.session.wait_for_window("xclipboard"), 0u) << xclipboard->err();
        } else {
            manager = std::make_unique<ClipboardManager>(desktop.session.display());
        }
        ASSERT_EQ(desktop.select_and_copy_until(sentence, updated(fixed)), detected(sentence, 5) + updated(fixed));
        // xclipboard takes each new clipboard text over a moment after it appears.
        if (xclipboard) {
            ASSERT_TRUE(
                wait_until([&] { return clipboard_owner_name(desktop.session.display()) == "xclipboard"; }, 5s, 10ms));
        }

        ASSERT_EQ(kill(desktop.mendora().pid(), c.signal), 0);
        EXPECT_EQ(desktop.mendora().wait_for_exit(10s), std::optional<int>(0));
        EXPECT_EQ(desktop.mendora().err(), "");
        EXPECT_EQ(desktop.clipboard(), fixed);
        if (manager) {
            EXPECT_EQ(manager->saved(), 1);
        }
    }
}

TEST(DesktopLife, OneInstancePerDisplay) {
    XSession session;
    ChildProcess& first = session.start_mendora();
    ASSERT_TRUE(first.wait_for_out(banner)) << first.err();
    const unsigned long window = session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u);

    // Another application's window comes up over Mendora's.
    Display* display = XOpenDisplay(session.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window cover = XCreateSimpleWindow(display, DefaultRootWindow(display), 900, 500, 800, 400, 0, 0, 0);
    XMapWindow(display, cover);
    XSync(display, False);
    ASSERT_TRUE(wait_until([&] { return topmost_window(display) == cover; }, 5s, 10ms));

    const EnvChanges env{{"DISPLAY", session.display()}, {"HOME", session.home().string()}};
    const CommandResult second = run_program({MENDORA_BINARY}, env, 10s);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, already_running);
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(wait_until([&] { return topmost_window(display) == window; }, 5s, 10ms))
        << "the running Mendora's window was not raised";
    EXPECT_EQ(first.out(), banner);  // still the one that runs, untroubled
    EXPECT_FALSE(first.wait_for_exit(0ms).has_value());

    // The server gives the lock up with the process, however it ends.
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    ASSERT_EQ(first.wait_for_exit(10s), std::optional<int>(128 + SIGKILL));
    ChildProcess& next = session.start_mendora();
    EXPECT_TRUE(next.wait_for_out(banner)) << next.out() << next.err();
    EXPECT_NE(session.wait_for_window("Verbalune"), 0u);
    EXPECT_EQ(next.out(), banner);
    XCloseDisplay(display);
}

TEST(DesktopLife, StoppedStdoutDoesNotStopCorrections) {
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    ollama.handle([](const RecordedRequest& request) {
        return ollama_answer(request.body.find("first") != std::string::npos ? "The first text is right."
                                                                             : "The second text is right.");
    });
    XSession session;
    point_ollama_at_own_port(session.home());

    // A pipe nobody reads, already full: Mendora's first console line blocks at once.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    const std::string filler(4096, 'x');
    while (write(ends[1], filler.data(), filler.size()) > 0) {}
    const std::string out_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ends[1]);
    ChildProcess mendora({"sh", "-c", "exec \"$0\" >\"$1\"", MENDORA_BINARY, out_path},
                         {{"DISPLAY", session.display()},
                          {"HOME", session.home().string()},
                          {"XDG_RUNTIME_DIR", session.home().string()},
                          {"DBUS_SESSION_BUS_ADDRESS", no_session_bus}});
    ASSERT_NE(session.wait_for_window("Verbalune"), 0u) << mendora.err();

    const auto clipboard = [&] {
        return session.run({"xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-o"}).out;
    };
    // The banner, which says the hotkeys are live, cannot be seen: press until a copy lands.
    session.select_text("Teh first text is rigth.");
    bool corrected = false;
    for (int attempt = 0; attempt < 10 && !corrected; ++attempt) {
        session.send_keys({"ctrl+c"});
        corrected = wait_until([&] { return clipboard() == "The first text is right."; }, 3s, 50ms);
    }
    ASSERT_TRUE(corrected) << mendora.err();
    // Every later copy too, each as quick as ever.
    session.select_text("Teh second text is rigth.");
    session.send_keys({"ctrl+c"});
    EXPECT_TRUE(wait_until([&] { return clipboard() == "The second text is right."; }, 3s, 50ms));
    EXPECT_FALSE(mendora.wait_for_exit(0ms).has_value());
    close(ends[0]);
    close(ends[1]);
}

TEST(DesktopLife, XServerGoneEndsWithOneLine) {
    // A server of its own: the harness's session keeps connections that must not see it die.
    ChildProcess xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}, {});
    ASSERT_TRUE(xvfb.wait_for_out("\n", 0, 20s)) << xvfb.err();
    std::string number = xvfb.out();
    number.erase(number.find('\n'));
    char home[] = "/tmp/mendora-xgone-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    ChildProcess mendora({MENDORA_BINARY}, {{"DISPLAY", ":" + number},
                                            {"HOME", home},
                                            {"XDG_RUNTIME_DIR", home},
                                            {"DBUS_SESSION_BUS_ADDRESS", no_session_bus}});
    ASSERT_TRUE(mendora.wait_for_out(banner)) << mendora.err();
    std::this_thread::sleep_for(300ms);  // the window is up and idle

    ASSERT_EQ(kill(xvfb.pid(), SIGKILL), 0);
    EXPECT_EQ(mendora.wait_for_exit(5s), std::optional<int>(1));
    EXPECT_EQ(mendora.err(), display_lost);
    EXPECT_EQ(mendora.out(), banner);

    xvfb.wait_for_exit(5s);
    std::filesystem::remove("/tmp/.X" + number + "-lock");
    std::filesystem::remove("/tmp/.X11-unix/X" + number);
    std::filesystem::remove_all(home);
}

}  // namespace
