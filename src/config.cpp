#include "src/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "src/providers.h"
#include "src/text.h"

namespace {

constexpr const char* config_file_name = ".mendora_config.json";

// A settings file is a handful of short strings; anything near this size is not ours.
constexpr std::size_t max_config_bytes = 1 << 20;

// Serializes every read and write of the file within the process, so a reader never
// meets a half-written document and two saves never interleave.
std::mutex config_mutex;

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return {};
}

std::filesystem::path config_path_from_environment() {
    std::filesystem::path home = home_directory();
    return home.empty() ? std::filesystem::path{} : home / config_file_name;
}

[[noreturn]] void fail(const std::string& action, const std::string& what) {
    throw ConfigError("Cannot " + action + " settings file " + CONFIG_FILE.string() + ": " + what);
}

std::string errno_text(int error) { return std::strerror(error); }

void require_path(const std::string& action) {
    if (CONFIG_FILE.empty()) {
        throw ConfigError("Cannot " + action + " settings file: no home directory is known");
    }
}

// Line and column of a byte offset, so a parse failure can be located without quoting the
// file's contents (they may hold API keys).
std::string position_of(const std::string& text, std::size_t byte) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool write_all(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes through a private temporary file in the same folder and renames it over the old
// file, so a crash, a full disk or a kill mid-save leaves the previous settings whole.
void write_file_locked(const Settings& document) {
    require_path("write");
    std::string text;
    try {
        text = document.dump(4, ' ', true);
    } catch (const nlohmann::json::exception&) {
        fail("write", "a setting holds text that is not valid UTF-8");
    }

    std::string temporary = CONFIG_FILE.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) fail("create", errno_text(errno));
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail("write", errno_text(error));
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) abandon(errno);
    if (!write_all(fd, text)) abandon(errno);
    if (::fsync(fd) != 0) abandon(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("write", errno_text(error));
    }
    if (::rename(temporary.c_str(), CONFIG_FILE.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("write", errno_text(error));
    }
    // Make the rename itself durable.
    const std::string folder = CONFIG_FILE.parent_path().string();
    if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::string read_file_locked() {
    const int fd = ::open(CONFIG_FILE.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("read", errno_text(errno));
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            fail("read", errno_text(error));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > max_config_bytes) {
            ::close(fd);
            fail("read", "it is larger than 1 MiB");
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

std::filesystem::path CONFIG_FILE = config_path_from_environment();

void resolve_config_file() {
    std::lock_guard lock(config_mutex);
    CONFIG_FILE = config_path_from_environment();
}

const Settings& default_config() {
    // The provider table's order gives the file's: the pick, then each provider's key and model.
    static const Settings defaults = [] {
        Settings document;
        document["model"] = default_provider_name;
        for (const ProviderInfo& provider : all_providers()) {
            if (!provider.key_setting.empty()) document[std::string(provider.key_setting)] = "";
            document[std::string(provider.model_setting)] = provider.default_model;
        }
        return document;
    }();
    return defaults;
}

Settings get_config() {
    std::lock_guard lock(config_mutex);
    require_path("read");
    struct stat info {};
    if (::lstat(CONFIG_FILE.c_str(), &info) != 0) {
        if (errno != ENOENT) fail("read", errno_text(errno));
        write_file_locked(default_config());
    }
    return parse_settings_text(read_file_locked());
}

Settings parse_settings_text(const std::string& text) {
    if (strip(text).empty()) fail("read", "the file is empty");
    Settings document;
    try {
        document = Settings::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        fail("read", "not valid JSON at " + position_of(text, error.byte));
    } catch (const nlohmann::json::exception&) {
        // The parser's other complaint: a number beyond what a double can hold.
        fail("read", "it holds a number too large to read");
    }
    if (!document.is_object()) fail("read", "it does not hold a JSON object");
    return document;
}

void save_config(const Settings& document) {
    std::lock_guard lock(config_mutex);
    write_file_locked(document);
}
