#include "platform/net/this_machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

IpAddress from_sockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        IpAddress mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(&mapped[12], &v4->sin_addr, 4);
        return mapped;
    }
    IpAddress v6{};
    std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return v6;
}

bool is_own_interface_address(const IpAddress& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6) continue;
        found = from_sockaddr(entry->ifa_addr) == address;
    }
    ::freeifaddrs(list);
    return found;
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The names the resolver must answer with loopback (RFC 6761), whatever the hosts file says.
bool is_localhost_name(std::string_view host) {
    std::string name = lower(host);
    if (name.ends_with('.')) name.pop_back();
    return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace

bool is_this_machine(const IpAddress& address) {
    const bool mapped = is_ipv4_mapped(address);
    if (mapped && address[12] == 127) return true;
    static constexpr IpAddress v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr IpAddress v4_unspecified{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address == v6_loopback || address == IpAddress{} || address == v4_unspecified) return true;
    return is_own_interface_address(address);
}

std::vector<IpAddress> local_addresses_of(std::string_view host, bool look_up) {
    if (const std::optional<IpAddress> numeric = parse_ip_address(host))
        return is_this_machine(*numeric) ? std::vector<IpAddress>{*numeric} : std::vector<IpAddress>{};
    if (is_localhost_name(host)) return {*parse_ip_address("127.0.0.1"), *parse_ip_address("::1")};
    if (!look_up) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
    std::vector<IpAddress> local;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        const IpAddress address = from_sockaddr(entry->ai_addr);
        if (is_this_machine(address) && std::find(local.begin(), local.end(), address) == local.end())
            local.push_back(address);
    }
    ::freeaddrinfo(found);
    return local;
}

bool host_is_this_machine(std::string_view host, bool look_up) { return !local_addresses_of(host, look_up).empty(); }

std::optional<uid_t> another_users(const std::vector<uid_t>& owners) {
    for (const uid_t owner : owners)
        if (owner >= first_ordinary_uid && owner != ::getuid()) return owner;
    return std::nullopt;
}
