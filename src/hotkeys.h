#pragma once
#include <atomic>
#include <functional>
#include <set>
#include <string>

#include "platform/key_source.h"
#include "src/clipboard_processor.h"
#include "src/status.h"

// The held keys are touched only on the listener thread, one key event at a time, so they need
// no lock. The switch is also flipped from the tray menu on the UI thread, hence atomic.
extern std::atomic<bool> correction_enabled;
extern std::set<std::string, std::less<>> current_keys;

// The job each recognized Ctrl+C starts while correction is enabled, told when the press
// happened. Connect it at start-up, before the listener runs.
using CopyJob = std::function<void(StatusWindow&, const CopyPress&)>;
void set_copy_job(CopyJob job);

void on_press(const Key& key, StatusWindow& status);
void on_release(const Key& key);

// Starts the copy job on a new detached thread and returns at once; does nothing while
// correction is disabled. Prints nothing.
void on_copy_hotkey(StatusWindow& status, const CopyPress& press = {});

// Flips the switch and says so on the console and in the window; any thread. Two flips at once
// print their lines in the order they flipped.
void toggle_correction(StatusWindow& status);

// Told the new state after every flip, on the thread that flipped it. Connect it at start-up,
// before the listener runs.
void set_correction_observer(std::function<void(bool enabled)> observer);

// Body of the listener thread: prints the banner and hands every key event of the source to
// on_press/on_release. Returns only if the source cannot start or stops working.
void start_keyboard_listener(StatusWindow& status, KeySource& keys);
