// What a correction costs beyond the model's own time: one get_corrected_text round trip
// against a loopback stub that answers at once (settings read, request built, HTTP, reply
// parsed), and how many TLS handshakes 20 corrections in a row to one host pay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "src/model_handlers.h"
#include "support/stub_server.h"
#include "support/temp_home.h"

namespace {

const std::string copied_text = "She dont like going to school on mondays because its to early.";
const std::string corrected = "She doesn't like going to school on Mondays because it's too early.";

double median_microseconds(std::vector<double>& samples) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

void run_round_trips(benchmark::State& state, StubServer& server, const std::string& settings,
                     const Endpoints& endpoints, TempHome& home) {
    home.write_config_text(settings);
    get_corrected_text(copied_text, endpoints);  // the first call opens the connection
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = get_corrected_text(copied_text, endpoints);
        const auto stop = std::chrono::steady_clock::now();
        if (answer != corrected) {
            state.SkipWithError("the stub's answer did not come back");
            return;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    state.counters["median_us"] = median_microseconds(samples);
    state.counters["connections"] = server.connections();
}

void BM_CorrectionRoundTripOllamaHttp(benchmark::State& state) {
    TempHome home;
    StubServer server(StubServer::Scheme::http, 0, StubServer::Connections::keep_alive);
    server.reply({.body = ollama_generate_reply(corrected)});
    Endpoints endpoints;
    endpoints.ollama = {server.base_url(), "", std::chrono::seconds(5), std::chrono::seconds(5)};
    run_round_trips(state, server, R"({"model":"ollama","ollama_model":"llama3.2"})", endpoints, home);
}

void BM_CorrectionRoundTripOpenAiHttps(benchmark::State& state) {
    TempHome home;
    StubServer server(StubServer::Scheme::https, 0, StubServer::Connections::keep_alive);
    server.reply({.body = openai_chat_reply(corrected)});
    Endpoints endpoints;
    endpoints.chatgpt = {server.base_url(), server.ca_bundle(), std::chrono::seconds(5), std::chrono::seconds(5)};
    run_round_trips(state, server,
                    R"({"model":"chatgpt","chatgpt_key":"sk-bench-0123456789","chatgpt_model":"gpt-4o-mini"})",
                    endpoints, home);
}

void BM_TlsHandshakesOver20Corrections(benchmark::State& state) {
    TempHome home;
    home.write_config_text(
        R"({"model":"gemini","gemini_key":"AIza-bench-0123456789","gemini_model":"gemini-1.5-flash"})");
    for (auto _ : state) {
        StubServer server(StubServer::Scheme::https, 0, StubServer::Connections::keep_alive);
        server.reply({.body = gemini_generate_reply(corrected)});
        Endpoints endpoints;
        endpoints.gemini = {server.base_url(), server.ca_bundle(), std::chrono::seconds(5), std::chrono::seconds(5)};
        for (int i = 0; i < 20; ++i) {
            if (get_corrected_text(copied_text, endpoints) != corrected) {
                state.SkipWithError("the stub's answer did not come back");
                return;
            }
        }
        state.counters["tls_handshakes"] = server.tls_handshakes();
        state.counters["connections"] = server.connections();
    }
}

}  // namespace

BENCHMARK(BM_CorrectionRoundTripOllamaHttp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CorrectionRoundTripOpenAiHttps)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_TlsHandshakesOver20Corrections)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
