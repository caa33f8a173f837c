#include "platform/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace signal_pipe {
namespace {

int pipe_ends[2] = {-1, -1};

void note_signal(int signal) {
    const int saved_errno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // Non-blocking: with the pipe full a quit is already on its way.
    [[maybe_unused]] const ssize_t written = ::write(pipe_ends[1], &number, 1);
    errno = saved_errno;
}

}  // namespace

void install() {
    if (pipe_ends[0] >= 0) return;
    if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the default actions stay
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

void watch(std::function<void(int signal)> on_signal) {
    if (pipe_ends[0] < 0) return;
    auto* notifier = new QSocketNotifier(pipe_ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [on_signal = std::move(on_signal)] {
        unsigned char numbers[16];
        ssize_t count;
        while ((count = ::read(pipe_ends[0], numbers, sizeof numbers)) > 0)
            for (ssize_t i = 0; i < count; ++i) on_signal(numbers[i]);
    });
}

}  // namespace signal_pipe
