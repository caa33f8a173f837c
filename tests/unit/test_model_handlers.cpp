#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "src/config.h"
#include "src/model_handlers.h"
#include "support/stub_server.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;

namespace {

enum class Provider { ollama, chatgpt, gemini };

const std::string chatgpt_key = "sk-proj-T3stK3y9f8e7d6c5b4a39281706";
const std::string gemini_key = "AIzaSyT3stK3y-0123456789abcdefghij";

// What the clients are asked to correct, and how it must appear inside the JSON bodies.
const std::string copied_text = "  she dont like \"tea\" in the café\n";
const std::string prompt_in_json =
    R"(Correct the grammar and spelling of this text. Only output the corrected sentence, no explanation, no extra words:\\n)"
    R"(  she dont like \"tea\" in the café\n)";

StubServer::Scheme scheme_of(Provider provider) {
    return provider == Provider::ollama ? StubServer::Scheme::http : StubServer::Scheme::https;
}

ProviderEndpoint endpoint_of(const StubServer& server) {
    return {server.base_url(), server.ca_bundle(), 5s, 10s};
}

std::string call_client(Provider provider, const std::string& key, const std::string& model,
                        const ProviderEndpoint& endpoint) {
    switch (provider) {
    case Provider::ollama:
        return correct_text_with_ollama(copied_text, model, endpoint);
    case Provider::chatgpt:
        return correct_text_with_chatgpt(copied_text, key, model, endpoint);
    case Provider::gemini:
        return correct_text_with_gemini(copied_text, key, model, endpoint);
    }
    return {};
}

struct Outcome {
    std::string result;
    std::string printed;
};

Outcome capture(const std::function<std::string()>& call) {
    testing::internal::CaptureStdout();
    std::string result = call();
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

void expect_no_key(const std::string& printed, const std::string& extra_key = "") {
    EXPECT_EQ(printed.find(chatgpt_key), std::string::npos) << printed;
    EXPECT_EQ(printed.find(gemini_key), std::string::npos) << printed;
    if (!extra_key.empty()) {
        EXPECT_EQ(printed.find(extra_key), std::string::npos) << printed;
    }
}

// A documented reply with one member changed, as the services send when something went wrong.
std::string patched(const std::string& reply, const char* pointer, const nlohmann::json& value) {
    auto document = nlohmann::ordered_json::parse(reply);
    document[nlohmann::ordered_json::json_pointer(pointer)] = value;
    return document.dump();
}

// --- the exact requests ------------------------------------------------------------------

struct RequestCase {
    const char* name;
    Provider provider;
    std::string model;
    std::string path;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
    std::string body;
};

void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

class Requests : public testing::TestWithParam<RequestCase> {};

TEST_P(Requests, AreExactlyAsTheServiceExpectsAndTheAnswerComesBackStripped) {
    const RequestCase& c = GetParam();
    StubServer server(scheme_of(c.provider));
    const std::string answer = "\n She doesn't like \"tea\" in the café. \n";
    const std::string reply = c.provider == Provider::ollama    ? ollama_generate_reply(answer)
                              : c.provider == Provider::chatgpt ? openai_chat_reply(answer)
                                                                : gemini_generate_reply(answer);
    server.reply({.body = reply});
    const std::string key = c.provider == Provider::chatgpt ? chatgpt_key : gemini_key;

    const Outcome outcome = capture([&] { return call_client(c.provider, key, c.model, endpoint_of(server)); });

    EXPECT_EQ(outcome.result, "She doesn't like \"tea\" in the café.");
    EXPECT_EQ(outcome.printed, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.path);
    EXPECT_FALSE(request.has_query) << request.query;
    for (const auto& [name, value] : c.present)
        EXPECT_EQ(request.header(name), value) << name;
    for (const auto& name : c.absent)
        EXPECT_FALSE(request.header(name)) << name;
    int headers_with_key = 0;
    for (const auto& [name, value] : request.headers)
        headers_with_key += value.find(key) != std::string::npos;
    EXPECT_EQ(headers_with_key, c.provider == Provider::ollama ? 0 : 1);
    EXPECT_EQ(request.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, Requests,
    testing::Values(
        RequestCase{"ollama", Provider::ollama, "llama3.2", "/api/generate",
                    {{"Content-Type", "application/json"}},
                    {"Authorization", "x-goog-api-key"},
                    R"({"model":"llama3.2","prompt":")" + prompt_in_json + R"(","stream":false})"},
        RequestCase{"chatgpt", Provider::chatgpt, "gpt-4o-mini", "/v1/chat/completions",
                    {{"Authorization", "Bearer " + chatgpt_key}, {"Content-Type", "application/json"}},
                    {"x-goog-api-key"},
                    R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")" + prompt_in_json +
                        R"("}]})"},
        RequestCase{"gemini", Provider::gemini, "gemini-1.5-flash", "/v1beta/models/gemini-1.5-flash:generateContent",
                    {{"x-goog-api-key", gemini_key}, {"Content-Type", "application/json"}},
                    {"Authorization"},
                    R"({"contents":[{"parts":[{"text":")" + prompt_in_json + R"("}]}]})"},
        // A model name from the settings file stays one path segment: no query, no other path.
        RequestCase{"gemini_model_escaped", Provider::gemini, "../x?key=1 y",
                    "/v1beta/models/..%2Fx%3Fkey%3D1%20y:generateContent",
                    {{"x-goog-api-key", gemini_key}},
                    {"Authorization"},
                    R"({"contents":[{"parts":[{"text":")" + prompt_in_json + R"("}]}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- failures ----------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    Provider provider;
    StubReply reply;
    std::string expected;  // part of the description after "<label> error: "
    void (*adjust)(ProviderEndpoint&) = nullptr;
    std::size_t requests = 1;
    std::string key{};  // empty: the provider's usual test key
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

void refused(ProviderEndpoint& endpoint) {
    endpoint.base_url = endpoint.base_url.substr(0, endpoint.base_url.rfind(':') + 1) + std::to_string(unused_port());
}
void short_answer_limit(ProviderEndpoint& endpoint) {
    endpoint.connect_limit = 1s;
    endpoint.answer_limit = 300ms;
}
void untrusted_root(ProviderEndpoint& endpoint) {
    endpoint.ca_bundle = test_certificates().other_ca.string();
}
void by_host_name(ProviderEndpoint& endpoint) {
    endpoint.base_url.replace(endpoint.base_url.find("127.0.0.1"), 9, "localhost");
}

StubReply json_reply(std::string body, int status = 200) {
    return {.status = status, .body = std::move(body)};
}

class Failures : public testing::TestWithParam<FailureCase> {};

TEST_P(Failures, PrintOneLineWithoutTheKeyAndReturnTheTextUnchanged) {
    const FailureCase& c = GetParam();
    StubServer server(scheme_of(c.provider));
    server.reply(c.reply);
    ProviderEndpoint endpoint = endpoint_of(server);
    if (c.adjust)
        c.adjust(endpoint);
    const std::string key = !c.key.empty() ? c.key : c.provider == Provider::chatgpt ? chatgpt_key : gemini_key;
    const std::string model = c.provider == Provider::gemini ? "gemini-1.5-flash" : "m";
    const std::string label = c.provider == Provider::ollama    ? "Ollama"
                              : c.provider == Provider::chatgpt ? "ChatGPT"
                                                                : "Gemini";

    const Outcome outcome = capture([&] { return call_client(c.provider, key, model, endpoint); });

    EXPECT_EQ(outcome.result, copied_text);
    const std::string prefix = "⚠️ " + label + " error: ";
    EXPECT_EQ(outcome.printed.rfind(prefix, 0), 0u) << outcome.printed;
    EXPECT_NE(outcome.printed.find(c.expected), std::string::npos) << outcome.printed;
    EXPECT_EQ(outcome.printed.find('\n'), outcome.printed.size() - 1) << outcome.printed;
    expect_no_key(outcome.printed, key);
    EXPECT_EQ(server.requests().size(), c.requests);
}

std::vector<FailureCase> failure_cases() {
    const std::string html = "<html><body>502 Bad Gateway</body></html>";
    return {
        {"ollama_connection_refused", Provider::ollama, {}, "connection refused by 127.0.0.1 port", refused, 0},
        {"gemini_connection_refused", Provider::gemini, {}, "connection refused by 127.0.0.1 port", refused, 0},
        {"ollama_time_limit", Provider::ollama, {.body = ollama_generate_reply("late"), .delay = 10s},
         "timed out after 0.3 s waiting for the answer", short_answer_limit},
        {"ollama_not_json", Provider::ollama, {.body = html, .content_type = "text/html"}, "error: reply is not JSON"},
        {"chatgpt_not_json_with_status", Provider::chatgpt, {.status = 502, .body = html, .content_type = "text/html"},
         "error: HTTP 502, reply is not JSON"},
        {"ollama_not_an_object", Provider::ollama, json_reply("[1,2]"), "reply is an array, not an object"},
        {"ollama_member_missing", Provider::ollama,
         json_reply(R"({"model":"m","created_at":"2024-07-22T20:33:28Z","done":true})"), R"(reply has no "response")"},
        {"chatgpt_member_missing", Provider::chatgpt, json_reply(R"({"id":"chatcmpl-1","object":"chat.completion"})"),
         R"(reply has no "choices")"},
        {"gemini_member_missing", Provider::gemini,
         json_reply(R"({"candidates":[{"content":{"role":"model"},"finishReason":"STOP"}]})"),
         R"(reply has no "candidates[0].content.parts")"},
        {"chatgpt_array_empty", Provider::chatgpt, json_reply(R"({"id":"chatcmpl-1","choices":[]})"),
         R"("choices" is empty)"},
        {"gemini_array_empty", Provider::gemini,
         json_reply(R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP"}]})"),
         R"("candidates[0].content.parts" is empty)"},
        {"ollama_wrong_type", Provider::ollama, json_reply(R"({"response":42,"done":true})"),
         R"("response" is a number, not a string)"},
        {"chatgpt_wrong_type", Provider::chatgpt,
         json_reply(patched(openai_chat_reply("x"), "/choices/0/message/content", nullptr)),
         R"("choices[0].message.content" is null, not a string)"},
        {"ollama_error_status", Provider::ollama,
         json_reply(R"({"error":"model \"m\" not found, try pulling it first"})", 404),
         R"(error: HTTP 404: model "m" not found, try pulling it first)"},
        // The service echoes (part of) the key it rejected; the line must not.
        {"chatgpt_error_status", Provider::chatgpt,
         json_reply(R"({"error":{"message":"Incorrect API key provided: )" + chatgpt_key +
                        R"(. You can find your API key at https://platform.openai.com/account/api-keys.",)"
                        R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
                    401),
         "error: HTTP 401: Incorrect API key provided: [API key]. You can find"},
        {"gemini_error_status", Provider::gemini,
         json_reply(R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",)"
                    R"("status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
                    R"("reason":"API_KEY_INVALID","domain":"googleapis.com"}]}})",
                    400),
         "error: HTTP 400: API key not valid. Please pass a valid API key."},
        {"gemini_multi_line_message", Provider::gemini,
         json_reply(R"({"error":{"code":500,"message":"Internal error\nencountered.","status":"INTERNAL"}})", 500),
         "error: HTTP 500: Internal error encountered."},
        {"ollama_reply_over_cap", Provider::ollama, json_reply(std::string(max_reply_bytes + 1, ' ')),
         "reply larger than 16 MiB"},
        {"chatgpt_redirect_not_followed", Provider::chatgpt,
         {.status = 307, .content_type = "text/plain", .headers = {{"Location", "/v1/elsewhere"}}},
         "error: HTTP 307 redirect (not followed), reply is not JSON"},
        {"chatgpt_untrusted_certificate", Provider::chatgpt, {}, "TLS verification failed", untrusted_root, 0},
        {"gemini_certificate_for_another_host", Provider::gemini, {}, "TLS verification failed", by_host_name, 0},
        {"ollama_empty_answer", Provider::ollama, json_reply(ollama_generate_reply(" \n\t ")), "error: empty answer"},
        {"ollama_cut_off", Provider::ollama, json_reply(patched(ollama_generate_reply("She does"), "/done_reason", "length")),
         R"(answer cut off (done_reason "length"))"},
        {"chatgpt_cut_off", Provider::chatgpt,
         json_reply(patched(openai_chat_reply("She does"), "/choices/0/finish_reason", "length")),
         R"(answer cut off (finish_reason "length"))"},
        {"chatgpt_filtered", Provider::chatgpt,
         json_reply(patched(openai_chat_reply("She"), "/choices/0/finish_reason", "content_filter")),
         R"(answer blocked (finish_reason "content_filter"))"},
        {"gemini_cut_off", Provider::gemini,
         json_reply(patched(gemini_generate_reply("She does"), "/candidates/0/finishReason", "MAX_TOKENS")),
         R"(answer stopped early (finishReason "MAX_TOKENS"))"},
        {"gemini_prompt_blocked", Provider::gemini,
         json_reply(R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[{"category":)"
                    R"("HARM_CATEGORY_HARASSMENT","probability":"HIGH"}]},"usageMetadata":{"promptTokenCount":31,)"
                    R"("totalTokenCount":31},"modelVersion":"gemini-1.5-flash-002"})"),
         R"(prompt blocked (blockReason "SAFETY"))"},
        {"chatgpt_key_with_line_break", Provider::chatgpt, {}, "a request header holds a line break", nullptr, 0,
         "sk-proj-abc\r\nX-Injected: yes"},
    };
}

INSTANTIATE_TEST_SUITE_P(Providers, Failures, testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the dispatch ------------------------------------------------------------------------

class DispatchTest : public testing::Test {
protected:
    void SetUp() override {
        ollama.reply({.body = ollama_generate_reply("Ollama corrected it.")});
        chatgpt.reply({.body = openai_chat_reply("ChatGPT corrected it.")});
        gemini.reply({.body = gemini_generate_reply("Gemini corrected it.")});
        endpoints.ollama = endpoint_of(ollama);
        endpoints.chatgpt = endpoint_of(chatgpt);
        endpoints.gemini = endpoint_of(gemini);
    }

    std::size_t requests_sent() const {
        return ollama.requests().size() + chatgpt.requests().size() + gemini.requests().size();
    }

    TempHome home;
    StubServer ollama;
    StubServer chatgpt{StubServer::Scheme::https};
    StubServer gemini{StubServer::Scheme::https};
    Endpoints endpoints;
};

struct DispatchCase {
    const char* name;
    std::string settings;
    std::string result;   // empty: the copied text unchanged
    std::string printed;  // the whole console output
    std::optional<Provider> asked;
    std::string model_sent;
};

void PrintTo(const DispatchCase& c, std::ostream* out) {
    *out << c.name;
}

class Dispatch : public DispatchTest, public testing::WithParamInterface<DispatchCase> {};

std::string model_sent(Provider provider, const RecordedRequest& request) {
    if (provider != Provider::gemini)
        return nlohmann::json::parse(request.body).at("model").get<std::string>();
    const std::string prefix = "/v1beta/models/";
    const std::string suffix = ":generateContent";
    if (!request.path.starts_with(prefix) || !request.path.ends_with(suffix))
        return "unexpected path " + request.path;
    return request.path.substr(prefix.size(), request.path.size() - prefix.size() - suffix.size());
}

TEST_P(Dispatch, PicksTheProviderAndModelTheSettingsName) {
    const DispatchCase& c = GetParam();
    home.write_config_text(c.settings);

    const Outcome outcome = capture([&] { return get_corrected_text(copied_text, endpoints); });

    EXPECT_EQ(outcome.result, c.result.empty() ? copied_text : c.result);
    EXPECT_EQ(outcome.printed, c.printed);
    expect_no_key(outcome.printed);
    if (!c.asked) {
        EXPECT_EQ(requests_sent(), 0u);
        return;
    }
    const StubServer& server = *c.asked == Provider::ollama ? ollama : *c.asked == Provider::chatgpt ? chatgpt : gemini;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests_sent(), 1u);
    EXPECT_EQ(model_sent(*c.asked, requests[0]), c.model_sent);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatching, Dispatch,
    testing::Values(
        DispatchCase{"no_provider", R"({"ollama_model":"llama3.2"})", "",
                     "⚠️ No provider is chosen in the settings; choose ollama, chatgpt or gemini.\n", std::nullopt, ""},
        DispatchCase{"capitalised_name", R"({"model":"Ollama","ollama_model":"llama3.2"})", "",
                     "⚠️ Unknown provider \"Ollama\" in the settings; choose ollama, chatgpt or gemini.\n",
                     std::nullopt, ""},
        DispatchCase{"upper_case_name", R"({"model":"OLLAMA","ollama_model":"llama3.2"})", "",
                     "⚠️ Unknown provider \"OLLAMA\" in the settings; choose ollama, chatgpt or gemini.\n",
                     std::nullopt, ""},
        DispatchCase{"ollama_fallback_model", R"({"model":"ollama"})", "Ollama corrected it.", "", Provider::ollama,
                     "llama3"},
        DispatchCase{"ollama_empty_model", R"({"model":"ollama","ollama_model":""})", "",
                     "⚠️ model key is missing.\n", std::nullopt, ""},
        DispatchCase{"chatgpt_without_key", R"({"model":"chatgpt","chatgpt_model":"gpt-4o-mini"})", "",
                     "⚠️ ChatGPT API Key or model key is missing.\n", std::nullopt, ""},
        DispatchCase{"chatgpt_fallback_model", R"({"model":"chatgpt","chatgpt_key":")" + chatgpt_key + R"("})",
                     "ChatGPT corrected it.", "", Provider::chatgpt, "gpt-3.5-turbo"},
        DispatchCase{"gemini_empty_key", R"({"model":"gemini","gemini_key":"","gemini_model":"gemini-pro"})", "",
                     "⚠️ Gemini API key or model key is missing.\n", std::nullopt, ""},
        DispatchCase{"gemini_empty_model",
                     R"({"model":"gemini","gemini_key":")" + gemini_key + R"(","gemini_model":""})", "",
                     "⚠️ Gemini API key or model key is missing.\n", std::nullopt, ""},
        DispatchCase{"gemini_fallback_model", R"({"model":"gemini","gemini_key":")" + gemini_key + R"("})",
                     "Gemini corrected it.", "", Provider::gemini, "gemini-pro"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, ASettingsChangeAppliesToTheNextCall) {
    home.write_config_text(R"({"model":"ollama","ollama_model":"llama3.2"})");
    EXPECT_EQ(get_corrected_text(copied_text, endpoints), "Ollama corrected it.");
    home.write_config_text(R"({"model":"chatgpt","chatgpt_key":")" + chatgpt_key + R"(","chatgpt_model":"gpt-4o"})");
    EXPECT_EQ(get_corrected_text(copied_text, endpoints), "ChatGPT corrected it.");
    EXPECT_EQ(ollama.requests().size(), 1u);
    ASSERT_EQ(chatgpt.requests().size(), 1u);
    EXPECT_EQ(model_sent(Provider::chatgpt, chatgpt.requests()[0]), "gpt-4o");
}

TEST_F(DispatchTest, UnusableSettingsRaiseToTheCallerAndSendNothing) {
    struct Bad {
        std::string settings;  // empty: the settings path is a folder
        std::string named;     // a setting the error must name
    };
    const std::vector<Bad> cases = {
        {"{not json", ""},
        {R"(["model","ollama"])", ""},
        {"", ""},
        {R"({"model":7})", "\"model\""},
        {R"({"model":"chatgpt","chatgpt_key":12345,"chatgpt_model":"gpt-4o"})", "\"chatgpt_key\""},
        {R"({"model":"ollama","ollama_model":null})", "\"ollama_model\""},
    };
    for (const Bad& bad : cases) {
        std::filesystem::remove_all(home.config_path());
        if (bad.settings.empty())
            std::filesystem::create_directory(home.config_path());
        else
            home.write_config_text(bad.settings);
        testing::internal::CaptureStdout();
        try {
            get_corrected_text(copied_text, endpoints);
            ADD_FAILURE() << "no ConfigError for " << bad.settings;
        } catch (const ConfigError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(bad.named), std::string::npos) << message;
            EXPECT_EQ(message.find("12345"), std::string::npos) << message;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << bad.settings;
    }
    EXPECT_EQ(requests_sent(), 0u);
}

}  // namespace
