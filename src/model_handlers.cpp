#include "src/model_handlers.h"

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "src/config.h"
#include "src/console.h"
#include "src/text.h"

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Error lines quote the provider's own message; a long or multi-line one must not flood the
// console, and an echoed key must not reach it at all.
constexpr std::size_t max_description_bytes = 300;

std::string one_line(std::string text, const std::string& api_key) {
    static constexpr std::string_view hidden = "[API key]";
    if (!api_key.empty()) {
        for (auto at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + hidden.size()))
            text.replace(at, api_key.size(), hidden);
    }
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::string_view rest(text.data() + i, text.size() - i);
        if (c < 0x20 || c == 0x7f) {
            line += ' ';
        } else if (rest.starts_with("\u0085")) {
            line += ' ';
            i += 1;
        } else if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
            line += ' ';
            i += 2;
        } else {
            line += static_cast<char>(c);
        }
    }
    if (line.size() > max_description_bytes) {
        std::size_t cut = max_description_bytes;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
        line += "…";
    }
    return line;
}

std::string with_article(const Json& value) {
    const std::string type = value.type_name();
    if (value.is_null())
        return type;
    return (type[0] == 'a' || type[0] == 'o' ? "an " : "a ") + type;
}

// Walks from the top of a reply to a string. "[0]" steps into the first element of an array.
// On failure says which step failed, naming the member as a dotted path.
using Path = std::span<const std::string_view>;

