#include "src/model_handlers.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "src/config.h"
#include "src/console.h"
#include "src/providers.h"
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

std::string encode(const OrderedJson& body) {
    // Clipboard text that is not valid UTF-8 must still go out rather than abort the request.
    return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string prompt_for(const std::string& text) {
    return std::string(correction_prompt) + text;
}

HttpPost post_to(const ProviderEndpoint& endpoint, ProviderRequest request) {
    HttpPost post;
    post.url = endpoint.base_url + request.path;
    post.headers = std::move(request.headers);
    post.body = encode(request.body);
    post.connect_limit = endpoint.connect_limit;
    post.answer_limit = endpoint.answer_limit;
    post.ca_bundle = endpoint.ca_bundle;
    return post;
}

// Takes the answer out of a complete reply. Any failure prints the provider's error line and
// gives back the text unchanged.
Correction answer_from(const ProviderInfo& protocol, const HttpReply& reply, const std::string& text,
                       const std::string& api_key) {
    auto fail = [&](const std::string& description) {
        const std::string line = "⚠️ " + std::string(protocol.label) + " error: " + one_line(description, api_key);
        print_line(line);
        return Correction{text, line};
    };
    try {
        if (reply.cancelled)
            return Correction{text, {}, true};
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
            std::string ignored;
            if (const Json* message = walk_to_string(document, protocol.error_message_path, ignored))
                return fail(status + ": " + message->get<std::string>());
            return fail(status_prefix + failure);
        }
        std::string corrected = strip(answer->get_ref<const std::string&>());
        if (corrected.empty())
            return fail("empty answer");
        return Correction{std::move(corrected)};
    } catch (const std::exception& error) {
        return fail(std::string("unexpected failure: ") + error.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}

// Sends the request and takes the answer out of the reply.
Correction ask(const ProviderInfo& provider, const std::string& text, const std::string& api_key,
               const std::string& model, const ProviderEndpoint& endpoint, const std::atomic<bool>* cancel = nullptr) {
    if ((!provider.key_setting.empty() && api_key.empty()) || model.empty()) {
        print_line(provider.missing_line);
        return Correction{text, std::string(provider.missing_line)};
    }
    HttpReply reply;
    try {
        HttpPost post = post_to(endpoint, provider.request(prompt_for(text), api_key, model));
        post.cancel = cancel;
        reply = http_post(post);
    } catch (const std::exception& error) {
        reply.error = std::string("unexpected failure: ") + error.what();
    }
    Correction correction = answer_from(provider, reply, text, api_key);
    correction.provider_label = provider.label;
    return correction;
}

const ProviderEndpoint& endpoint_of(const Endpoints& endpoints, ProviderKind kind) {
    switch (kind) {
    case ProviderKind::chatgpt: return endpoints.chatgpt;
    case ProviderKind::gemini: return endpoints.gemini;
    case ProviderKind::ollama: break;
    }
    return endpoints.ollama;
}

std::optional<std::string> read_setting(const Settings& settings, std::string_view key) {
    const auto member = settings.find(std::string(key));
    if (member == settings.end())
        return std::nullopt;
    if (!member->is_string())
        throw ConfigError("setting \"" + std::string(key) + "\" in " + CONFIG_FILE.string() + " is not a string");
    return member->get<std::string>();
}

}  // namespace

std::string answer_from_reply(ProviderKind provider, long status, const std::string& body, const std::string& text,
                              const std::string& api_key) {
    return answer_from(provider_info(provider), HttpReply{true, status, body, {}}, text, api_key).text;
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
    return correct_text(text, endpoints).text;
}

Correction correct_text(const std::string& text, const Endpoints& endpoints, const std::atomic<bool>* cancel) {
    const Settings settings = get_config();
    const std::optional<std::string> name = read_setting(settings, "model");
    const ProviderInfo* provider = name ? find_provider(*name) : nullptr;
    if (!provider) {
        // Said plainly: a typo here would otherwise pass for "nothing to correct" at every copy.
        const std::string line = name ? "⚠️ Unknown provider \"" + one_line(*name, {}) +
                                            "\" in the settings; choose ollama, chatgpt or gemini."
                                      : std::string(no_provider_line);
        print_line(line);
        return Correction{text, line};
    }
    const std::string api_key =
        provider->key_setting.empty() ? "" : read_setting(settings, provider->key_setting).value_or("");
    const std::string model =
        read_setting(settings, provider->model_setting).value_or(std::string(provider->fallback_model));
    return ask(*provider, text, api_key, model, endpoint_of(endpoints, provider->kind), cancel);
}

std::string correct_text_with_ollama(const std::string& text, const std::string& model,
                                     const ProviderEndpoint& endpoint) {
    return ask(provider_info(ProviderKind::ollama), text, "", model, endpoint).text;
}

std::string correct_text_with_chatgpt(const std::string& text, const std::string& api_key,
                                      const std::string& model, const ProviderEndpoint& endpoint) {
    return ask(provider_info(ProviderKind::chatgpt), text, api_key, model, endpoint).text;
}

std::string correct_text_with_gemini(const std::string& text, const std::string& api_key,
                                     const std::string& model, const ProviderEndpoint& endpoint) {
    return ask(provider_info(ProviderKind::gemini), text, api_key, model, endpoint).text;
}
