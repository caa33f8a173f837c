#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

constexpr IpAddress v4_mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IpAddress mapped(const void* v4) {
    IpAddress address = v4_mapped_prefix;
    std::memcpy(&address[12], v4, 4);
    return address;
}

IpAddress from_kernel(int family, const __be32 words[4]) {
    if (family == AF_INET) return mapped(&words[0]);
    IpAddress address{};
    std::memcpy(address.data(), words, 16);
    return address;
}

// One sock_diag request on a socket of its own; `take` sees each socket record. False when
// the kernel refuses or does not answer; `missing` is then set when it said there is no such
// socket.
bool ask_kernel(const inet_diag_req_v2& request, bool dump, const std::function<void(const inet_diag_msg&)>& take,
                bool* missing = nullptr) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    ask.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return false;
        }
        auto left = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return true;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (missing != nullptr) *missing = error->error == -ENOENT;
                ::close(fd);
                return false;
            }
            take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)));
            // A single lookup ends with its one record; a dump ends with NLMSG_DONE.
            if (!dump) {
                ::close(fd);
                return true;
            }
        }
    }
}

TcpSocketRecord record_of(const inet_diag_msg& socket) {
    TcpSocketRecord record;
    record.local = from_kernel(socket.idiag_family, socket.id.idiag_src);
    record.local_port = ntohs(socket.id.idiag_sport);
    record.remote = from_kernel(socket.idiag_family, socket.id.idiag_dst);
    record.remote_port = ntohs(socket.id.idiag_dport);
    record.uid = socket.idiag_uid;
    record.state = socket.idiag_state;
    return record;
}

// Every TCP socket the /proc tables show, for kernels without sock_diag; nothing when they
// cannot be read either.
std::optional<std::vector<TcpSocketRecord>> tcp_sockets_from_proc() {
    std::vector<TcpSocketRecord> sockets;
    for (const bool v6 : {false, true}) {
        std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        for (const TcpSocketRecord& record : tcp_sockets_in_proc_table(text.str(), v6)) sockets.push_back(record);
    }
    return sockets;
}

std::vector<IpAddress> targets_of(std::string_view address) {
    if (address == "localhost") return {*parse_ip_address("127.0.0.1"), *parse_ip_address("::1")};
    std::optional<IpAddress> parsed = parse_ip_address(address);
    if (!parsed) return {};
    // A connection to the unspecified address goes to loopback.
    if (*parsed == IpAddress{}) return {*parse_ip_address("::1")};
    if (*parsed == v4_mapped_prefix) return {*parse_ip_address("127.0.0.1")};
    return {*parsed};
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // A link-local address may carry its interface ("fe80::1%eth0"); the address is the rest.
    if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    const std::string copy(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) return mapped(&v4.s_addr);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        IpAddress address{};
        std::memcpy(address.data(), v6.s6_addr, 16);
        return address;
    }
    return std::nullopt;
}

bool is_ipv4_mapped(const IpAddress& address) {
    return std::equal(v4_mapped_prefix.begin(), v4_mapped_prefix.begin() + 12, address.begin());
}

std::string address_text(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (is_ipv4_mapped(address))
        ::inet_ntop(AF_INET, &address[12], text, sizeof text);
    else
        ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

std::vector<TcpSocketRecord> tcp_sockets_in_proc_table(std::string_view table, bool v6) {
    std::vector<TcpSocketRecord> sockets;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column titles
    // A hex address as the kernel prints it: each 32-bit word of it in memory order, read as a
    // number in this machine's byte order.
    auto address_of = [v6](const std::string& hex, IpAddress& address) {
        if (hex.size() != (v6 ? 32u : 8u)) return false;
        std::uint32_t words[4] = {};
        for (std::size_t i = 0; i < hex.size() / 8; ++i)
            words[i] = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
        address = v6 ? IpAddress{} : mapped(&words[0]);
        if (v6) std::memcpy(address.data(), words, 16);
        return true;
    };
    auto endpoint_of = [&](const std::string& text, IpAddress& address, int& port) {
        const auto colon = text.find(':');
        if (colon == std::string::npos || !address_of(text.substr(0, colon), address)) return false;
        port = static_cast<int>(std::stoul(text.substr(colon + 1), nullptr, 16));
        return true;
    };
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        TcpSocketRecord record;
        try {
            if (!endpoint_of(local, record.local, record.local_port) ||
                !endpoint_of(remote, record.remote, record.remote_port))
                continue;
            record.state = static_cast<int>(std::stoul(state, nullptr, 16));
            record.uid = static_cast<uid_t>(std::stoul(uid));
        } catch (const std::exception&) {
            continue;
        }
        sockets.push_back(record);
    }
    return sockets;
}

