#include "src/config.h"
#include "platform/descriptor.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/console.h"
#include "src/providers.h"
#include "src/text.h"

namespace {

constexpr const char* config_file_name = ".mendora_config.json";

// A settings file is a handful of short strings; anything near this size is not ours.
constexpr std::size_t max_config_bytes = 1 << 20;
// Six flat members are all the file needs; anything past this is not a settings file.
constexpr std::size_t max_config_depth = 256;

// Saves write here first, next to the file they replace. Distinct enough that no file a user
// keeps beside the settings (a ".mendora_config.json.backup", say) can be mistaken for one.
constexpr const char* temporary_prefix = ".mendora_config.json.tmp.";

// A save takes milliseconds; a temporary older than this belongs to no save still running.
constexpr std::chrono::minutes stale_temporary_age{1};

// Serializes every read and write of the file within the process, so a reader never
// meets a half-written document and two saves never interleave.
std::mutex config_mutex;

// Whether, and for which path, the notice that the defaults stand in has been printed.
bool defaults_reported = false;
std::filesystem::path reported_file;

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

[[noreturn]] void fail(const std::string& action, const std::filesystem::path& file, const std::string& what) {
    throw ConfigError("Cannot " + action + " settings file " + file.string() + ": " + what);
}

std::string errno_text(int error) { return std::strerror(error); }

void require_path(const std::string& action, const std::filesystem::path& file) {
    if (file.empty()) {
        throw ConfigError("Cannot " + action + " settings file: no home directory is known");
    }
}

std::filesystem::path current_config_file() {
    std::lock_guard lock(config_mutex);
    return CONFIG_FILE;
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

Settings parse(const std::string& text, const std::filesystem::path& file) {
    if (strip(text).empty()) fail("read", file, "the file is empty");
    Settings document;
    // Copying and writing a document recurse once per level: a file nested without end would
    // overflow the stack on Save. Refused as it is read, before it is ever copied.
    bool too_deep = false;
    const Settings::parser_callback_t depth_guard = [&too_deep](int depth, Settings::parse_event_t event, Settings&) {
        const bool opens =
            event == Settings::parse_event_t::object_start || event == Settings::parse_event_t::array_start;
        if (opens && depth >= static_cast<int>(max_config_depth)) {
            too_deep = true;
            throw std::length_error("nested too deep");
        }
        return true;
    };
    try {
        document = Settings::parse(text, depth_guard);
    } catch (const std::length_error&) {
        if (too_deep) fail("read", file, "it is nested deeper than " + std::to_string(max_config_depth) + " levels");
        throw;
    } catch (const nlohmann::json::parse_error& error) {
        fail("read", file, "not valid JSON at " + position_of(text, error.byte));
    } catch (const nlohmann::json::exception&) {
        // The parser's other complaint: a number beyond what a double can hold.
        fail("read", file, "it holds a number too large to read");
    }
    if (!document.is_object()) fail("read", file, "it does not hold a JSON object");
    return document;
}

std::string not_a_regular_file(mode_t mode) {
    const char* kind = S_ISDIR(mode)                    ? "a folder"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "something else";
    return std::string("it is ") + kind + ", not a regular file";
}

// Where a save lands: the final target when the settings path is a symbolic link (dotfile
// managers link it into a repository), so the rename replaces the target and the link stays.
std::filesystem::path final_target(const std::filesystem::path& file) {
    std::filesystem::path path = file;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink(path, error);
        if (error) fail("write", file, error.message());
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    fail("write", file, errno_text(ELOOP));
}

// Writes through a private temporary file in the target's folder and renames it over the old
// file, so a crash, a full disk or a kill mid-save leaves the previous settings whole.
void write_file_locked(const std::filesystem::path& file, const Settings& document) {
    require_path("write", file);
    std::string text;
    try {
        text = document.dump(4, ' ', true);
    } catch (const nlohmann::json::exception&) {
        fail("write", file, "a setting holds text that is not valid UTF-8");
    }
    if (text.size() > max_config_bytes) fail("write", file, "the settings would take more than 1 MiB");

    const std::filesystem::path target = final_target(file);
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) fail("write", file, not_a_regular_file(info.st_mode));
    } else if (errno != ENOENT) {
        fail("write", file, errno_text(errno));
    }

