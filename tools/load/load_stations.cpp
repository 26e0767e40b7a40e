/*
 * Plays many stations from one thread. Run loops: it starts new connections while fewer than
 * `connecting` are in their handshake, reconnects closed stations from m_waiting once their pause
 * is over, and waits up to 100 ms on epoll. Each epoll event carries its Station pointer, which
 * stays valid because stations are held by unique_ptr and only ever appended. onEvent finishes the
 * handshake, feeds bytes to the simulator logic, queues its answers and writes them as the socket
 * takes them. close keeps the handshake and open counts in step and queues the station for
 * reconnection.
 */
#include "load_stations.h"

#include <QLoggingCategory>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Diagnostics of the load tool ("brantle.load") for failures it goes on past.
Q_LOGGING_CATEGORY(lcLoad, "brantle.load")

namespace plcload {

// The simulator logic outlives each connection; the other fields describe the current connection.
struct Stations::Station {
    int fd = -1;
    // True from connect until the handshake result is known; the station holds a slot of
    // m_inHandshake meanwhile.
    bool connecting = true;
    // Set by the first bytes on this connection; with untilFirstRequest this, not the handshake,
    // frees the slot.
    bool asked = false;
    // Its count from 1, for its greeting.
    int number = 0;
    plcsim::SimulatedStation logic;
    // Answers and greeting not yet taken by the socket.
    QByteArray unsent;
    // Only meaningful while the station sits in m_waiting.
    std::chrono::steady_clock::time_point reconnectAt;
    // Its last reading on this connection (none yet: the epoch), and its
    // gap figures.
    std::chrono::steady_clock::time_point lastReading;
    // Each station counts at most once in timedStations and lateStations until the next
    // restartTiming.
    bool timed = false;
    bool late = false;
};

// Tries IPv4 first, then IPv6: "::1" fails as AF_INET and fills sin6. The storage is zeroed first,
// so the unset fields are zero.
bool ServerAddress(const char* host, int port, sockaddr_storage& address, socklen_t& length) {
    address = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    if (::inet_pton(AF_INET, host, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(std::uint16_t(port));
        length = sizeof *in;
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(std::uint16_t(port));
        length = sizeof *in6;
        return true;
    }
    length = 0;
    return false;
}

Stations::Stations(const Options& options) : m_options(options) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_stations.reserve(std::size_t(options.stations));
}

Stations::~Stations() {
    for (auto& s : m_stations)
        if (s->fd >= 0)
            ::close(s->fd);
    ::close(m_epoll);
}

void Stations::startConnects() {
    while (m_started < m_options.stations && m_inHandshake < m_options.connecting) {
        // Pushed before connecting, so a station that fails stays in m_stations with fd -1.
        auto s = std::make_unique<Station>();
        s->number = m_started + 1;
        s->logic.setInputs(m_options.inputs);
        Station& station = *s;
        m_stations.push_back(std::move(s));
        ++m_started;
        if (!connectStation(station)) {
            // Setting m_started to the total ends all further starting in this run.
            m_started = m_options.stations;
            return;
        }
    }
}

// Opens the station's connection; false when no socket could be had (the
// file limit), which ends the starting.
bool Stations::connectStation(Station& s) {
    sockaddr_storage addr{};
    socklen_t addrLength = 0;
    ServerAddress(m_options.host, m_options.port, addr, addrLength);
    s.fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        std::perror("socket");
        return false;
    }
    s.connecting = true;
    s.asked = false;
    s.lastReading = {};
    s.unsent.clear();
    // Like a real station it keeps its inputs and outputs over a new
    // connection; only a frame cut off with the old one is forgotten.
    s.logic.resetReceiver();
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (m_options.spreadAddresses) {
        // 250 addresses per third octet; 127.1.0.0 and 127.1.x.255 are skipped.
        const std::uint32_t n = std::uint32_t(m_options.firstAddress + s.number - 1);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr =
            htonl((127u << 24) | (1u << 16) | ((n / 250) << 8) | (1 + n % 250));
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            std::perror("bind");
            ::close(s.fd);
            s.fd = -1;
            return false;
        }
    }
    // On a non-blocking socket EINPROGRESS is the normal result; the handshake ends with EPOLLOUT
    // or an error event.
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), addrLength) != 0 &&
        errno != EINPROGRESS) {
        std::perror("connect");
        ::close(s.fd);
        s.fd = -1;
        return false;
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    e.data.ptr = &s;
    // A station the loop does not watch never gets past its handshake.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, s.fd, &e) != 0)
        qCWarning(lcLoad, "station %d is not watched: %s", s.number, std::strerror(errno));
    // Counted even when epoll_ctl failed, matching what close undoes.
    ++m_inHandshake;
    return true;
}

