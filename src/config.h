#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Reads the settings file, creating it with the defaults when absent. When it cannot be created
// (the home folder is missing or not writable), returns the defaults after saying so once on
// standard error, so corrections go on. A symbolic link is read through; anything else that is
// not a regular file (a FIFO, a folder, a device) is refused without waiting on it. Throws
// ConfigError for a file that exists but cannot be read or parsed.
Settings get_config();

// The settings file as it stands, or nothing when it is missing, unreadable or not valid. Never
// creates the file, prints or throws: for work done ahead of a copy that may never come.
std::optional<Settings> peek_config();

// Parses the text of a settings file; throws ConfigError naming the file and the fault.
Settings parse_settings_text(const std::string& text);

// Replaces the settings file with the document, atomically, mode 0600. A symbolic link stays and
// its final target is replaced. Values of settings whose name ends in "_key" are saved without
// surrounding white space. Refuses (ConfigError) a document over 1 MiB, or a target that exists
// and is not a regular file.
void save_config(const Settings& document);

// Removes temporary files that a save killed midway left beside the settings file (or beside
// its link's target): they hold the keys. Only our own, and only ones old enough that no save
// still running elsewhere can own them. Start-up calls it once.
void remove_stale_temporary_files();

// Why the value of `key` cannot go into an HTTP header ("chatgpt_key holds a line break"), or
// nothing when it can or is absent.
std::optional<std::string> header_problem(const Settings& settings, std::string_view key);
