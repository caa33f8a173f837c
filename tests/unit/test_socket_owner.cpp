#include <gtest/gtest.h>

#include <poll.h>
#include <atomic>
#include <thread>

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

#include "platform/net/http_client.h"
#include "platform/net/socket_owner.h"
#include "src/model_handlers.h"
#include "support/stub_server.h"

namespace {

TcpSocketRecord listener(const char* address, int port, uid_t uid) {
    TcpSocketRecord record;
    record.local = *parse_ip_address(address);
    record.local_port = port;
    record.uid = uid;
    record.state = tcp_listen;
    return record;
}

struct OwnerCase {
    const char* name;
    const char* address;
    std::vector<TcpSocketRecord> sockets;
    std::vector<uid_t> owners;
};

void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

class ListeningSocketOwners : public testing::TestWithParam<OwnerCase> {};

TEST_P(ListeningSocketOwners, AreFoundForTheAddressAndPort) {
    const OwnerCase& c = GetParam();
    EXPECT_EQ(listening_socket_owners(c.address, 11434, c.sockets), c.owners);
}

TcpSocketRecord connected(const char* address, int port, uid_t uid) {
    TcpSocketRecord record = listener(address, port, uid);
    record.state = tcp_established;
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    KernelRecords, ListeningSocketOwners,
    testing::Values(
        OwnerCase{"loopback", "127.0.0.1", {listener("127.0.0.1", 11434, 1234)}, {1234}},
        OwnerCase{"wildcard_v4", "127.0.0.1", {listener("0.0.0.0", 11434, 998)}, {998}},
        OwnerCase{"other_port", "127.0.0.1", {listener("127.0.0.1", 11435, 1234)}, {}},
        OwnerCase{"other_loopback_address", "127.0.0.1", {listener("127.0.0.2", 11434, 1234)}, {}},
        OwnerCase{"not_listening", "127.0.0.1", {connected("127.0.0.1", 11434, 1234)}, {}},
        OwnerCase{"dual_stack_wildcard", "127.0.0.1", {listener("::", 11434, 1500)}, {1500}},
        OwnerCase{"v4_wildcard_takes_no_v6", "::1", {listener("0.0.0.0", 11434, 1500)}, {}},
        OwnerCase{"v4_mapped", "127.0.0.1", {listener("::ffff:127.0.0.1", 11434, 1501)}, {1501}},
        OwnerCase{"v6_loopback", "[::1]", {listener("127.0.0.1", 11434, 1), listener("::1", 11434, 1502)}, {1502}},
        OwnerCase{"localhost_is_both",
                  "localhost",
                  {listener("127.0.0.1", 11434, 0), listener("::1", 11434, 1503)},
                  {0, 1503}},
        OwnerCase{"unspecified_goes_to_loopback", "0.0.0.0", {listener("127.0.0.1", 11434, 1504)}, {1504}},
        OwnerCase{"shared_port",
                  "127.0.0.1",
                  {listener("127.0.0.1", 11434, 0), listener("127.0.0.1", 11434, 1234)},
                  {0, 1234}}),
    [](const auto& info) { return std::string(info.param.name); });

// Kernels without sock_diag: the same records from the /proc tables, rows as the kernel writes
// them (port 11434 is 2CAA).
TEST(ListeningSocketOwners, ComeFromTheProcTablesAsWell) {
    const std::string tcp4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2CAA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1234        0 31337 1\n"
        "   1: 0100007F:2CAA 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1234        0 31338 1\n"
        "   2: junk\n";
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:2CAB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1501        0 4242 1\n"
        "   1: 00000000000000000000000001000000:2CAA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1502        0 4243 1\n";
    std::vector<TcpSocketRecord> sockets = tcp_sockets_in_proc_table(tcp4, false);
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_EQ(sockets[1].state, tcp_established);
    EXPECT_EQ(sockets[1].remote, *parse_ip_address("127.0.0.1"));
    EXPECT_EQ(sockets[1].remote_port, 0xD431);
    for (const TcpSocketRecord& record : tcp_sockets_in_proc_table(tcp6, true)) sockets.push_back(record);
    ASSERT_EQ(sockets.size(), 4u);
    EXPECT_EQ(listening_socket_owners("127.0.0.1", 11434, sockets), std::vector<uid_t>{1234});
    EXPECT_EQ(listening_socket_owners("127.0.0.1", 11435, sockets), std::vector<uid_t>{1501});
    EXPECT_EQ(listening_socket_owners("localhost", 11434, sockets), (std::vector<uid_t>{1234, 1502}));
}

TEST(ListeningSocketOwners, FindsThisProcesssOwnListener) {
    StubServer server;
    const std::vector<uid_t> owners = listening_socket_owners("127.0.0.1", server.port());
    EXPECT_EQ(owners, std::vector<uid_t>{::getuid()});
}

TEST(ServerSideOwners, FindTheAcceptedEndOfOurOwnConnection) {
    StubServer server;
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &length), 0);
    const auto owners = server_side_owners(*parse_ip_address("127.0.0.1"), server.port(),
                                           *parse_ip_address("127.0.0.1"), ntohs(mine.sin_port));
    ::close(sock);
    ASSERT_TRUE(owners);
    EXPECT_EQ(*owners, std::vector<uid_t>{::getuid()});
    // No such connection and nobody listening: nobody on this machine holds that end.
    const auto nobody =
        server_side_owners(*parse_ip_address("127.0.0.1"), unused_port(), *parse_ip_address("127.0.0.1"), 1);
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->empty());
}

