#pragma once
#include <filesystem>
#include <stdexcept>
#include <nlohmann/json.hpp>

// The settings document: a JSON object mapping setting keys to strings, in insertion order.
using Settings = nlohmann::ordered_json;

// Any failure to create, read, write or parse the settings file.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ~/.mendora_config.json. Resolved at start-up; resolve_config_file() recomputes it from the
// current environment (start-up calls it once; tests call it after pointing HOME elsewhere).
extern std::filesystem::path CONFIG_FILE;
void resolve_config_file();

// The document written when no settings file exists.
const Settings& default_config();

// Reads the settings file, creating it with the defaults when absent. Throws ConfigError.
Settings get_config();

// Parses the text of a settings file; throws ConfigError naming the file and the fault.
Settings parse_settings_text(const std::string& text);

// Replaces the settings file with the document, atomically, mode 0600. Throws ConfigError.
void save_config(const Settings& document);
