#pragma once
#include <filesystem>
#include <string>

// Points HOME (and the settings path) at a fresh temporary folder for the lifetime of the
// object, then restores both and removes the folder.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path config_path() const { return dir_ / ".mendora_config.json"; }

    // Whole-file helpers for fixtures and assertions.
    void write_config_text(const std::string& text) const;
    std::string read_config_text() const;

private:
    std::filesystem::path dir_;
    std::string old_home_;
    bool had_home_ = false;
};