// A listener started by another ordinary user, in a child that dropped to that user. The child
// reports, once told to look, how many connections reached it and how many bytes came on them.
// A flapping one closes its port after each short wait and opens it again, as a listener racing
// for the moment of the check would.
class ForeignListener {
public:
    enum class Bind { v4_loopback, v4_any, v6_any };
    struct Report {
        int connections = -1;
        int bytes = -1;
    };

    explicit ForeignListener(uid_t uid, Bind bind = Bind::v4_loopback, bool flapping = false) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            // A socket belongs to whoever made it, so it is made after the switch.
            unsigned short port = 0;
            int sock = -1;
            if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)
                sock = open_listener(bind, port);
            (void)!::write(from_child[1], &port, sizeof port);
            Report report{0, 0};
            for (;;) {
                pollfd fds[2] = {{sock, POLLIN, 0}, {to_child[0], POLLIN, 0}};
                ::poll(fds, sock >= 0 ? 2 : 1, flapping ? 20 : -1);
                if (sock < 0) break;
                const bool last = fds[1].revents & POLLIN;
                // Told to report: whatever still waits to be accepted counts too.
                if (last) ::fcntl(sock, F_SETFL, O_NONBLOCK);
                while (last || (fds[0].revents & POLLIN)) {
                    const int connection = ::accept(sock, nullptr, nullptr);
                    if (connection < 0) break;
                    {
                        ++report.connections;
                        timeval wait{0, 300'000};
                        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                        char buffer[4096];
                        for (ssize_t got; (got = ::read(connection, buffer, sizeof buffer)) > 0;)
                            report.bytes += static_cast<int>(got);
                        ::close(connection);
                    }
                    if (!last) break;
                }
                if (last) break;
                if (flapping) {
                    ::close(sock);
                    ::usleep(5'000);
                    sock = open_listener(bind, port);
                }
            }
            (void)!::write(from_child[1], &report, sizeof report);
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
    // Ends the child; call once.
    Report report() {
        char go = 1;
        Report report;
        (void)!::write(to_child_, &go, 1);
        (void)!::read(from_child_, &report, sizeof report);
        return report;
    }
    int connections_so_far() { return report().connections; }

private:
    // On `port`, or on a free one (then set) when it is 0.
    static int open_listener(Bind bind, unsigned short& port) {
        const bool v6 = bind == Bind::v6_any;
        const int sock = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const int yes = 1, no = 0;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            address->sin6_family = AF_INET6;
            address->sin6_addr = in6addr_any;
            address->sin6_port = htons(port);
            length = sizeof *address;
        } else {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(bind == Bind::v4_any ? INADDR_ANY : INADDR_LOOPBACK);
            address->sin_port = htons(port);
            length = sizeof *address;
        }
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(sock, 8) != 0 ||
            ::getsockname(sock, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            if (sock >= 0) ::close(sock);
            return -1;
        }
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        return sock;
    }

    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    int port_ = 0;
};

