#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/x_session.h"

namespace {

struct Screen {
    const char* name;
    std::vector<std::string> xvfb_options;  // after the harness's own, so they win
    int x, y;                               // where the 400 by 150 window is expected
};

int field(const std::string& info, const char* name) {
    std::smatch match;
    const std::regex pattern(std::string(name) + ":\\s+(-?\\d+)");
    return std::regex_search(info, match, pattern) ? std::stoi(match[1]) : -99999;
}

class Placement : public ::testing::TestWithParam<Screen> {};

// The window goes to 1000,600 where it fits; elsewhere it moves inward just enough. (Xvfb shows
// Qt one monitor per display, so the choice between monitors is not exercised here.)
TEST_P(Placement, TheWindowIsFullyOnScreen) {
    const Screen& screen = GetParam();
    XSession session(screen.xvfb_options);
    ChildProcess& mendora = session.start_mendora();
    const unsigned long window = session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u) << mendora.err();
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    const std::string info = session.run({"xwininfo", "-id", id}).out;
    const std::string root = session.run({"xwininfo", "-root"}).out;

    EXPECT_EQ(field(info, "Absolute upper-left X"), screen.x) << info;
    EXPECT_EQ(field(info, "Absolute upper-left Y"), screen.y) << info;
    EXPECT_EQ(field(info, "Width"), 400);
    EXPECT_EQ(field(info, "Height"), 150);
    EXPECT_LE(field(info, "Absolute upper-left X") + 400, field(root, "Width"));
    EXPECT_LE(field(info, "Absolute upper-left Y") + 150, field(root, "Height"));
}

std::vector<std::string> screen_of(const char* size) { return {"-screen", "0", std::string(size) + "x24"}; }

INSTANTIATE_TEST_SUITE_P(Screens, Placement,
                         ::testing::Values(Screen{"full_hd", screen_of("1920x1080"), 1000, 600},
                                           Screen{"laptop_1366x768", screen_of("1366x768"), 966, 600},
                                           Screen{"hd_1280x720", screen_of("1280x720"), 880, 570},
                                           Screen{"xga_1024x768", screen_of("1024x768"), 624, 600},
                                           Screen{"portrait_768x1024", screen_of("768x1024"), 368, 600},
                                           Screen{"smaller_than_the_point", screen_of("900x500"), 500, 350}),
                         [](const ::testing::TestParamInfo<Screen>& info) { return std::string(info.param.name); });

}  // namespace
