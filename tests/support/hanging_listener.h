#pragma once

#include <QtGlobal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

// A loopback port where a connection attempt neither succeeds nor fails:
// it listens, but its backlog is full and never accepted, so the kernel
// drops further connection requests and the client keeps resending them.
class HangingListener {
public:
    HangingListener() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i)
            m_fillers.push_back(connectTo());
    }
    ~HangingListener() {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // A new connection attempt is still pending after a while.
    bool hangs() const {
        const int fd = connectTo();
        pollfd p{fd, POLLOUT, 0};
        const bool pending = ::poll(&p, 1, 300) == 0;
        ::close(fd);
        return m_port != 0 && pending;
    }

private:
    int connectTo() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(m_port));
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }

    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

} // namespace testsupport
