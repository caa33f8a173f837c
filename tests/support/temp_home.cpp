#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "src/config.h"

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mendora-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (const char* home = std::getenv("HOME")) {
        had_home_ = true;
        old_home_ = home;
    }
    ::setenv("HOME", dir_.c_str(), 1);
    resolve_config_file();
}

TempHome::~TempHome() {
    if (had_home_) {
        ::setenv("HOME", old_home_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    resolve_config_file();
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
}

void TempHome::write_config_text(const std::string& text) const {
    std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string TempHome::read_config_text() const {
    std::ifstream in(config_path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
