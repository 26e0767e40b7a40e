#pragma once

// A pseudo-terminal pair for serial tests: the component opens the slave by
// its path, the test plays the far end on the master.

#include <QByteArray>
#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace serialtest {

class PtyPair {
public:
    PtyPair() {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        termios t{};
        ::tcgetattr(m_master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_master, TCSANOW, &t);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_slavePath = QString::fromLocal8Bit(::ttyname(m_slave));
    }
    ~PtyPair() {
        CloseMaster();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    // The test's own descriptor of the component's side, for tcgetattr.
    int slave() const { return m_slave; }
    QString slavePath() const { return m_slavePath; }
    void CloseMaster() {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    // Writes what the master takes now; returns the count written.
    qsizetype WriteSome(const char* bytes, qsizetype count) {
        const ssize_t n = ::write(m_master, bytes, static_cast<size_t>(count));
        return n > 0 ? n : 0;
    }
    void Write(const QByteArray& bytes) {
        qsizetype done = 0;
        while (done < bytes.size())
            done += WriteSome(bytes.constData() + done, bytes.size() - done);
    }
    // Appends what is waiting on the master to received.
    void ReadAvailable() {
        char block[65536];
        for (;;) {
            const ssize_t n = ::read(m_master, block, sizeof block);
            if (n <= 0)
                break;
            received.append(block, n);
        }
    }

    QByteArray received;

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

inline QByteArray Pattern(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

} // namespace serialtest
