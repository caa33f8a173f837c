#pragma once
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

// A TCP relay on loopback that stands for a distant server: every byte is passed on after a
// fixed one-way delay in each direction (so a round trip through it costs twice that), in
// order, and a connection that carries nothing for `idle_limit` is closed at both ends, as
// cloud services close kept connections. The handshakes of TCP itself are with the relay
// and cost nothing; TLS and HTTP pay the delay.
class DelayProxy {
public:
    // Listens on 127.0.0.1 at a free port and relays to 127.0.0.1:`target_port`. Throws
    // std::runtime_error when it cannot listen.
    DelayProxy(int target_port, std::chrono::milliseconds one_way_delay, std::chrono::milliseconds idle_limit);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const { return port_; }
    int connections() const { return accepted_.load(); }

private:
    struct Link;
    void accept_loop();

    int target_port_;
    std::chrono::milliseconds delay_;
    std::chrono::milliseconds idle_limit_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::list<std::thread> relays_;
};
