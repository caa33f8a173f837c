#pragma once
#include <functional>

// The signals that end a desktop program from outside: SIGTERM (logout, `kill`, a service
// manager), SIGINT (Ctrl+C in the terminal that runs it) and SIGHUP (that terminal closes).
// Their handler only writes the signal's number into a pipe; the UI thread reads it and ends
// the program the same orderly way as closing the window, so nothing the program still owns
// (the clipboard above all) is lost.
namespace signal_pipe {

// Installs the handlers. Call it first thing in main: a signal that comes before the UI loop
// runs waits in the pipe instead of killing the process.
void install();

// Calls `on_signal` on the UI thread for every signal caught, also for one that came before
// this call. Needs the QApplication; call once.
void watch(std::function<void(int signal)> on_signal);

}  // namespace signal_pipe
