// One request/reply round with many stations connected at once, as the main
// window runs it: a 15-byte request to every station through SendToClient,
// a 13-byte reply from each through OnAdvancedReceiveData. In the same run
// the same round is done by a bare epoll loop (accept, write 15 bytes to
// each, read 13 from each): the floor any server on this machine pays.
//
// The stations are plain sockets of this process, served synchronously in
// the middle of each round (read the request, write the reply), so both
// rounds contain the same station work; it is timed on its own as well, and
// the figures are given with and without it.
//
// Memory: resident set growth while the stations connect to the component
// and run a few rounds, per station. The kernel's socket buffers are not
// part of the resident set.
//
//   tcp_bench [stations] [rounds per block] [blocks]

#include "bench_support.h"
#include "comm/lum_tcp.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using benchsupport::RaiseHandleLimit;
using benchsupport::ResidentKiB;

using Clock = std::chrono::steady_clock;

constexpr int RequestSize = 15;
constexpr int ReplySize = 13;

double Micro(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void NonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Starts a connection to 127.0.0.1:port; the handshake finishes in the
// kernel once the listener has room in its backlog.
int ConnectStation(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    NonBlocking(fd);
    NoDelay(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// The stations' half of a round: take each request, send each reply.
void ServeStations(const std::vector<int>& stations) {
    static const char reply[ReplySize] = {'\x02', '0', '1', '5', '2', 'A',   'B',
                                          'C',    'D', '0', '1', '2', '\x03'};
    char request[64];
    for (int fd : stations) {
        int got = 0;
        while (got < RequestSize) {
            ssize_t n = ::recv(fd, request + got, sizeof request - static_cast<size_t>(got), 0);
            if (n > 0) {
                got += static_cast<int>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 1000);
            } else {
                std::fprintf(stderr, "station lost\n");
                std::exit(1);
            }
        }
        if (::send(fd, reply, ReplySize, MSG_NOSIGNAL) != ReplySize) {
            std::fprintf(stderr, "station reply failed\n");
            std::exit(1);
        }
    }
}

struct RoundTimes {
    double total = 0;    // µs for the whole round
    double stations = 0; // µs of it spent in ServeStations
};

// --- Through the component -------------------------------------------------------------

class ComponentRound {
public:
    explicit ComponentRound(int count) : m_count(count) {
        m_tcp = new VLumTcp;
        m_tcp->SetServerPort(0);
        if (!m_tcp->StartServer()) {
            std::fprintf(stderr, "cannot listen\n");
            std::exit(1);
        }
        m_tcp->OnAdvancedReceiveData = [this](VLumCommunicationComponent*, QObject*, const void*,
                                              std::uint16_t bytes) { m_received += bytes; };
    }

    ~ComponentRound() {
        m_tcp->Free2();
        for (int fd : m_stations)
            ::close(fd);
    }

    // Connects the stations a few at a time (the listen backlog is 5).
    void Connect() {
        const int port = m_tcp->ServerPort();
        while (static_cast<int>(m_stations.size()) < m_count) {
            const int waiting = static_cast<int>(m_stations.size()) - m_tcp->ClientCount();
            if (waiting < 4)
                m_stations.push_back(ConnectStation(port));
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        while (m_tcp->ClientCount() < m_count)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    RoundTimes Round() {
        static const QByteArray request("\x02"
                                        "00FF0X30004E8\x03",
                                        RequestSize);
        m_received = 0;
        const auto start = Clock::now();
        for (int i = 0; i < m_tcp->ClientCount(); ++i)
            m_tcp->SendToClient(m_tcp->GetClient(i), request);
        const auto served = Clock::now();
        ServeStations(m_stations);
        const auto replied = Clock::now();
        while (m_received < static_cast<qint64>(m_count) * ReplySize)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        const auto end = Clock::now();
        return {Micro(end - start), Micro(replied - served)};
    }

private:
    int m_count;
    VLumTcp* m_tcp;
    std::vector<int> m_stations;
    qint64 m_received = 0;
};

// --- The bare loop ---------------------------------------------------------------------------

class BareRound {
public:
    explicit BareRound(int count) : m_count(count) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 5) != 0) {
            std::perror("bare listen");
            std::exit(1);
        }
        NonBlocking(m_listener);
        socklen_t length = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_epoll = ::epoll_create1(0);
        m_events.resize(static_cast<size_t>(count));
    }

    ~BareRound() {
        for (int fd : m_served)
            ::close(fd);
        for (int fd : m_stations)
            ::close(fd);
        ::close(m_epoll);
        ::close(m_listener);
    }

    void Connect() {
        while (static_cast<int>(m_served.size()) < m_count) {
            if (static_cast<int>(m_stations.size() - m_served.size()) < 4 &&
                static_cast<int>(m_stations.size()) < m_count)
                m_stations.push_back(ConnectStation(m_port));
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            NonBlocking(fd);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e);
            m_served.push_back(fd);
        }
    }

    RoundTimes Round() {
        static const char request[RequestSize + 1] = "\x02"
                                                     "00FF0X30004E8\x03";
        const auto start = Clock::now();
        for (int fd : m_served)
            if (::send(fd, request, RequestSize, MSG_NOSIGNAL) != RequestSize)
                std::exit(1);
        const auto served = Clock::now();
        ServeStations(m_stations);
        const auto replied = Clock::now();
        long received = 0;
        char buffer[65536];
        while (received < static_cast<long>(m_count) * ReplySize) {
            const int n = ::epoll_wait(m_epoll, m_events.data(), m_count, 1000);
            for (int i = 0; i < n; ++i) {
                const ssize_t got =
                    ::recv(m_events[static_cast<size_t>(i)].data.fd, buffer, sizeof buffer, 0);
                if (got > 0)
                    received += got;
            }
        }
        const auto end = Clock::now();
        return {Micro(end - start), Micro(replied - served)};
    }

private:
    int m_count;
    int m_listener;
    int m_port = 0;
    int m_epoll;
    std::vector<int> m_served;
    std::vector<int> m_stations;
    std::vector<epoll_event> m_events;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    RaiseHandleLimit();
    QCoreApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    const int blocks = argc > 3 ? std::atoi(argv[3]) : 9;

    ComponentRound component(stations);
    // Settle allocator and event loop before the memory baseline.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const long before = ResidentKiB();
    component.Connect();
    for (int i = 0; i < 5; ++i)
        component.Round();
    const long after = ResidentKiB();

    BareRound bare(stations);
    bare.Connect();
    for (int i = 0; i < 5; ++i)
        bare.Round();

    std::vector<double> viaTotal, viaServer, bareTotal, bareServer;
    for (int b = 0; b < blocks; ++b) {
        double t = 0, s = 0;
        for (int r = 0; r < rounds; ++r) {
            const RoundTimes times = component.Round();
            t += times.total;
            s += times.stations;
        }
        viaTotal.push_back(t / rounds);
        viaServer.push_back((t - s) / rounds);
        t = s = 0;
        for (int r = 0; r < rounds; ++r) {
            const RoundTimes times = bare.Round();
            t += times.total;
            s += times.stations;
        }
        bareTotal.push_back(t / rounds);
        bareServer.push_back((t - s) / rounds);
    }

    const double vt = Median(viaTotal), vs = Median(viaServer);
    const double bt = Median(bareTotal), bs = Median(bareServer);
    std::printf("stations                         %d\n", stations);
    std::printf("round through VLumTcp            %9.1f us  (server side %9.1f us)\n", vt, vs);
    std::printf("round through bare epoll loop    %9.1f us  (server side %9.1f us)\n", bt, bs);
    std::printf("ratio VLumTcp / bare             %9.2f     (server side %9.2f)\n", vt / bt,
                vs / bs);
    std::printf("resident set before / after      %ld KiB / %ld KiB\n", before, after);
    std::printf("memory per connected station     %9.2f KiB\n",
                static_cast<double>(after - before) / stations);
    return 0;
}