std::optional<std::vector<TcpSocketRecord>> listening_tcp_sockets() {
    std::vector<TcpSocketRecord> sockets;
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<__u8>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1u << tcp_listen;
        if (!ask_kernel(request, true, [&](const inet_diag_msg& socket) { sockets.push_back(record_of(socket)); })) {
            std::optional<std::vector<TcpSocketRecord>> all = tcp_sockets_from_proc();
            if (all) std::erase_if(*all, [](const TcpSocketRecord& record) { return record.state != tcp_listen; });
            return all;
        }
    }
    return sockets;
}

std::vector<uid_t> listening_socket_owners(std::string_view address, int port,
                                           std::span<const TcpSocketRecord> sockets) {
    std::vector<uid_t> owners;
    const std::vector<IpAddress> targets = targets_of(address);
    for (const TcpSocketRecord& socket : sockets) {
        if (socket.state != tcp_listen || socket.local_port != port) continue;
        const bool takes_it = std::any_of(targets.begin(), targets.end(), [&](const IpAddress& target) {
            if (socket.local == target) return true;
            // 0.0.0.0 takes IPv4 only; :: (dual stack) takes both.
            if (socket.local == v4_mapped_prefix) return is_ipv4_mapped(target);
            return socket.local == IpAddress{};
        });
        if (takes_it) owners.push_back(socket.uid);
    }
    return owners;
}

std::vector<uid_t> listening_socket_owners(std::string_view address, int port) {
    const std::optional<std::vector<TcpSocketRecord>> sockets = listening_tcp_sockets();
    if (!sockets) return {};
    return listening_socket_owners(address, port, *sockets);
}

std::optional<std::vector<uid_t>> server_side_owners(const IpAddress& server, int server_port, const IpAddress& client,
                                                     int client_port) {
    inet_diag_req_v2 request{};
    const bool v4 = is_ipv4_mapped(server) && is_ipv4_mapped(client);
    request.sdiag_family = static_cast<__u8>(v4 ? AF_INET : AF_INET6);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // Seen from the server's socket: its own end is the source.
    request.id.idiag_sport = htons(static_cast<std::uint16_t>(server_port));
    request.id.idiag_dport = htons(static_cast<std::uint16_t>(client_port));
    if (v4) {
        std::memcpy(&request.id.idiag_src[0], &server[12], 4);
        std::memcpy(&request.id.idiag_dst[0], &client[12], 4);
    } else {
        std::memcpy(request.id.idiag_src, server.data(), 16);
        std::memcpy(request.id.idiag_dst, client.data(), 16);
    }
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    std::optional<TcpSocketRecord> found;
    bool missing = false;
    if (!ask_kernel(
            request, false, [&](const inet_diag_msg& socket) { found = record_of(socket); }, &missing) &&
        !missing) {
        const std::optional<std::vector<TcpSocketRecord>> all = tcp_sockets_from_proc();
        if (!all) return std::nullopt;
        for (const TcpSocketRecord& record : *all)
            if (record.state != tcp_listen && record.local == server && record.local_port == server_port &&
                record.remote == client && record.remote_port == client_port)
                found = record;
    }

    // Half-open and closing entries are the kernel's, not a process's: it reports them as root's.
    // The listener that will hand the connection out is the one that matters then.
    if (found && found->state != tcp_syn_recv && found->state != tcp_new_syn_recv && found->state != tcp_time_wait)
        return std::vector<uid_t>{found->uid};
    const std::optional<std::vector<TcpSocketRecord>> listeners = listening_tcp_sockets();
    if (!listeners) return std::nullopt;
    return listening_socket_owners(address_text(server), server_port, *listeners);
}