void Stations::reconnectDue() {
    const auto now = std::chrono::steady_clock::now();
    // Every entry is queued as now plus the same pause, so the front is always the earliest due
    // and the loop can stop at the first one not yet due.
    while (!m_waiting.empty() && m_inHandshake < m_options.connecting &&
           m_waiting.front()->reconnectAt <= now) {
        Station* s = m_waiting.front();
        m_waiting.pop_front();
        // Out of sockets for now: it tries again after another pause.
        if (!connectStation(*s)) {
            // After a failure it goes to the back with a fresh pause, and the loop stops so the
            // others wait for the next pass.
            s->reconnectAt = now + std::chrono::milliseconds(m_options.reconnectAfterMs);
            m_waiting.push_back(s);
            return;
        }
    }
}

void Stations::close(Station& s) {
    // fd -1 means already closed; a second call does nothing.
    if (s.fd < 0)
        return;
    // Undoes exactly what is still held: a connecting station, or under untilFirstRequest one
    // never asked, still has its handshake slot.
    if (s.connecting || (m_options.untilFirstRequest && !s.asked))
        --m_inHandshake;
    // open was only raised once the connection succeeded.
    if (!s.connecting)
        --m_figures.open;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    s.fd = -1;
    ++m_figures.closed;
    // With no pause set, the station stays closed with fd -1.
    if (m_options.reconnectAfterMs > 0) {
        s.reconnectAt =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.reconnectAfterMs);
        m_waiting.push_back(&s);
    }
}

void Stations::onEvent(Station& s, std::uint32_t events) {
    if (s.connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        // The handshake result comes from SO_ERROR; a failed connect counts as closed and is
        // retried like a dropped one.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            close(s);
            return;
        }
        s.connecting = false;
        if (!m_options.untilFirstRequest)
            --m_inHandshake;
        ++m_figures.connected;
        ++m_figures.open;
        // The greeting is queued first and goes out in the write step below, during this same
        // call.
        if (!m_options.greeting.isEmpty())
            s.unsent += plcsim::GreetingBytes(m_options.greeting, s.number);
        epoll_event e{};
        // EPOLLOUT is dropped after the handshake; level-triggered epoll would otherwise report a
        // writable socket on every wait.
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.ptr = &s;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, s.fd, &e);
    }
    if (events & EPOLLIN) {
        char buf[4096];
        // Reads until the socket has nothing more; EAGAIN or EINTR ends the loop, and epoll
        // reports any remaining data on a later wait.
        for (;;) {
            const ssize_t n = ::read(s.fd, buf, sizeof buf);
            if (n > 0) {
                if (!s.asked && m_options.untilFirstRequest)
                    --m_inHandshake;
                s.asked = true;
                m_figures.bytesIn += std::uint64_t(n);
                const int readsBefore = s.logic.inputReads();
                for (const plcsim::Chunk& c : s.logic.receive(QByteArrayView(buf, n))) {
                    // A silent station still feeds the logic, so its state goes on, but its
                    // answers are dropped and not counted.
                    if (m_silent)
                        continue;
                    s.unsent += c.bytes;
                    ++m_figures.requests;
                }
                // A change in inputReads means this read held at least one reading of the inputs.
                // Several readings in one read are timed as one.
                if (m_options.lateAfterMs > 0 && s.logic.inputReads() != readsBefore)
                    timeReading(s);
                if (m_options.changingInputs && s.logic.inputReads() != readsBefore)
                    for (int i = 0; i < plcsim::SimulatedStation::kElements; ++i)
                        s.logic.toggleInput(i);
                continue;
            }
            // n == 0 is the server closing; any other error except EAGAIN and EINTR closes too.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(s);
                return;
            }
            break;
        }
    }
    if (!s.unsent.isEmpty()) {
        // A partial write keeps the rest in unsent.
        const ssize_t n = ::write(s.fd, s.unsent.constData(), std::size_t(s.unsent.size()));
        if (n > 0) {
            m_figures.bytesOut += std::uint64_t(n);
            s.unsent.remove(0, n);
        } else if (n < 0 && errno != EAGAIN) {
            close(s);
            return;
        }
        // A server that does not read gets the rest when it has room.
        epoll_event e{};
        // EPOLLOUT is asked for only while bytes remain, so an idle station causes no wakeups.
        e.events = EPOLLIN | EPOLLRDHUP | (s.unsent.isEmpty() ? 0u : std::uint32_t(EPOLLOUT));
        e.data.ptr = &s;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, s.fd, &e);
    }
    // Checked after reading and writing, so data that arrived with the hang-up is still answered
    // before the close.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        close(s);
}

