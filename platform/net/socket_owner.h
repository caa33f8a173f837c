#pragma once
#include <string_view>
#include <sys/types.h>
#include <vector>

// Who listens on a local TCP port: the owners (user ids) of every listening socket that would
// take a connection to the address and port, read from /proc/net/tcp and /proc/net/tcp6. A
// socket bound to the wildcard address counts, and so does each of several sockets sharing the
// port. Empty when nothing listens there or the tables cannot be read. `address` is a numeric
// IPv4 or IPv6 address (brackets allowed) or "localhost", which stands for 127.0.0.1 and ::1.
std::vector<uid_t> listening_socket_owners(std::string_view address, int port);

// The same from table texts, in the format of /proc/net/tcp and /proc/net/tcp6.
std::vector<uid_t> listening_socket_owners(std::string_view address, int port, std::string_view tcp4_table,
                                           std::string_view tcp6_table);
