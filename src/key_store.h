#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyring.h"
#include "src/config.h"

// Where the API keys live: in the settings file (the default) or, once the user opts in, in the
// system keyring, one entry per setting name, with empty values left in the file.

inline constexpr std::string_view key_store_setting = "key_store";
inline constexpr std::string_view keyring_key_store = "keyring";

// Whether the document says its keys are in the keyring.
bool keys_in_keyring(const Settings& document);

// The setting names of every provider's API key, in the providers' order.
std::vector<std::string> api_key_settings();

// The key a request uses: the file's value when it is there and not empty (a key typed into the
// file by hand always wins), else the keyring's when the document says the keys live there,
// else empty. Throws KeyringError when the keyring must be asked and cannot answer, also when
// there is no keyring to ask.
std::string api_key_of(const Settings& document, std::string_view key_setting, Keyring* keyring);

// How a correction or the panel says that the keyring failed.
std::string keyring_unavailable(const KeyringError& error);

// Stores each provider's key the document holds in the keyring, then empties them in the
// document and marks it. An empty key leaves its entry alone (the file of a keyring user holds
// them all empty) unless it is named in `cleared`: the user emptied it. The keyring is written
// first: when it fails (KeyringError) the document is unchanged, so no key is lost.
void move_keys_to_keyring(Settings& document, Keyring& keyring, const std::vector<std::string>& cleared = {});

// The other way: each key the document leaves empty is filled from the keyring, and the mark is
// removed. Returns the names to remove from the keyring once the document is saved. Throws
// KeyringError, with the document unchanged, when the keyring cannot be read.
std::vector<std::string> move_keys_to_file(Settings& document, Keyring& keyring);
