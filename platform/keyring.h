#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// The desktop's keyring (the Secret Service: GNOME Keyring, KWallet, KeePassXC), holding one
// secret per name. Every member may be called from any thread except the UI thread, and blocks
// until the keyring answers; a keyring may first ask the user to unlock it.

// The keyring is locked, missing or refusing. The text says why and never holds a secret.
class KeyringError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Keyring {
public:
    virtual ~Keyring() = default;
    // The secret stored under the name, or nothing when there is none.
    virtual std::optional<std::string> read(const std::string& name) = 0;
    virtual void write(const std::string& name, const std::string& secret) = 0;
    // Removing what is not there succeeds.
    virtual void remove(const std::string& name) = 0;
};

// Mendora's entries in the system keyring, under the service "Mendora". Needs the Qt application
// object; an answer that takes longer than `patience` counts as a refusal.
std::unique_ptr<Keyring> make_system_keyring(std::chrono::seconds patience = std::chrono::seconds(60));
