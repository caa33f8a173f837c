#include "support/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

#include "support/raw_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
        return -1;
    }
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

// One direction of one connection: what was read, each piece due at its arrival plus the delay.
struct DelayLine {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<Clock::time_point, std::string>> pieces;  // an empty piece: end of stream
    bool closed = false;
};

}  // namespace

struct DelayProxy::Link {
    // Reads from `from` into the line until the end, the idle limit or the stop; a writer
    // thread passes each piece on to `to` when it is due.
    static void relay(int client, int server, std::chrono::milliseconds delay, std::chrono::milliseconds idle_limit,
                      const std::atomic<bool>& stopping) {
        DelayLine up, down;  // client to server, server to client
        auto writer = [delay](DelayLine& line, int to) {
            for (;;) {
                std::unique_lock guard(line.lock);
                line.changed.wait(guard, [&] { return line.closed || !line.pieces.empty(); });
                if (line.pieces.empty()) return;
                auto [arrived, data] = std::move(line.pieces.front());
                line.pieces.pop_front();
                guard.unlock();
                std::this_thread::sleep_until(arrived + delay);
                if (data.empty()) {
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                if (!RawHttpServer::send_all(to, data)) return;
            }
        };
        std::thread to_server(writer, std::ref(up), server);
        std::thread to_client(writer, std::ref(down), client);

        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        DelayLine* lines[2] = {&up, &down};
        bool open[2] = {true, true};
        auto last_data = Clock::now();
        while (!stopping.load() && (open[0] || open[1])) {
            for (int i = 0; i < 2; ++i) fds[i].events = open[i] ? POLLIN : 0;
            const int ready = ::poll(fds, 2, 50);
            if (ready < 0) break;
            if (ready == 0) {
                if (Clock::now() - last_data > idle_limit) break;
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[16384];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                const auto now = Clock::now();
                last_data = now;
                std::lock_guard guard(lines[i]->lock);
                if (n <= 0) {
                    open[i] = false;
                    lines[i]->pieces.emplace_back(now, std::string());
                } else {
                    lines[i]->pieces.emplace_back(now, std::string(buffer, static_cast<std::size_t>(n)));
                }
                lines[i]->changed.notify_all();
            }
        }
        for (DelayLine* line : lines) {
            std::lock_guard guard(line->lock);
            line->closed = true;
            line->changed.notify_all();
        }
        to_server.join();
        to_client.join();
        ::close(client);
        ::close(server);
    }
};

DelayProxy::DelayProxy(int target_port, std::chrono::milliseconds one_way_delay, std::chrono::milliseconds idle_limit)
    : target_port_(target_port), delay_(one_way_delay), idle_limit_(idle_limit) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("delay proxy: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayProxy::~DelayProxy() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard guard(lock_);
    for (auto& relay : relays_) relay.join();
}

void DelayProxy::accept_loop() {
    while (!stopping_.load()) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = connect_loopback(target_port_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        ++accepted_;
        std::lock_guard guard(lock_);
        relays_.emplace_back(Link::relay, client, server, delay_, idle_limit_, std::cref(stopping_));
    }
}
