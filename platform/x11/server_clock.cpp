#include "platform/x11/server_clock.h"

#include <algorithm>

namespace {

// How fast the tie may loosen: 100 µs per second, beyond any real clock's drift.
constexpr std::int64_t creep_per_second_ns = 100'000;

}  // namespace

ServerClock::time_point ServerClock::when(std::uint32_t server_ms, time_point seen) {
    if (server_ms == 0) return seen;  // CurrentTime: not an event time
    if (!tied_) {
        tied_ = true;
        unwrapped_ = server_ms;
    } else {
        unwrapped_ += static_cast<std::int32_t>(server_ms - last_server_);
    }
    last_server_ = server_ms;

    const std::chrono::nanoseconds offset = seen.time_since_epoch() - std::chrono::milliseconds(unwrapped_);
    if (last_seen_ == time_point{} || offset < offset_) {
        offset_ = offset;
    } else {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(seen - last_seen_);
        const std::chrono::nanoseconds creep{since.count() / 1'000'000'000 * creep_per_second_ns +
                                             since.count() % 1'000'000'000 * creep_per_second_ns / 1'000'000'000};
        offset_ = std::min(offset, offset_ + creep);
    }
    last_seen_ = seen;

    const time_point happened = time_point(std::chrono::milliseconds(unwrapped_) + offset_);
    return std::clamp(happened, seen - max_lead, seen);
}
