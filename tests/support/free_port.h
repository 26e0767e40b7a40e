#pragma once

// A TCP port nothing listens on, for tests and benchmarks that start a
// program (the service, a broker, a database) on a port of their choosing.
// The socket is bound without SO_REUSEADDR (which QTcpServer sets), so a
// port still held by a closing connection of this process is not handed out.
// Returns 0 when the system gives none.

#include <QtGlobal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

inline quint16 FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

} // namespace testsupport
