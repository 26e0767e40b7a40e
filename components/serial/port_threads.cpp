#include "serial/port_threads.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace vlscomm {

// --- StopEvent ---------------------------------------------------------------

StopEvent::StopEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void StopEvent::Signal() {
    // The counter is never read back, so the event stays signalled.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
}

bool StopEvent::IsSignalled() const {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

PortSink::~PortSink() = default;

// --- VLumThread --------------------------------------------------------------

VLumThread::~VLumThread() {
    // Descendants wait in their own destructors, while their members still
    // exist; this is only the last line of defence.
    Terminate();
    WaitFor();
}

bool VLumThread::Start() {
    try {
        m_thread = std::thread([this] { Execute(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void VLumThread::WaitFor() {
    if (m_thread.joinable())
        m_thread.join();
}

// --- TReadThread ---------------------------------------------------------------

TReadThread::~TReadThread() {
    Terminate();
    WaitFor();
}

void TReadThread::Execute() {
    // A failure that escapes the body ends it at once, without the closing
    // purge; the component purges again when it closes the port.
    try {
        body();
    } catch (...) {
    }
    m_progress.store(kFinished);
}

void TReadThread::body() {
    m_progress.store(1);
    PortSink& sink = *m_link.sink;
    const bool reportTxEmpty = (m_link.eventMask & EV_TXEMPTY) != 0;

    bool readable = true;
    bool linesReadable = m_link.lines->Snapshot(m_link.fd, m_lines) == 0;
    if (!linesReadable)
        sink.PostProblem(0);

    m_progress.store(2);
    for (;;) {
        pollfd fds[2] = {{m_link.stop->fd(), POLLIN, 0}, {m_link.fd, POLLIN, 0}};
        // While written bytes are on their way out, look at the output queue
        // more often so that the transmit-empty event comes soon after.
        const int timeout = reportTxEmpty && m_link.txPending.load() ? 10 : 100;
        const int r = ::poll(fds, readable ? 2 : 1, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            sink.PostProblem(0);
            break;
        }
        if (fds[0].revents)
            break;

        std::uint32_t events = 0;
        // After a read failure (the far end of a pseudo-terminal closed, the
        // device went away) the port stays readable for ever; one hang-up
        // request is enough, the owner decides what to do.
        if (readable && fds[1].revents)
            readable = handleRead(events);

        if (reportTxEmpty && m_link.txPending.exchange(false)) {
            int queued = 0;
            if (m_link.lines->GetOutputQueue(m_link.fd, queued) != 0 || queued > 0)
                m_link.txPending.store(true);
            else
                events |= EV_TXEMPTY;
        }

        if (linesReadable) {
            if (const int error = HandleCommEvent(events)) {
                sink.PostProblem(error == EACCES ? error : 0);
                linesReadable = false;
            }
        } else if (events & m_link.eventMask) {
            sink.PostCommEvent(events & m_link.eventMask, m_lines.modemStatus);
        }

        const std::uint32_t now = m_link.tickCount();
        if (now - m_link.lastPollTick.load() > 10)
            sink.PostPoll();
    }

    m_progress.store(3);
    ::tcflush(m_link.fd, TCIFLUSH);
    Terminate();
}

bool TReadThread::handleRead(std::uint32_t& events) {
    char buffer[kBufferSize];
    const ssize_t n = ::read(m_link.fd, buffer, sizeof buffer);
    if (n > 0) {
        handOver(buffer, static_cast<std::size_t>(n));
        events |= EV_RXCHAR;
        const int flag = m_link.eventChar.load();
        if (std::memchr(buffer, flag, static_cast<std::size_t>(n)))
            events |= EV_RXFLAG;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    m_link.sink->PostProblem(0);
    return false;
}

int TReadThread::HandleCommEvent(std::uint32_t events) {
    LineSnapshot now;
    if (const int error = m_link.lines->Snapshot(m_link.fd, now))
        return error;
    events |= LineEventsBetween(m_lines, now, m_link.eventMask);
    events &= m_link.eventMask;
    const std::uint32_t errors =
        (events & EV_ERR) ? LineErrorsBetween(m_lines.counters, now.counters) : 0;
    m_lines = now;
    if (events)
        m_link.sink->PostCommEvent(events, (errors << 16) | (now.modemStatus & 0xFFFF));
    return 0;
}

void TReadThread::handOver(const char* bytes, std::size_t count) {
    if (count == 0)
        return;
    std::unique_ptr<char[]> block(new char[count + 1]);
    std::memcpy(block.get(), bytes, count);
    block[count] = 0;
    m_link.sink->PostData(std::move(block), static_cast<std::uint16_t>(count));
}

// --- TWriteThread ------------------------------------------------------------

TWriteThread::TWriteThread(PortLink& link)
    : m_link(link), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWriteThread::~TWriteThread() {
    Terminate();
    WaitFor();
    if (m_wake >= 0)
        ::close(m_wake);
}

bool TWriteThread::Post(std::unique_ptr<char[]> block, int count) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_wake < 0)
            return false;
        m_queue.push_back({std::move(block), count});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    return true;
}

bool TWriteThread::takeRequest(Request& request) {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty())
        return false;
    request = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void TWriteThread::Execute() {
    if (m_wake < 0) {
        m_link.sink->PostProblem(0);
    } else {
        for (;;) {
            Request request;
            if (!takeRequest(request)) {
                pollfd fds[2] = {{m_link.stop->fd(), POLLIN, 0}, {m_wake, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    m_link.sink->PostProblem(0);
                    break;
                }
                if (fds[0].revents)
                    break;
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(m_wake, &count, sizeof count);
                continue;
            }
            if (m_link.stop->IsSignalled())
                break;
            // A request of 0 bytes is the wake-up sent at closing, or an
            // empty send; its block goes with the request.
            if (request.count > 0 && !WriteData(request.block.get(), request.count))
                break;
        }
    }

    ::tcflush(m_link.fd, TCOFLUSH);
    Terminate();
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_queue.clear();
}

bool TWriteThread::WriteData(const char* block, int count) {
    std::size_t offset = 0;
    std::size_t remaining = static_cast<std::size_t>(count);
    for (;;) {
        if (m_link.stop->IsSignalled())
            return false;
        const ssize_t written = ::write(m_link.fd, block + offset, remaining);
        if (written < 0) {
            const int error = errno;
            if (error == EBADF)
                return false;
            if (error == EINTR)
                continue;
            if (error != EAGAIN) {
                m_link.sink->PostProblem(0);
                return false;
            }
            pollfd fds[2] = {{m_link.stop->fd(), POLLIN, 0}, {m_link.fd, POLLOUT, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                m_link.sink->PostProblem(0);
                return false;
            }
            if (fds[0].revents) {
                // Closing while bytes wait to go out: they are dropped, and
                // that is not a line problem.
                ::tcflush(m_link.fd, TCOFLUSH);
                return false;
            }
            // Writable, or an error condition the next write reports.
            continue;
        }
        m_link.txPending.store(true);
        offset += static_cast<std::size_t>(written);
        remaining -= static_cast<std::size_t>(written);
        if (remaining == 0)
            return true;
    }
}

} // namespace vlscomm
