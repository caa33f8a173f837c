#pragma once
#include <sys/types.h>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Who owns TCP sockets on this machine, asked of the kernel through sock_diag (netlink): the
// listening sockets of a port, and the server's side of one connection we made. Records come
// as the kernel gives them; nothing is formatted and parsed back.

// An IP address in IPv6 form; an IPv4 address is kept as ::ffff:a.b.c.d, as a dual-stack
// socket sees it.
using IpAddress = std::array<std::uint8_t, 16>;

// A numeric IPv4 or IPv6 address (brackets allowed); nothing for a name or junk.
std::optional<IpAddress> parse_ip_address(std::string_view text);
bool is_ipv4_mapped(const IpAddress& address);
// Dotted for IPv4 (mapped ones too), else the IPv6 text.
std::string address_text(const IpAddress& address);

// TCP states as the kernel numbers them (include/net/tcp_states.h).
enum TcpState : int {
    tcp_established = 1,
    tcp_syn_recv = 3,
    tcp_time_wait = 6,
    tcp_listen = 10,
    tcp_new_syn_recv = 12,
};

struct TcpSocketRecord {
    IpAddress local{};
    int local_port = 0;
    IpAddress remote{};
    int remote_port = 0;
    uid_t uid = 0;
    int state = 0;  // TcpState
};

// Every listening TCP socket, IPv4 and IPv6; nothing when the kernel does not answer. Where
// sock_diag is missing (a kernel without inet_diag), /proc/net/tcp and tcp6 are read instead.
std::optional<std::vector<TcpSocketRecord>> listening_tcp_sockets();

// The records of a table in the format of /proc/net/tcp (or tcp6, `v6`), its title line first.
std::vector<TcpSocketRecord> tcp_sockets_in_proc_table(std::string_view table, bool v6);

// The owners of the listening sockets among `sockets` that would take a connection to the
// address and port: one bound to the address itself or to the wildcard address (a dual-stack ::
// takes IPv4 too), each of several sharing the port. `address` is numeric (brackets allowed) or
// "localhost", which stands for 127.0.0.1 and ::1; the unspecified address stands for loopback,
// where a connection to it goes.
std::vector<uid_t> listening_socket_owners(std::string_view address, int port,
                                           std::span<const TcpSocketRecord> sockets);

// The same for the sockets listening now; empty when nothing listens there or the kernel does
// not answer.
std::vector<uid_t> listening_socket_owners(std::string_view address, int port);

// The owners of the server's side of our connection from `client` to `server` (both on this
// machine): the accepted socket's owner, or, while the kernel holds only a half-open or closing
// entry for it (which carries no owner), the owners of the sockets listening there. Empty when
// no socket on this machine holds that end (a connection the firewall forwarded elsewhere).
// Nothing when the kernel cannot be asked.
std::optional<std::vector<uid_t>> server_side_owners(const IpAddress& server, int server_port, const IpAddress& client,
                                                     int client_port);
