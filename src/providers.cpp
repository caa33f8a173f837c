#include "src/providers.h"

#include <array>

#include "platform/http_client.h"

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string with_article(const Json& value) {
    const std::string type = value.type_name();
    if (value.is_null())
        return type;
    return (type[0] == 'a' || type[0] == 'o' ? "an " : "a ") + type;
}

const Json* find_string(const Json& reply, JsonPath path) {
    std::string ignored;
    return walk_to_string(reply, path, ignored);
}

std::string quoted_reason(std::string_view member, const Json& value) {
    return std::string(member) + " " + (value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump());
}

std::optional<std::string> ollama_unfinished(const Json& reply) {
    static constexpr std::string_view path[] = {"done_reason"};
    const Json* reason = find_string(reply, path);
    if (reason && *reason == "length")
        return "answer cut off (" + quoted_reason("done_reason", *reason) + ")";
    return std::nullopt;
}

std::optional<std::string> chatgpt_unfinished(const Json& reply) {
    static constexpr std::string_view path[] = {"choices", "[0]", "finish_reason"};
    const Json* reason = find_string(reply, path);
    if (reason && *reason == "length")
        return "answer cut off (" + quoted_reason("finish_reason", *reason) + ")";
    if (reason && *reason == "content_filter")
        return "answer blocked (" + quoted_reason("finish_reason", *reason) + ")";
    return std::nullopt;
}

std::optional<std::string> gemini_unfinished(const Json& reply) {
    if (!reply.is_object())
        return std::nullopt;
    const auto candidates = reply.find("candidates");
    const bool no_candidates = candidates == reply.end() || (candidates->is_array() && candidates->empty());
    if (no_candidates) {
        static constexpr std::string_view path[] = {"promptFeedback", "blockReason"};
        const Json* blocked = find_string(reply, path);
        if (blocked)
            return "prompt blocked (" + quoted_reason("blockReason", *blocked) + ")";
        return std::nullopt;
    }
    if (candidates->is_array() && (*candidates)[0].is_object()) {
        const auto reason = (*candidates)[0].find("finishReason");
        if (reason != (*candidates)[0].end() && *reason != "STOP")
            return "answer stopped early (" + quoted_reason("finishReason", *reason) + ")";
    }
    return std::nullopt;
}

const std::string json_content_type = "Content-Type: application/json";

ProviderRequest ollama_request(const std::string& prompt, const std::string&, const std::string& model) {
    return {"/api/generate", {json_content_type}, OrderedJson{{"model", model}, {"prompt", prompt}, {"stream", false}}};
}

ProviderRequest chatgpt_request(const std::string& prompt, const std::string& api_key, const std::string& model) {
    const OrderedJson message{{"role", "user"}, {"content", prompt}};
    return {"/v1/chat/completions",
            {"Authorization: Bearer " + api_key, json_content_type},
            OrderedJson{{"model", model}, {"messages", OrderedJson::array({message})}}};
}

ProviderRequest gemini_request(const std::string& prompt, const std::string& api_key, const std::string& model) {
    // The key goes in a header only: a key in the query would end up in proxy and server logs.
    // The model name is one escaped segment so the settings file cannot reshape the path.
    const OrderedJson part{{"text", prompt}};
    const OrderedJson content{{"parts", OrderedJson::array({part})}};
    return {"/v1beta/models/" + url_path_segment(model) + ":generateContent",
            {"x-goog-api-key: " + api_key, json_content_type},
            OrderedJson{{"contents", OrderedJson::array({content})}}};
}

constexpr std::string_view ollama_answer[] = {"response"};
constexpr std::string_view ollama_error[] = {"error"};
constexpr std::string_view chatgpt_answer[] = {"choices", "[0]", "message", "content"};
constexpr std::string_view gemini_answer[] = {"candidates", "[0]", "content", "parts", "[0]", "text"};
constexpr std::string_view cloud_error[] = {"error", "message"};

constexpr std::array<ProviderInfo, 3> providers{{
    {ProviderKind::ollama, "ollama", "Ollama", "", "", "ollama_model", "Ollama Model", "llama3.2", "llama3",
     "⚠️ model key is missing.", ollama_request, ollama_answer, ollama_error, ollama_unfinished},
    {ProviderKind::chatgpt, "chatgpt", "ChatGPT", "chatgpt_key", "ChatGPT API Key", "chatgpt_model", "ChatGPT Model",
     "gpt-3.5-turbo", "gpt-3.5-turbo", "⚠️ ChatGPT API Key or model key is missing.", chatgpt_request, chatgpt_answer,
     cloud_error, chatgpt_unfinished},
    {ProviderKind::gemini, "gemini", "Gemini", "gemini_key", "Gemini API Key", "gemini_model", "Gemini Model",
     "gemini-pro", "gemini-pro", "⚠️ Gemini API key or model key is missing.", gemini_request, gemini_answer,
     cloud_error, gemini_unfinished},
}};

}  // namespace

std::span<const ProviderInfo> all_providers() { return providers; }

const ProviderInfo& provider_info(ProviderKind kind) {
    for (const ProviderInfo& provider : providers)
        if (provider.kind == kind) return provider;
    return providers[0];
}

const ProviderInfo* find_provider(std::string_view name) {
    for (const ProviderInfo& provider : providers)
        if (provider.name == name) return &provider;
    return nullptr;
}

const Json* walk_to_string(const Json& reply, JsonPath path, std::string& failure) {
    const Json* at = &reply;
    std::string where;
    auto describe = [&] { return where.empty() ? std::string("reply") : "\"" + where + "\""; };
    for (const std::string_view step : path) {
        if (step == "[0]") {
            if (!at->is_array()) {
                failure = describe() + " is " + with_article(*at) + ", not an array";
                return nullptr;
            }
            if (at->empty()) {
                failure = describe() + " is empty";
                return nullptr;
            }
            at = &(*at)[0];
            where += "[0]";
            continue;
        }
        if (!at->is_object()) {
            failure = describe() + " is " + with_article(*at) + ", not an object";
            return nullptr;
        }
        const auto member = at->find(std::string(step));
        where += (where.empty() ? "" : ".") + std::string(step);
        if (member == at->end()) {
            failure = "reply has no " + describe();
            return nullptr;
        }
        at = &*member;
    }
    if (!at->is_string()) {
        failure = describe() + " is " + with_article(*at) + ", not a string";
        return nullptr;
    }
    return at;
}
