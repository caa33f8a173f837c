#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/x11/server_clock.h"

namespace {

using namespace std::chrono_literals;
using time_point = ServerClock::time_point;

// When each event reached us, as an offset from a fixed start, and when it happened on the
// server's clock. `expect_lead` is how long before its arrival the event is placed.
struct Event {
    std::uint32_t server_ms;
    std::chrono::microseconds seen;
    std::chrono::microseconds expect_lead;
};

struct Case {
    const char* name;
    std::vector<Event> events;
};

TEST(ServerClock, PlacesEventsByTheQuickestArrivalSoFar) {
    const time_point start{std::chrono::hours(1000)};
    const std::uint32_t near_wrap = 0xFFFF'FF00u;
    const Case cases[] = {
        // The first event ties the clocks: it happened when it arrived.
        {"first event", {{5000, 0us, 0us}}},
        {"slower later event counted back to the tie",
         {{5000, 300us, 0us}, {6000, 1'000'900us, 600us}, {6500, 1'500'300us, 0us}}},
        {"quicker later event becomes the tie",
         {{5000, 900us, 0us}, {6000, 1'000'200us, 0us}, {7000, 2'000'900us, 700us}}},
        {"server time wraps around", {{near_wrap, 500us, 0us}, {near_wrap + 0x200u, 512'900us, 400us}}},
        {"a late batch counts back no further than the bound", {{5000, 0us, 0us}, {6000, 1'050'000us, 10'000us}}},
        {"CurrentTime is not a time", {{5000, 0us, 0us}, {0, 90'000us, 0us}}},
        // A server clock that runs slow makes every later event look later; the tie follows
        // it at 100 µs per second: 10 ms of a 15 ms lag after 100 s.
        {"a drifting tie loosens slowly",
         {{5000, 0us, 0us}, {105'000, 100'015'000us, 5'000us}, {105'000, 100'015'000us, 5'000us}}},
    };
    for (const Case& c : cases) {
        ServerClock clock;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const Event& e = c.events[i];
            const time_point seen = start + e.seen;
            // The tie loosens a little between any two events, hence the tolerance.
            const auto lead =
                std::chrono::duration_cast<std::chrono::microseconds>(seen - clock.when(e.server_ms, seen));
            EXPECT_NEAR(lead.count(), e.expect_lead.count(), 150) << c.name << ", event " << i;
        }
    }
}

}  // namespace