    if (const auto failed = replace_file(target, text, S_IRUSR | S_IWUSR, temporary_prefix))
        fail(failed->step, file, errno_text(failed->error));
}

// The whole file, or nothing when there is none. Needs no lock: saves replace the file by
// rename, so an open descriptor always sees one whole document. The open never waits (a FIFO
// put in the file's place would otherwise hang the caller until someone writes to it).
std::optional<std::string> read_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("read", file, errno_text(errno));
    }
    auto give_up = [&](const std::string& why) {
        ::close(fd);
        fail("read", file, why);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) give_up(errno_text(errno));
    if (!S_ISREG(info.st_mode)) give_up(not_a_regular_file(info.st_mode));
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        give_up(errno_text(errno));
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            give_up(errno_text(errno));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > max_config_bytes) give_up("it is larger than 1 MiB");
    }
    ::close(fd);
    return text;
}

// Says once per settings path (until a later creation succeeds) that the defaults stand in.
void report_defaults_in_use_locked(const std::filesystem::path& file, const std::string& why) {
    if (defaults_reported && reported_file == file) return;
    defaults_reported = true;
    reported_file = file;
    print_error(printable(why + "; using the default settings until it can be created."));
}

bool is_stale_temporary(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::string_view prefix = temporary_prefix;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && age > stale_temporary_age;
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
    const std::filesystem::path file = current_config_file();
    if (file.empty()) {
        std::lock_guard lock(config_mutex);
        report_defaults_in_use_locked(file, "Cannot create settings file: no home directory is known");
        return default_config();
    }
    std::optional<std::string> text = read_file(file);
    if (!text) {
        {
            std::lock_guard lock(config_mutex);
            struct stat info {};
            // Another job may have created it meanwhile; stat never waits, even on a FIFO.
            if (::stat(file.c_str(), &info) != 0) {
                if (errno != ENOENT) fail("read", file, errno_text(errno));
                try {
                    write_file_locked(file, default_config());
                    defaults_reported = false;
                } catch (const ConfigError& error) {
                    report_defaults_in_use_locked(file, error.what());
                    return default_config();
                }
            }
        }
        text = read_file(file);
        if (!text) fail("read", file, errno_text(ENOENT));
    }
    return parse(*text, file);
}

std::optional<Settings> peek_config() {
    try {
        const std::filesystem::path file = current_config_file();
        if (file.empty()) return std::nullopt;
        const std::optional<std::string> text = read_file(file);
        if (!text) return std::nullopt;
        return parse(*text, file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Settings parse_settings_text(const std::string& text) { return parse(text, current_config_file()); }

void save_config(const Settings& document) {
    // Keys pasted with a stray space or line end would otherwise fail in every request header.
    Settings cleaned = document;
    if (cleaned.is_object()) {
        for (auto member = cleaned.begin(); member != cleaned.end(); ++member) {
            if (member.key().ends_with("_key") && member->is_string()) {
                std::string value = strip(member->get_ref<const std::string&>());
                *member = std::move(value);
            }
        }
    }
    std::lock_guard lock(config_mutex);
    write_file_locked(CONFIG_FILE, cleaned);
}

void remove_stale_temporary_files() {
    std::lock_guard lock(config_mutex);
    if (CONFIG_FILE.empty()) return;
    std::vector<std::filesystem::path> folders{CONFIG_FILE.parent_path()};
    try {
        const std::filesystem::path target_folder = final_target(CONFIG_FILE).parent_path();
        if (target_folder != folders.front()) folders.push_back(target_folder);
    } catch (const ConfigError&) {
        // A broken link: the folder it names holds nothing of ours to find.
    }
    for (const auto& folder : folders) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error), end;
             !error && entry != end; entry.increment(error)) {
            if (is_stale_temporary(entry->path())) ::unlink(entry->path().c_str());
        }
    }
}

std::optional<std::string> header_problem(const Settings& settings, std::string_view key) {
    if (!settings.is_object()) return std::nullopt;
    const auto member = settings.find(std::string(key));
    if (member == settings.end() || !member->is_string()) return std::nullopt;
    const std::string& value = member->get_ref<const std::string&>();
    if (value.find_first_of("\r\n") != std::string::npos) return std::string(key) + " holds a line break";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return std::string(key) + " holds a control character";
    }
    return std::nullopt;
}
