#include "src/key_store.h"

#include <algorithm>

#include "src/providers.h"
#include "src/text.h"

namespace {

bool is_empty_or_absent(const Settings& document, const std::string& key) {
    const auto member = document.find(key);
    return member == document.end() || (member->is_string() && member->get_ref<const std::string&>().empty());
}

}  // namespace

bool keys_in_keyring(const Settings& document) {
    const auto member = document.find(std::string(key_store_setting));
    return member != document.end() && member->is_string() &&
           member->get_ref<const std::string&>() == keyring_key_store;
}

std::vector<std::string> api_key_settings() {
    std::vector<std::string> names;
    for (const ProviderInfo& provider : all_providers())
        if (!provider.key_setting.empty()) names.emplace_back(provider.key_setting);
    return names;
}

std::string api_key_of(const Settings& document, std::string_view key_setting, Keyring* keyring) {
    const std::string name(key_setting);
    const auto member = document.find(name);
    if (member != document.end() && member->is_string() && !member->get_ref<const std::string&>().empty())
        return member->get<std::string>();
    if (!keys_in_keyring(document)) return {};
    if (keyring == nullptr) throw KeyringError("no keyring is connected");
    return keyring->read(name).value_or("");
}

std::string keyring_unavailable(const KeyringError& error) {
    return std::string("the system keyring is not available (") + error.what() + ")";
}

void move_keys_to_keyring(Settings& document, Keyring& keyring, const std::vector<std::string>& cleared) {
    const std::vector<std::string> names = api_key_settings();
    for (const std::string& name : names) {
        const auto member = document.find(name);
        if (member != document.end() && !member->is_string()) continue;  // not a key; left to the user
        if (!is_empty_or_absent(document, name))
            keyring.write(name, strip(member->get<std::string>()));  // as the file saves keys
        else if (std::find(cleared.begin(), cleared.end(), name) != cleared.end())
            keyring.remove(name);
    }
    for (const std::string& name : names)
        if (auto member = document.find(name); member != document.end() && member->is_string()) *member = "";
    document[std::string(key_store_setting)] = std::string(keyring_key_store);
}

std::vector<std::string> move_keys_to_file(Settings& document, Keyring& keyring) {
    std::vector<std::string> stored;
    Settings changed = document;
    for (const std::string& name : api_key_settings()) {
        const auto member = changed.find(name);
        if (member != changed.end() && !member->is_string()) continue;
        const std::optional<std::string> secret = keyring.read(name);
        if (!secret) continue;
        stored.push_back(name);
        if (is_empty_or_absent(changed, name)) changed[name] = *secret;
    }
    changed.erase(std::string(key_store_setting));
    document = std::move(changed);
    return stored;
}
