#include "support/sway_session.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/poll.h"

namespace {

constexpr const char* test_user = "mendora-test";

// sway refuses nothing as root, but neither it nor XWayland is meant to run so, and a desktop
// never does: as root the compositor runs as an ordinary account.
const passwd* compositor_user() {
    if (getuid() != 0) return nullptr;
    if (const passwd* user = getpwnam(test_user)) return user;
    const CommandResult made = run_program(
        {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", test_user}, {}, 30s);
    const passwd* user = getpwnam(test_user);
    if (user == nullptr) throw std::runtime_error("cannot create the user " + std::string(test_user) + ": " + made.err);
    return user;
}

std::string file_contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of NAME in `env` output, empty when absent.
std::string variable(const std::string& env, const std::string& name) {
    std::istringstream lines(env);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    return {};
}

// Depth-first search of sway's tree for a node with this name.
const nlohmann::json* find_named(const nlohmann::json& node, const std::string& name) {
    if (node.value("name", nlohmann::json()).is_string() && node["name"] == name) return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (!node.contains(children)) continue;
        for (const auto& child : node[children])
            if (const auto* found = find_named(child, name)) return found;
    }
    return nullptr;
}

}  // namespace

SwaySession::SwaySession() {
    char pattern[] = "/tmp/mendora-sway-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    dir_ = pattern;
    home_ = dir_ / "home";
    std::filesystem::create_directory(home_);
    const std::filesystem::path runtime = dir_ / "runtime";
    std::filesystem::create_directory(runtime);
    fifo_ = dir_ / "copy-window";
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the copy window's FIFO");

    const passwd* user = compositor_user();
    if (user != nullptr) {
        // The folder itself stays reachable for the user; the runtime folder, HOME and the
        // FIFO are the user's own.
        chmod(dir_.c_str(), 0711);
        for (const auto& path : {runtime, home_, fifo_})
            if (chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
                throw std::runtime_error("cannot hand " + path.string() + " to " + std::string(test_user));
        prefix_ = {"setpriv", "--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                  "--clear-groups", "--"};
    }
    chmod(runtime.c_str(), 0700);

    const std::filesystem::path config = dir_ / "sway.config";
    const std::filesystem::path env_file = runtime / "session.env";
    {
        std::ofstream out(config);
        out << "xwayland enable\n"
               "output HEADLESS-1 resolution 1920x1080 position 0 0\n"
               "exec env > "
            << env_file.string() << ".part && mv " << env_file.string() << ".part " << env_file.string() << "\n";
    }
    chmod(config.c_str(), 0644);

    sway_ = std::make_unique<ChildProcess>(
        as_user({"sway", "--config", config.string()}), EnvChanges{{"XDG_RUNTIME_DIR", runtime.string()},
                         {"HOME", runtime.string()},
                         {"WLR_BACKENDS", "headless"},
                         {"WLR_LIBINPUT_NO_DEVICES", "1"},
                         {"WLR_RENDERER", "pixman"},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"DISPLAY", std::nullopt},
                         {"XDG_SESSION_TYPE", std::nullopt}});
    if (!wait_until([&] { return std::filesystem::exists(env_file) || sway_->streams_closed(); }, 20s) ||
        !std::filesystem::exists(env_file))
        throw std::runtime_error("sway did not start: " + sway_->err());
    const std::string env = file_contents(env_file);
    wayland_display_ = variable(env, "WAYLAND_DISPLAY");
    x_display_ = variable(env, "DISPLAY");
    sway_socket_ = variable(env, "SWAYSOCK");
    if (wayland_display_.empty() || x_display_.empty())
        throw std::runtime_error("sway named no Wayland socket or XWayland display:\n" + env);
}

SwaySession::~SwaySession() {
    mendora_.reset();
    window_.reset();
    sway_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> SwaySession::as_user(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = prefix_;
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

EnvChanges SwaySession::session_environment() const {
    return {{"WAYLAND_DISPLAY", wayland_display_},
            {"DISPLAY", x_display_},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"SWAYSOCK", sway_socket_},
            {"HOME", home_.string()},
            {"XDG_SESSION_TYPE", "wayland"},
            // No desktop portal here: a session bus nobody listens on.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
}

ChildProcess& SwaySession::start_mendora(const EnvChanges& extra) {
    EnvChanges env = session_environment();
    for (const auto& [name, value] : extra) env[name] = value;
    mendora_ = std::make_unique<ChildProcess>(as_user({MENDORA_BINARY}), env);
    return *mendora_;
}

CommandResult SwaySession::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return run_program(as_user(argv), session_environment(), timeout);
}

void SwaySession::open_copy_window() {
    EnvChanges env = session_environment();
    env["QT_QPA_PLATFORM"] = "wayland";
    window_ = std::make_unique<ChildProcess>(as_user({COPY_WINDOW_BINARY, fifo_.string()}), env);
    if (!window_->wait_for_out("ready\n", 0, 15s))
        throw std::runtime_error("the copy window did not get the focus: " + window_->err());
}

void SwaySession::command(const std::string& line) {
    const int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot reach the copy window");
    const std::string text = line + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) throw std::runtime_error("cannot write to the copy window");
}

void SwaySession::select_text(const std::string& text) {
    const std::size_t mark = window_->out_size();
    command("select " + text);
    if (!window_->wait_for_out("selected\n", mark)) throw std::runtime_error("the copy window did not select");
}

void SwaySession::copy_secret(const std::string& text) {
    const std::size_t mark = window_->out_size();
    command("secret " + text);
    if (!window_->wait_for_out("armed\n", mark)) throw std::runtime_error("the copy window did not take the secret");
    press_with_ctrl("c");
    if (!window_->wait_for_out("secret copied\n", mark)) throw std::runtime_error("the copy window did not copy");
}

std::string SwaySession::window_text() {
    const std::size_t mark = window_->out_size();
    command("show");
    if (!window_->wait_for_out("\n", mark)) return {};
    std::string line = window_->out_since(mark);
    if (line.rfind("text: ", 0) == 0) line.erase(0, 6);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

void SwaySession::press_with_ctrl(const std::string& key) {
    // The virtual keyboard needs a moment between its keymap, the modifier and the key.
    const CommandResult typed = run({"wtype", "-s", "100", "-M", "ctrl", "-s", "50", key, "-s", "50", "-m", "ctrl"});
    if (typed.status != 0) throw std::runtime_error("wtype failed: " + typed.err);
}

std::string SwaySession::clipboard() { return run({"wl-paste", "--no-newline"}).out; }

std::string SwaySession::window_node(const std::string& title) {
    const CommandResult tree = run({"swaymsg", "-r", "-t", "get_tree"});
    if (tree.status != 0) return {};
    const auto json = nlohmann::json::parse(tree.out, nullptr, false);
    if (json.is_discarded()) return {};
    const auto* node = find_named(json, title);
    return node ? node->dump() : std::string();
}
