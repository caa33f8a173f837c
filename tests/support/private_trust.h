#pragma once
#include <filesystem>
#include <string>

// Makes this process, and every child it starts afterwards, trust exactly the given root in
// place of the system's store: a private mount namespace in which a directory holding only
// that root (as the bundle file and under its hash name) covers /etc/ssl/certs. Nothing
// outside the process sees it. Lets a benchmark run the real program against TLS stubs.
// Needs the right to make mount namespaces (root); false with `why` set when it cannot.
bool trust_only_in_this_process(const std::filesystem::path& ca, std::string& why);