// Sets an environment variable for one test and removes it again.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

TEST(LocalServerOwner, AListenerOfAnotherUserIsRefusedWithNothingSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
    ForeignListener foreign(1234);
    ASSERT_GT(foreign.port(), 0);
    ProviderEndpoint endpoint{
        "http://127.0.0.1:" + std::to_string(foreign.port()), {}, std::chrono::seconds(2), std::chrono::seconds(2)};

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
    ProviderEndpoint endpoint{"http://127.0.0.1:" + std::to_string(system_account.port()),
                              {},
                              std::chrono::milliseconds(500),
                              std::chrono::milliseconds(300)};
    testing::internal::CaptureStdout();
    correct_text_with_ollama("she dont like tea", "llama3.2", endpoint);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("another user"), std::string::npos) << printed;
    EXPECT_EQ(system_account.connections_so_far(), 1);
}

// The check that decides is made on the connection itself, after it is made and before a byte
// goes out: asked directly, without the early look at the listeners, the client still refuses.
TEST(LocalServerOwner, TheConnectionItselfIsCheckedBeforeAByteIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
    ForeignListener foreign(1234);
    ASSERT_GT(foreign.port(), 0);
    HttpPost post;
    post.url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/api/generate";
    post.body = R"({"prompt":"she dont like tea"})";
    post.connect_limit = std::chrono::seconds(2);
    post.answer_limit = std::chrono::seconds(2);
    const HttpReply reply = http_post(post);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "the server at 127.0.0.1 port " + std::to_string(foreign.port()) +
                               " belongs to another user (uid 1234); nothing was sent");
    const ForeignListener::Report report = foreign.report();
    EXPECT_EQ(report.connections, 1);
    EXPECT_EQ(report.bytes, 0);
}

// A listener that opens and closes its port in a loop slips past any look made ahead of the
// connection now and then; it must still receive nothing.
TEST(LocalServerOwner, AFlappingListenerOfAnotherUserReceivesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
    ForeignListener foreign(1234, ForeignListener::Bind::v4_loopback, true);
    ASSERT_GT(foreign.port(), 0);
    ProviderEndpoint endpoint{"http://127.0.0.1:" + std::to_string(foreign.port()),
                              {},
                              std::chrono::milliseconds(500),
                              std::chrono::milliseconds(500)};
    testing::internal::CaptureStdout();
    for (int copy = 0; copy < 20; ++copy)
        EXPECT_EQ(correct_text_with_ollama("she dont like tea", "llama3.2", endpoint), "she dont like tea");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Ollama error: HTTP"), std::string::npos) << printed;
    EXPECT_EQ(foreign.report().bytes, 0);
}

// However this machine is spelled, a server on it is checked, also while a proxy is configured
// (the spellings that were not taken for this machine went to the proxy unchecked). That such a
// server is never reached through the proxy is the HTTP client's test.
TEST(LocalServerOwner, EverySpellingOfThisMachineIsCheckedWithAProxySet) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(unused_port());
    ScopedEnv http_proxy("http_proxy", dead_proxy);
    ScopedEnv all_proxy("ALL_PROXY", dead_proxy);
    ForeignListener foreign(1234, ForeignListener::Bind::v6_any);
    ASSERT_GT(foreign.port(), 0);
    const std::string port = std::to_string(foreign.port());
    for (const std::string host : {"0.0.0.0", "0", "LOCALHOST", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::]"}) {
        ProviderEndpoint endpoint{"http://" + host + ":" + port, {}, std::chrono::seconds(2), std::chrono::seconds(2)};
        testing::internal::CaptureStdout();
        correct_text_with_ollama("she dont like tea", "llama3.2", endpoint);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("belongs to another user (uid 1234); nothing was sent"), std::string::npos)
            << host << ": " << printed;
    }
    EXPECT_EQ(foreign.report().bytes, 0);
}

}  // namespace
