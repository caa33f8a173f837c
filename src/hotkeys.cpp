#include "src/hotkeys.h"

#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "src/console.h"
#include "src/text.h"

bool correction_enabled = true;
std::set<std::string, std::less<>> current_keys;

namespace {

CopyJob copy_job = [](StatusWindow&, const CopyPress&) {};

std::optional<std::string> token_of(const Key& key) {
    switch (key.identity) {
    case KeyIdentity::left_control:
    case KeyIdentity::right_control: return "ctrl";
    case KeyIdentity::shift: return "shift";
    case KeyIdentity::character: break;
    }
    if (key.character.empty()) return std::nullopt;
    return to_lower(key.character);
}

bool holds(std::initializer_list<std::string_view> tokens) {
    for (std::string_view token : tokens)
        if (current_keys.find(token) == current_keys.end()) return false;
    return true;
}

}  // namespace

void set_copy_job(CopyJob job) { copy_job = std::move(job); }

void on_copy_hotkey(StatusWindow& status, const CopyPress& press) {
    if (!correction_enabled) return;
    std::thread([job = copy_job, &status, press] {
        // A detached thread that lets an exception escape would terminate the whole program.
        try {
            job(status, press);
        } catch (const std::exception& e) {
            print_error(std::string("Copy job failed: ") + e.what());
        } catch (...) {
            print_error("Copy job failed with an unknown error");
        }
    }).detach();
}

void toggle_correction(StatusWindow& status) {
    correction_enabled = !correction_enabled;
    const std::string word = correction_enabled ? "ENABLED" : "DISABLED";
    print_line("\n🚀 Mendora Correction is now " + word + ".\n");
    status.update_message("🚀 Mendora is " + word, MessageKind::info);
}

void on_press(const Key& key, StatusWindow& status) {
    try {
        if (auto token = token_of(key)) current_keys.insert(std::move(*token));
        if (holds({"ctrl", "c"})) {
            on_copy_hotkey(status, CopyPress{key.at, key.time});
            current_keys.clear();
        }
        if (holds({"ctrl", "shift", "e"})) {
            toggle_correction(status);
            current_keys.clear();
        }
    } catch (const std::exception& e) {
        print_line(std::string("[Error] ") + e.what());
    } catch (...) {
        print_line("[Error] unknown failure while handling a key press");
    }
}

void on_release(const Key& key) {
    if (auto token = token_of(key)) current_keys.erase(*token);
}

void start_keyboard_listener(StatusWindow& status, KeySource& keys) {
    static const std::string_view banner =
        "🚀 Mendora Corrector is running (Press Ctrl+Shift+E to enable/disable)\n";
    bool announced = false;
    try {
        // Recording is set up before the banner goes out: once it is on the console, a key
        // pressed anywhere on the desktop is seen.
        keys.listen([&status](const Key& key) { on_press(key, status); }, [](const Key& key) { on_release(key); },
                    [&] {
                        print_line(banner);
                        announced = true;
                    });
    } catch (const std::exception& e) {
        if (!announced) print_line(banner);
        print_error(e.what());
    } catch (...) {
        if (!announced) print_line(banner);
        print_error("Keyboard listener: stopped on an unknown error");
    }
}
