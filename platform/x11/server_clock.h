#pragma once
#include <chrono>
#include <cstdint>

// Turns X server times (milliseconds on the server's clock, wrapping at 32 bits) of events into
// this process's steady clock, so a wait can be counted from the moment a key went down rather
// than from the moment its event reached us. The two clocks are tied by the event that arrived
// with the least delay so far: every event is at least that late. The offset may creep upwards
// slowly (a remote server's clock running slow), so it follows later events by a small rate.
class ServerClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // An event with server time `server_ms` that reached us at `seen`: when it happened on our
    // clock. Never after `seen`, and never more than max_lead before it.
    time_point when(std::uint32_t server_ms, time_point seen);

    // However late an event seems, it is counted from no earlier than this before it was seen:
    // an offset gone wrong costs that much of a wait at most.
    static constexpr std::chrono::milliseconds max_lead{10};

private:
    bool tied_ = false;
    std::uint32_t last_server_ = 0;
    std::int64_t unwrapped_ = 0;         // last_server_ in ms without the wrap
    std::chrono::nanoseconds offset_{};  // our clock minus the server's, least delay so far
    time_point last_seen_{};
};
