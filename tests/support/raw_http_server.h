#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A loopback server that speaks just enough HTTP to misbehave in the ways a well-made server
// library will not: it reads one request per connection and hands the socket to `behaviour`,
// then closes it.
class RawHttpServer {
public:
    using Behaviour = std::function<void(int socket, const std::atomic<bool>& stopping)>;

    // Listens on 127.0.0.1 at the port; throws std::runtime_error when it cannot.
    RawHttpServer(int port, Behaviour behaviour);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    // Every request as it arrived, head and body.
    std::vector<std::string> requests() const;
    bool wait_for_request(std::chrono::milliseconds limit) const;

    // Writes as much as the peer takes; false once it has gone.
    static bool send_all(int socket, std::string_view data);

private:
    void serve();
    std::string read_request(int socket);

    Behaviour behaviour_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