const Json* walk_to_string(const Json& reply, Path path, std::string& failure) {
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

const Json* find_string(const Json& reply, Path path) {
    std::string ignored;
    return walk_to_string(reply, path, ignored);
}

// What a provider needs to be asked and understood.
struct Protocol {
    std::string_view label;
    Path answer_path;
    Path error_message_path;
    // Says why an answer must not be used although it may be there: cut off or filtered.
    std::optional<std::string> (*unfinished)(const Json& reply);
};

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

constexpr std::string_view json_content_type = "Content-Type: application/json";

std::string encode(const OrderedJson& body) {
    // Clipboard text that is not valid UTF-8 must still go out rather than abort the request.
    return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string prompt_for(const std::string& text) {
    return std::string(correction_prompt) + text;
}

HttpPost post_to(const ProviderEndpoint& endpoint, std::string path, std::vector<std::string> headers,
                 const OrderedJson& body) {
    HttpPost post;
    post.url = endpoint.base_url + path;
    post.headers = std::move(headers);
    post.body = encode(body);
    post.connect_limit = endpoint.connect_limit;
    post.answer_limit = endpoint.answer_limit;
    post.ca_bundle = endpoint.ca_bundle;
    return post;
}

// Takes the answer out of a complete reply. Any failure prints the provider's error line and
// gives back the text unchanged.
std::string answer_from(const Protocol& protocol, const HttpReply& reply, const std::string& text,
                        const std::string& api_key) {
    auto fail = [&](const std::string& description) {
        print_line("⚠️ " + std::string(protocol.label) + " error: " + one_line(description, api_key));
        return text;
    };
    try {
        if (!reply.ok)
            return fail(reply.error);

        const bool redirect = reply.status >= 300 && reply.status < 400;
        const std::string status = "HTTP " + std::to_string(reply.status) + (redirect ? " redirect (not followed)" : "");
        const bool success_status = reply.status >= 200 && reply.status < 300;
        const std::string status_prefix = success_status ? "" : status + ", ";

        const Json document = Json::parse(reply.body, nullptr, false);
        if (document.is_discarded())
            return fail(status_prefix + "reply is not JSON");
        if (auto why = protocol.unfinished(document))
            return fail(*why);

        std::string failure;
        const Json* answer = walk_to_string(document, protocol.answer_path, failure);
        if (!answer) {
            if (const Json* message = find_string(document, protocol.error_message_path))
                return fail(status + ": " + message->get<std::string>());
            return fail(status_prefix + failure);
        }
        std::string corrected = strip(answer->get_ref<const std::string&>());
        if (corrected.empty())
            return fail("empty answer");
        return corrected;
    } catch (const std::exception& error) {
        return fail(std::string("unexpected failure: ") + error.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}

// Sends the request and takes the answer out of the reply.
std::string ask(const Protocol& protocol, const std::string& text, const std::string& api_key,
                const std::function<HttpPost()>& build) {
    HttpReply reply;
    try {
        reply = http_post(build());
    } catch (const std::exception& error) {
        reply.error = std::string("unexpected failure: ") + error.what();
    }
    return answer_from(protocol, reply, text, api_key);
}

constexpr std::string_view ollama_answer[] = {"response"};
constexpr std::string_view ollama_error[] = {"error"};
constexpr std::string_view chatgpt_answer[] = {"choices", "[0]", "message", "content"};
constexpr std::string_view gemini_answer[] = {"candidates", "[0]", "content", "parts", "[0]", "text"};
constexpr std::string_view cloud_error[] = {"error", "message"};

constexpr Protocol ollama_protocol{"Ollama", ollama_answer, ollama_error, ollama_unfinished};
constexpr Protocol chatgpt_protocol{"ChatGPT", chatgpt_answer, cloud_error, chatgpt_unfinished};
constexpr Protocol gemini_protocol{"Gemini", gemini_answer, cloud_error, gemini_unfinished};

std::optional<std::string> read_setting(const Settings& settings, std::string_view key) {
    const auto member = settings.find(std::string(key));
    if (member == settings.end())
        return std::nullopt;
    if (!member->is_string())
        throw ConfigError("setting \"" + std::string(key) + "\" in " + CONFIG_FILE.string() + " is not a string");
    return member->get<std::string>();
}

struct Provider {
    std::string_view name;
    std::string_view key_setting;  // empty: the provider takes no key
    std::string_view model_setting;
    std::string_view fallback_model;
    std::string (*correct)(const std::string& text, const std::string& api_key, const std::string& model,
                           const Endpoints& endpoints);
};

constexpr Provider providers[] = {
    {"ollama", "", "ollama_model", "llama3",
     [](const std::string& text, const std::string&, const std::string& model, const Endpoints& endpoints) {
         return correct_text_with_ollama(text, model, endpoints.ollama);
     }},
    {"chatgpt", "chatgpt_key", "chatgpt_model", "gpt-3.5-turbo",
     [](const std::string& text, const std::string& api_key, const std::string& model, const Endpoints& endpoints) {
         return correct_text_with_chatgpt(text, api_key, model, endpoints.chatgpt);
     }},
    {"gemini", "gemini_key", "gemini_model", "gemini-pro",
     [](const std::string& text, const std::string& api_key, const std::string& model, const Endpoints& endpoints) {
         return correct_text_with_gemini(text, api_key, model, endpoints.gemini);
     }},
};

}  // namespace

std::string answer_from_reply(ProviderKind provider, long status, const std::string& body, const std::string& text,
                              const std::string& api_key) {
    const Protocol& protocol = provider == ProviderKind::ollama    ? ollama_protocol
                               : provider == ProviderKind::chatgpt ? chatgpt_protocol
                                                                   : gemini_protocol;
    return answer_from(protocol, HttpReply{true, status, body, {}}, text, api_key);
}

const Endpoints& real_endpoints() {
    // Never destroyed: a detached job may still be reading it while the process exits.
    static const Endpoints* endpoints = new Endpoints;
    return *endpoints;
}

std::string get_corrected_text(const std::string& text) {
    return get_corrected_text(text, real_endpoints());
}

std::string get_corrected_text(const std::string& text, const Endpoints& endpoints) {
    const Settings settings = get_config();
    const std::optional<std::string> name = read_setting(settings, "model");
    if (!name)
        return text;
    for (const Provider& provider : providers) {
        if (provider.name != *name)
            continue;
        const std::string api_key =
            provider.key_setting.empty() ? "" : read_setting(settings, provider.key_setting).value_or("");
        const std::string model =
            read_setting(settings, provider.model_setting).value_or(std::string(provider.fallback_model));
        return provider.correct(text, api_key, model, endpoints);
    }
    return text;
}

std::string correct_text_with_ollama(const std::string& text, const std::string& model,
                                     const ProviderEndpoint& endpoint) {
    if (model.empty()) {
        print_line("⚠️ model key is missing.");
        return text;
    }
    return ask(ollama_protocol, text, "", [&] {
        return post_to(endpoint, "/api/generate", {std::string(json_content_type)},
                       OrderedJson{{"model", model}, {"prompt", prompt_for(text)}, {"stream", false}});
    });
}

std::string correct_text_with_chatgpt(const std::string& text, const std::string& api_key,
                                      const std::string& model, const ProviderEndpoint& endpoint) {
    if (api_key.empty() || model.empty()) {
        print_line("⚠️ ChatGPT API Key or model key is missing.");
        return text;
    }
    return ask(chatgpt_protocol, text, api_key, [&] {
        const OrderedJson message{{"role", "user"}, {"content", prompt_for(text)}};
        return post_to(endpoint, "/v1/chat/completions",
                       {"Authorization: Bearer " + api_key, std::string(json_content_type)},
                       OrderedJson{{"model", model}, {"messages", OrderedJson::array({message})}});
    });
}

std::string correct_text_with_gemini(const std::string& text, const std::string& api_key,
                                     const std::string& model, const ProviderEndpoint& endpoint) {
    if (api_key.empty() || model.empty()) {
        print_line("⚠️ Gemini API key or model key is missing.");
        return text;
    }
    return ask(gemini_protocol, text, api_key, [&] {
        // The key goes in a header only: a key in the query would end up in proxy and server
        // logs. The model name is one escaped segment so the settings file cannot reshape the path.
        const OrderedJson part{{"text", prompt_for(text)}};
        const OrderedJson content{{"parts", OrderedJson::array({part})}};
        return post_to(endpoint, "/v1beta/models/" + url_path_segment(model) + ":generateContent",
                       {"x-goog-api-key: " + api_key, std::string(json_content_type)},
                       OrderedJson{{"contents", OrderedJson::array({content})}});
    });
}
