#pragma once
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/socket_owner.h"

// Whether a server is on this machine, decided by address, never by how its name is spelled:
// "LOCALHOST", "0", "[::ffff:7f00:1]" and this machine's own interface addresses all are. Such a
// server is never reached through a proxy, and any local user could be listening there.

// Loopback (127.0.0.0/8, ::1, and their IPv4-mapped forms), the unspecified address (a connection
// to it goes to loopback) or an address of one of this machine's interfaces.
bool is_this_machine(const IpAddress& address);

// The host of a URL (a name, or a numeric address with or without brackets) is this machine: it
// is such an address, or a name that resolves to at least one. Names are looked up (DNS, hosts
// file) only when `look_up` is set; otherwise only numeric hosts and the localhost names count.
bool host_is_this_machine(std::string_view host, bool look_up);

// The addresses `host` stands for when it is on this machine (numeric, localhost names, or, when
// `look_up`, resolved); empty otherwise.
std::vector<IpAddress> local_addresses_of(std::string_view host, bool look_up);

// The lowest user id of ordinary accounts; below it are root and the system's own accounts (a
// packaged Ollama runs as one of those).
inline constexpr uid_t first_ordinary_uid = 1000;

// The first of `owners` that is another ordinary user than the one running this program.
std::optional<uid_t> another_users(const std::vector<uid_t>& owners);
