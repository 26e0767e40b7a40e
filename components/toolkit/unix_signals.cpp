/*
 * Delivers POSIX signals to a handler on the event loop through a self-pipe. onSignal writes each
 * signal number as one byte into a process-wide non-blocking pipe. A QSocketNotifier on the read
 * end calls drain(), which passes each byte to the handler.
 */
#include "toolkit/unix_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace toolkit {

namespace {

// Shared by every instance, created on first use and never closed.
int g_pipe[2] = {-1, -1};

void onSignal(int signal) {
    // write() can change errno, and the interrupted code may still read it.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // The write end is non-blocking, so when the pipe is full the byte is lost rather than the
    // handler blocking.
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

UnixSignals::UnixSignals(std::initializer_list<int> signalNumbers, Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_signals(signalNumbers) {
    // If the pipe cannot be made, no handler is installed and m_active stays false.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &UnixSignals::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : m_signals)
        ::sigaction(signal, &action, nullptr);
    m_active = true;
}

// Sets each listed signal back to SIG_DFL.
UnixSignals::~UnixSignals() {
    if (!m_active)
        return;
    for (int signal : m_signals)
        std::signal(signal, SIG_DFL);
}

void UnixSignals::drain() {
    unsigned char buffer[16];
    ssize_t n;
    // Reads until the empty non-blocking pipe makes read() return -1; every byte is one signal
    // delivered to the handler.
    while ((n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            if (m_handler)
                m_handler(buffer[i]);
}

} // namespace toolkit
