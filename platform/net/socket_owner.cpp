#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// An address as the kernel prints it: each 32-bit word of the address in memory order, read
// as a number in this machine's byte order.
using Words = std::array<std::uint32_t, 4>;

struct Target {
    bool v4 = false;
    std::uint32_t v4_word = 0;  // when v4
    Words v6{};                 // the address itself when IPv6; ::ffff:a.b.c.d when IPv4
};

constexpr std::string_view listen_state = "0A";

std::vector<Target> targets_of(std::string_view address) {
    std::string text(address);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text == "localhost")
        return {targets_of("127.0.0.1").front(), targets_of("::1").front()};
    Target target;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        target.v4 = true;
        target.v4_word = v4.s_addr;
        in6_addr mapped{};
        mapped.s6_addr[10] = 0xff;
        mapped.s6_addr[11] = 0xff;
        std::memcpy(&mapped.s6_addr[12], &v4.s_addr, 4);
        std::memcpy(target.v6.data(), mapped.s6_addr, 16);
        return {target};
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(target.v6.data(), v6.s6_addr, 16);
        return {target};
    }
    return {};
}

std::uint32_t hex_word(std::string_view hex) {
    return static_cast<std::uint32_t>(std::strtoul(std::string(hex).c_str(), nullptr, 16));
}

void collect(std::string_view table, bool v6_table, const std::vector<Target>& targets, int port,
             std::vector<uid_t>& owners) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (state != listen_state)
            continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        if (static_cast<int>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)) != port)
            continue;
        const std::string_view hex(local.data(), colon);
        bool takes_it = false;
        if (!v6_table && hex.size() == 8) {
            const std::uint32_t word = hex_word(hex);
            for (const Target& target : targets)
                takes_it = takes_it || (target.v4 && (word == target.v4_word || word == 0));
        } else if (v6_table && hex.size() == 32) {
            Words words{};
            for (int i = 0; i < 4; ++i)
                words[i] = hex_word(hex.substr(static_cast<std::size_t>(i) * 8, 8));
            // A dual-stack socket on :: takes IPv4 connections too.
            const bool wildcard = words == Words{};
            for (const Target& target : targets)
                takes_it = takes_it || wildcard || words == target.v6;
        }
        if (takes_it)
            owners.push_back(static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)));
    }
}

// The listening TCP sockets of one address family, asked of the kernel through sock_diag and
// written out as the /proc table would show them. Reading /proc/net/tcp makes the kernel walk
// its whole connection hash (milliseconds on a machine with much memory); this asks for
// listening sockets only. Nothing when the kernel does not answer.
std::optional<std::string> listening_table(int family) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        auto left = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return table;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                ::close(fd);
                return std::nullopt;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            char line[160];
            const unsigned port = ntohs(socket->id.idiag_sport);
            if (family == AF_INET) {
                std::snprintf(line, sizeof line, "0: %08X:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 %u\n",
                              socket->id.idiag_src[0], port, socket->idiag_uid);
            } else {
                std::snprintf(line, sizeof line,
                              "0: %08X%08X%08X%08X:%04X 00000000000000000000000000000000:0000 0A 00000000:00000000 "
                              "00:00000000 00000000 %u\n",
                              socket->id.idiag_src[0], socket->id.idiag_src[1], socket->id.idiag_src[2],
                              socket->id.idiag_src[3], port, socket->idiag_uid);
            }
            table += line;
        }
    }
}

std::string whole_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<uid_t> listening_socket_owners(std::string_view address, int port, std::string_view tcp4_table,
                                           std::string_view tcp6_table) {
    std::vector<uid_t> owners;
    const std::vector<Target> targets = targets_of(address);
    if (targets.empty())
        return owners;
    collect(tcp4_table, false, targets, port, owners);
    collect(tcp6_table, true, targets, port, owners);
    return owners;
}

std::vector<uid_t> listening_socket_owners(std::string_view address, int port) {
    std::optional<std::string> tcp4 = listening_table(AF_INET);
    std::optional<std::string> tcp6 = tcp4 ? listening_table(AF_INET6) : std::nullopt;
    if (!tcp4 || !tcp6)
        return listening_socket_owners(address, port, whole_file("/proc/net/tcp"), whole_file("/proc/net/tcp6"));
    return listening_socket_owners(address, port, *tcp4, *tcp6);
}
