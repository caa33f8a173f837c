#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "src/providers.h"

// The instruction put before every copied text. Its last two characters are a backslash and
// the letter n, not a line break: that is the wording the models have always been sent.
inline constexpr std::string_view correction_prompt =
    "Correct the grammar and spelling of this text. Only output the corrected sentence, "
    "no explanation, no extra words:\\n";

// Where one provider is reached and how long it may take.
struct ProviderEndpoint {
    std::string base_url;  // scheme, host and port, no trailing slash
    std::string ca_bundle;  // PEM file of trusted roots; empty means the system's store
    std::chrono::milliseconds connect_limit;
    std::chrono::milliseconds answer_limit;
};

// The real services. Tests hand in loopback stubs instead; the program never changes these.
struct Endpoints {
    ProviderEndpoint ollama{"http://127.0.0.1:11434", {}, std::chrono::seconds(30), std::chrono::seconds(30)};
    ProviderEndpoint chatgpt{"https://api.openai.com", {}, std::chrono::seconds(30), std::chrono::seconds(120)};
    ProviderEndpoint gemini{"https://generativelanguage.googleapis.com", {}, std::chrono::seconds(30),
                            std::chrono::seconds(120)};
};
const Endpoints& real_endpoints();

// What asking for a correction gave.
struct Correction {
    std::string text{};   // the stripped answer, or the text unchanged
    std::string failure{};  // the console line that said why there is no answer; empty otherwise
    bool cancelled = false;  // the request was called off before its answer came
    std::string provider_label{};  // who answered, as its console lines name it ("Ollama")
};

// Printed when the settings hold no `model` member at all.
inline constexpr std::string_view no_provider_line =
    "⚠️ No provider is chosen in the settings; choose ollama, chatgpt or gemini.";

// Reads the settings afresh, asks the provider they name and returns its correction, or the
// text unchanged when there is none; a `model` that names no provider is said on the console.
// Setting *cancel calls a request in flight off. Throws ConfigError when the settings cannot be
// read or a setting it needs is not a string; nothing else escapes.
Correction correct_text(const std::string& text, const Endpoints& endpoints,
                        const std::atomic<bool>* cancel = nullptr);

// The same, giving only the text. Throws ConfigError when the settings cannot be read or a
// setting it needs is not a string; nothing else escapes.
std::string get_corrected_text(const std::string& text);
std::string get_corrected_text(const std::string& text, const Endpoints& endpoints);

// How a client reads a complete HTTP reply: the stripped answer, or, after printing the
// provider's error line, the text unchanged. Never throws.
std::string answer_from_reply(ProviderKind provider, long status, const std::string& body, const std::string& text,
                              const std::string& api_key = {});

// The clients. Each returns the stripped answer, or, after printing one line saying why, the
// text unchanged. They never throw.
std::string correct_text_with_ollama(const std::string& text, const std::string& model,
                                     const ProviderEndpoint& endpoint = real_endpoints().ollama);
std::string correct_text_with_chatgpt(const std::string& text, const std::string& api_key,
                                      const std::string& model,
                                      const ProviderEndpoint& endpoint = real_endpoints().chatgpt);
std::string correct_text_with_gemini(const std::string& text, const std::string& api_key,
                                     const std::string& model,
                                     const ProviderEndpoint& endpoint = real_endpoints().gemini);