void Stations::timeReading(Station& s) {
    const auto now = std::chrono::steady_clock::now();
    // lastReading is the epoch after each connect, so the first reading on a connection only
    // stamps the time, and no gap spans a reconnection. For readings at 0, 10 and 360 ms with
    // lateAfterMs 200, there are two gaps: 10 and 350, one of them late.
    if (s.lastReading != std::chrono::steady_clock::time_point{}) {
        const std::int64_t gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastReading).count();
        ++m_figures.gaps;
        m_figures.longestGapMs = std::max(m_figures.longestGapMs, gap);
        if (!s.timed) {
            s.timed = true;
            ++m_figures.timedStations;
        }
        // Strictly greater: a gap of exactly lateAfterMs is on time.
        if (gap > m_options.lateAfterMs) {
            ++m_figures.lateGaps;
            if (!s.late) {
                s.late = true;
                ++m_figures.lateStations;
            }
        }
    }
    s.lastReading = now;
}

void Stations::Run(const std::atomic<bool>& stop,
                   const std::function<void(const Figures&)>& onTick) {
    std::vector<epoll_event> events(1024);
    auto lastTick = std::chrono::steady_clock::now();
    while (!stop.load()) {
        // A request from another thread is applied here, between waits, so only this thread
        // touches the figures. lastReading is kept, so a gap that ends after the restart still
        // counts.
        if (m_restartTiming.exchange(false)) {
            for (auto& s : m_stations)
                s->timed = s->late = false;
            m_figures.gaps = m_figures.lateGaps = 0;
            m_figures.timedStations = m_figures.lateStations = 0;
            m_figures.longestGapMs = 0;
        }
        startConnects();
        reconnectDue();
        // The 100 ms timeout means stop, restarts and due reconnections are seen even when no
        // socket has events.
        const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), 100);
        for (int i = 0; i < n; ++i)
            onEvent(*static_cast<Station*>(events[std::size_t(i)].data.ptr),
                    events[std::size_t(i)].events);
        // With reconnection off, the run ends once every station has started and been closed.
        if (m_options.reconnectAfterMs <= 0 && m_started == m_options.stations &&
            m_figures.closed == m_options.stations)
            break;
        const auto now = std::chrono::steady_clock::now();
        // onTick runs on this thread, about once a second, with the live figures.
        if (onTick && now - lastTick >= std::chrono::seconds(1)) {
            lastTick = now;
            onTick(m_figures);
        }
    }
}

} // namespace plcload
