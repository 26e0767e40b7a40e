#pragma once

// Test helpers: a raw POSIX peer that the tests drive from the same event
// loop as the component, and waits on the event loop.

#include <QByteArray>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace commtest {

// Processes events until pred() holds or timeoutMs passed; returns pred().
template <class Pred> bool RunUntil(Pred pred, int timeoutMs = 5000) {
    return QTest::qWaitFor(pred, timeoutMs);
}

// Runs the event loop for a fixed while, for checks that something does not
// happen; there is no condition to wait for, so the deadline is the point.
inline void RunFor(int ms) {
    QTest::qWait(ms);
}

// A station or a remote server end: a non-blocking socket on 127.0.0.1.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : m_fd(fd) { setNonBlocking(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Close(); }

    // receiveBuffer > 0 sets the system receive buffer before connecting.
    bool Connect(int port, bool wait = true, int receiveBuffer = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        setNonBlocking();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r == 0)
            return true;
        if (errno != EINPROGRESS)
            return false;
        if (!wait)
            return true;
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == 0;
    }

    int fd() const { return m_fd; }
    bool open() const { return m_fd >= 0; }

    int LocalPort() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Queues bytes and writes what the socket takes now.
    void Send(const QByteArray& bytes) {
        m_outbox.append(bytes);
        Flush();
    }

    void Flush() {
        while (m_fd >= 0 && !m_outbox.isEmpty()) {
            ssize_t n = ::send(m_fd, m_outbox.constData(), static_cast<size_t>(m_outbox.size()),
                               MSG_NOSIGNAL);
            if (n <= 0)
                break;
            m_outbox.remove(0, n);
        }
    }

    bool OutboxEmpty() const { return m_outbox.isEmpty(); }

    // Reads what is waiting into received; notes an orderly close or reset.
    qsizetype Read(qsizetype limit = -1) {
        qsizetype total = 0;
        char buf[65536];
        while (m_fd >= 0 && (limit < 0 || total < limit)) {
            size_t want = sizeof buf;
            if (limit >= 0)
                want = std::min<size_t>(want, static_cast<size_t>(limit - total));
            ssize_t n = ::recv(m_fd, buf, want, 0);
            if (n > 0) {
                received.append(buf, n);
                total += n;
                continue;
            }
            if (n == 0)
                closedByRemote = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                closedByRemote = true;
            break;
        }
        return total;
    }

    void Pump() {
        Flush();
        Read();
    }

    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Closes with a reset instead of an orderly close.
    void Reset() {
        if (m_fd < 0)
            return;
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }

    QByteArray received;
    bool closedByRemote = false;

private:
    void setNonBlocking() { ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK); }

    int m_fd = -1;
    QByteArray m_outbox;
};

// A port nobody listens on: bound once and given back.
inline int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A plain listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
public:
    explicit Listener(bool allAddresses = false) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(allAddresses ? INADDR_ANY : INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 16);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int port() const { return m_port; }
    // An accepted connection, or -1.
    int Accept() { return ::accept(m_fd, nullptr, nullptr); }

private:
    int m_fd;
    int m_port;
};

} // namespace commtest
