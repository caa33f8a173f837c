#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/model_handlers.h"

// Loopback stand-ins for the model servers: real HTTP and real TLS (with a CA made when the
// test process first needs it), recording every request exactly as it arrived.

struct RecordedRequest {
    std::string method;
    std::string path;   // as sent, still percent-encoded, without the query
    std::string query;  // what followed '?', empty when there was none
    bool has_query = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Case-insensitive, as HTTP header names are.
    std::optional<std::string> header(std::string_view name) const;
};

struct StubReply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};  // extra ones, e.g. Location
    std::chrono::milliseconds delay{0};                          // cut short when the server stops
};

// Files of the test-time public key infrastructure. The server certificate names only the
// address 127.0.0.1, so a request to "localhost" fails host verification.
struct TestCertificates {
    std::filesystem::path ca;           // trusted root for the stub servers
    std::filesystem::path other_ca;     // an unrelated root that signed nothing the stubs use
    std::filesystem::path server_cert;  // signed by ca
    std::filesystem::path server_key;
};
const TestCertificates& test_certificates();

class StubServer {
public:
    enum class Scheme { http, https };

    enum class Connections {
        close_after_reply,  // the server stops at once
        keep_alive,         // for measuring reuse; stopping waits for idle connections (up to 1 s)
    };

    // Listens on 127.0.0.1 at the port (0: any free one) and answers every request with an
    // empty 200 until told otherwise. Throws std::runtime_error when it cannot listen. A kept
    // connection is closed after `idle_limit` without a request.
    explicit StubServer(Scheme scheme = Scheme::http, int port = 0,
                        Connections connections = Connections::close_after_reply,
                        std::chrono::seconds idle_limit = std::chrono::seconds(1));
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    void reply(StubReply reply);  // the same reply to every request
    void handle(std::function<StubReply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    int port() const;
    std::string base_url() const;   // "http://127.0.0.1:<port>" or "https://..."
    std::string ca_bundle() const;  // the CA to trust for this server; empty for plain HTTP
    int connections() const;        // distinct client connections that sent a request
    int tls_handshakes() const;     // completed server-side TLS handshakes

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (it was free a moment ago).
int unused_port();

// The real endpoints with every provider moved to a loopback port where nothing listens. A
// settings panel lists its provider's models as it opens; built with these, it never reaches a
// server of this machine, another test's stub or the internet, and its listing ends at once.
Endpoints unreachable_endpoints();

// Replies as the services document them, with all their usual members, carrying the answer.
std::string ollama_generate_reply(std::string_view response, std::string_view model = "llama3.2");
std::string openai_chat_reply(std::string_view content, std::string_view model = "gpt-4o-mini-2024-07-18");
std::string gemini_generate_reply(std::string_view text, std::string_view model = "gemini-1.5-flash-002");

// A successful Ollama reply carrying `text` for the default model, sent after `delay`.
StubReply ollama_answer(std::string_view text, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
