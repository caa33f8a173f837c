#include "support/private_trust.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/x_session.h"

bool trust_only_in_this_process(const std::filesystem::path& ca, std::string& why) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path dir = fs::temp_directory_path() / ("mendora-trust-" + std::to_string(::getpid()));
    fs::create_directories(dir, error);
    fs::copy_file(ca, dir / "ca-certificates.crt", fs::copy_options::overwrite_existing, error);
    if (error) {
        why = "cannot copy the test root: " + error.message();
        return false;
    }
    // The hash name is what a lookup by directory asks for.
    const CommandResult hashed = run_program({"openssl", "x509", "-noout", "-subject_hash", "-in", ca.string()});
    std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
    if (hashed.status != 0 || hash.empty()) {
        why = "openssl x509 -subject_hash failed: " + hashed.err;
        return false;
    }
    fs::copy_file(ca, dir / (hash + ".0"), fs::copy_options::overwrite_existing, error);
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
        why = std::string("cannot cover /etc/ssl/certs: ") + std::strerror(errno);
        return false;
    }
    return true;
}
