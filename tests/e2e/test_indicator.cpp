// The running indicator as the X server shows it: the same four texts in turn, every 500 ms,
// also right after the window was covered and uncovered, and after a longer message moved it.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop.h"
#include "support/poll.h"
#include "support/stub_server.h"

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the window showed while it was watched: the changing rows (the indicator) as the
// pictures they went through, in order, each listed once per appearance.
struct Seen {
    std::vector<std::string> frames;
    std::size_t first_row = 0;
    std::size_t last_row = 0;
    std::set<std::string> windows;  // the whole window's pictures
};

constexpr std::size_t row_bytes = 400 * 4;

Seen watch(XSession& session, unsigned long window, std::chrono::milliseconds span) {
    std::vector<std::string> samples;
    for (const auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(30ms)) {
        std::string pixels = session.window_pixels(window);
        if (!pixels.empty()) samples.push_back(std::move(pixels));
    }
    Seen seen;
    if (samples.empty()) return seen;
    bool any = false;
    const std::size_t rows = samples.front().size() / row_bytes;
    for (std::size_t row = 0; row < rows; ++row) {
        for (const std::string& sample : samples) {
            if (sample.size() != samples.front().size() ||
                sample.compare(row * row_bytes, row_bytes, samples.front(), row * row_bytes, row_bytes) != 0) {
                if (!any) seen.first_row = row;
                seen.last_row = row;
                any = true;
                break;
            }
        }
    }
    if (!any) return seen;
    for (const std::string& sample : samples) {
        seen.windows.insert(sample);
        std::string strip = sample.substr(seen.first_row * row_bytes, (seen.last_row + 1 - seen.first_row) * row_bytes);
        if (seen.frames.empty() || seen.frames.back() != strip) seen.frames.push_back(std::move(strip));
    }
    return seen;
}

// Four distinct pictures, coming back in the same order.
void expect_cycle_of_four(const Seen& seen, const char* when) {
    ASSERT_GE(seen.frames.size(), 6u) << when << ": the indicator did not keep changing";
    EXPECT_EQ(std::set<std::string>(seen.frames.begin(), seen.frames.end()).size(), 4u) << when;
    for (std::size_t i = 4; i < seen.frames.size(); ++i)
        EXPECT_TRUE(seen.frames[i] == seen.frames[i - 4]) << when << ": frame " << i << " is out of turn";
}

// Covers the whole window with another one for a moment, as a menu or a dragged window does.
void cover(const std::string& display, unsigned long window) {
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    int left = 0, top = 0;
    Window child = 0;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(x, DefaultScreen(x));
    const Window lid = XCreateWindow(x, DefaultRootWindow(x), left, top, 400, 400, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, lid);
    XSync(x, False);
    std::this_thread::sleep_for(60ms);
    XDestroyWindow(x, lid);
    XSync(x, False);
    XCloseDisplay(x);
}

TEST(Indicator, CyclesAfterExposeAndWhenMoved) {
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    ollama.reply(StubReply{500, R"({"error":"the model is busy right now"})"});
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    const unsigned long window = desktop.session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u);
    std::this_thread::sleep_for(600ms);  // past the first tick, drawn before the window was up

    const Seen before = watch(desktop.session, window, 3300ms);
    expect_cycle_of_four(before, "at start");

    // Uncovered between two ticks, the window is whole again at once, indicator included.
    const std::string now = desktop.session.window_pixels(window);
    ASSERT_TRUE(wait_until([&] { return desktop.session.window_pixels(window) != now; }, 1s));  // a tick
    cover(desktop.session.display(), window);
    EXPECT_TRUE(wait_until([&] { return before.windows.count(desktop.session.window_pixels(window)) == 1; }, 250ms))
        << "after an expose the window showed something it never shows";

    // A provider failure adds a details line above the indicator, which moves down.
    const std::string out = desktop.select_and_copy_until("Ths sentense has sum erors.", "⚠️ Ollama error");
    ASSERT_NE(out.find("the model is busy"), std::string::npos) << out;
    std::this_thread::sleep_for(300ms);
    const Seen after = watch(desktop.session, window, 3300ms);
    expect_cycle_of_four(after, "after the details line");
    EXPECT_GT(after.first_row, before.first_row) << "the indicator did not move down";
    EXPECT_EQ(after.last_row - after.first_row, before.last_row - before.first_row);
    EXPECT_EQ(std::set<std::string>(after.frames.begin(), after.frames.end()),
              std::set<std::string>(before.frames.begin(), before.frames.end()))
        << "the moved indicator does not show the same four pictures";
}

}  // namespace
