#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/net/socket_owner.h"
#include "src/model_handlers.h"
#include "support/stub_server.h"

namespace {

// Rows as the kernel writes them; port 11434 is 2CAA.
const std::string tcp4_title =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
std::string tcp4_row(const char* local, const char* state, int uid) {
    return std::string("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 31337 1 0000000000000000 100 0 0 10 0\n";
}
const std::string tcp6_title =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";
std::string tcp6_row(const char* local, const char* state, int uid) {
    return std::string("   0: ") + local + " 00000000000000000000000000000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

struct OwnerCase {
    const char* name;
    const char* address;
    std::string tcp4;
    std::string tcp6;
    std::vector<uid_t> owners;
};

void PrintTo(const OwnerCase& c, std::ostream* out) {
    *out << c.name;
}

class ListeningSocketOwners : public testing::TestWithParam<OwnerCase> {};

TEST_P(ListeningSocketOwners, AreFoundForTheAddressAndPort) {
    const OwnerCase& c = GetParam();
    EXPECT_EQ(listening_socket_owners(c.address, 11434, tcp4_title + c.tcp4, tcp6_title + c.tcp6), c.owners);
}

INSTANTIATE_TEST_SUITE_P(
    ProcTables, ListeningSocketOwners,
    testing::Values(
        OwnerCase{"loopback", "127.0.0.1", tcp4_row("0100007F:2CAA", "0A", 1234), "", {1234}},
        OwnerCase{"wildcard_v4", "127.0.0.1", tcp4_row("00000000:2CAA", "0A", 998), "", {998}},
        OwnerCase{"other_port", "127.0.0.1", tcp4_row("0100007F:2CAB", "0A", 1234), "", {}},
        OwnerCase{"other_loopback_address", "127.0.0.1", tcp4_row("0200007F:2CAA", "0A", 1234), "", {}},
        OwnerCase{"not_listening", "127.0.0.1", tcp4_row("0100007F:2CAA", "01", 1234), "", {}},
        OwnerCase{"dual_stack_wildcard", "127.0.0.1", "",
                  tcp6_row("00000000000000000000000000000000:2CAA", "0A", 1500), {1500}},
        OwnerCase{"v4_mapped", "127.0.0.1", "", tcp6_row("0000000000000000FFFF00000100007F:2CAA", "0A", 1501), {1501}},
        OwnerCase{"v6_loopback", "[::1]", tcp4_row("0100007F:2CAA", "0A", 1), tcp6_row("00000000000000000000000001000000:2CAA", "0A", 1502),
                  {1502}},
        OwnerCase{"localhost_is_both", "localhost", tcp4_row("0100007F:2CAA", "0A", 0),
                  tcp6_row("00000000000000000000000001000000:2CAA", "0A", 1503), {0, 1503}},
        OwnerCase{"shared_port", "127.0.0.1", tcp4_row("0100007F:2CAA", "0A", 0) + tcp4_row("0100007F:2CAA", "0A", 1234),
                  "", {0, 1234}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListeningSocketOwners, FindsThisProcesssOwnListener) {
    StubServer server;
    const std::vector<uid_t> owners = listening_socket_owners("127.0.0.1", server.port());
    EXPECT_EQ(owners, std::vector<uid_t>{::getuid()});
}

// A listener started by another ordinary user, in a child that dropped to that user. The child
// reports, once told to look, how many connections reached it.
class ForeignListener {
public:
    explicit ForeignListener(uid_t uid) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            // A socket belongs to whoever made it, so it is made after the switch.
            int sock = -1;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            unsigned short bound = 0;
            if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
                (sock = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(sock, 8) == 0 &&
                ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                bound = ntohs(address.sin_port);
            (void)!::write(from_child[1], &bound, sizeof bound);
            char go = 0;
            (void)!::read(to_child[0], &go, 1);
            ::fcntl(sock, F_SETFL, O_NONBLOCK);
            char accepted = 0;
            while (::accept(sock, nullptr, nullptr) >= 0) ++accepted;
            (void)!::write(from_child[1], &accepted, 1);
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        pid_ = pid;
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        unsigned short bound = 0;
        if (::read(from_child_, &bound, sizeof bound) == sizeof bound) port_ = bound;
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(to_child_);
        ::close(from_child_);
    }
    int port() const { return port_; }
    int connections_so_far() {
        char go = 1, accepted = -1;
        (void)!::write(to_child_, &go, 1);
        (void)!::read(from_child_, &accepted, 1);
        return accepted;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    int port_ = 0;
};

TEST(LocalServerOwner, AListenerOfAnotherUserIsRefusedWithNothingSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
    ForeignListener foreign(1234);
    ASSERT_GT(foreign.port(), 0);
    ProviderEndpoint endpoint{"http://127.0.0.1:" + std::to_string(foreign.port()), {}, std::chrono::seconds(2),
                              std::chrono::seconds(2)};

    testing::internal::CaptureStdout();
    const std::string result = correct_text_with_ollama("she dont like tea", "llama3.2", endpoint);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, "she dont like tea");
    EXPECT_EQ(printed, "⚠️ Ollama error: the server at 127.0.0.1 port " + std::to_string(foreign.port()) +
                           " belongs to another user (uid 1234); nothing was sent\n");
    EXPECT_EQ(foreign.connections_so_far(), 0);
}

TEST(LocalServerOwner, SystemAccountsAreTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
    ForeignListener system_account(999);  // as a packaged Ollama's own account
    ASSERT_GT(system_account.port(), 0);
    ProviderEndpoint endpoint{"http://127.0.0.1:" + std::to_string(system_account.port()), {},
                              std::chrono::milliseconds(500), std::chrono::milliseconds(300)};
    testing::internal::CaptureStdout();
    correct_text_with_ollama("she dont like tea", "llama3.2", endpoint);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("another user"), std::string::npos) << printed;
    EXPECT_EQ(system_account.connections_so_far(), 1);
}

}  // namespace
