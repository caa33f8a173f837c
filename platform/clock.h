#pragma once
#include <chrono>

// Time as a copy job sees it. The real one sleeps; tests pass one that only moves its hands.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_until(time_point when) = 0;
};

class SteadyClock final : public Clock {
public:
    time_point now() override;
    void sleep_until(time_point when) override;
};
