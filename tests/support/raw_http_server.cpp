#include "support/raw_http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

RawHttpServer::RawHttpServer(int port, Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The same options as cpp-httplib's stubs: the connections a stub closed linger in
    // TIME_WAIT, and the port must be free to the next server of either kind at once.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
        const int error = errno;
        ::close(listener_);
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(error));
    }
    thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> RawHttpServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

bool RawHttpServer::wait_for_request(std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, limit, [&] { return !requests_.empty(); });
}

bool RawHttpServer::send_all(int socket, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawHttpServer::serve() {
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        std::string request = read_request(socket);
        {
            std::lock_guard guard(lock_);
            requests_.push_back(std::move(request));
        }
        arrived_.notify_all();
        behaviour_(socket, stopping_);
        ::close(socket);
    }
}

// Headers and a Content-Length body; gives up when the server stops.
std::string RawHttpServer::read_request(int socket) {
    std::string data;
    std::size_t wanted = std::string::npos;
    while (!stopping_ && data.size() < wanted) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = data.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            std::string head = data.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            const std::size_t length = head.find("\r\ncontent-length:");
            wanted = end + 4 + (length == std::string::npos ? 0 : std::stoul(head.substr(length + 17)));
        }
    }
    return data;
}
