#pragma once

#include "simulated_station.h"

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace plcload {

struct Options {
    // Numeric IPv4 or IPv6 address of the server (ServerAddress reads it).
    const char* host = "127.0.0.1";
    int port = 5700;
    int stations = 100;
    // Connections allowed to be in their handshake at once: a server with a
    // short listen backlog drops the SYNs beyond it, and the retry costs a
    // second.
    int connecting = 8;
    // A connection stays counted as connecting until the server's first
    // request arrives: for servers that ask at once and listen with a short
    // backlog, where a handshake the client sees done may still wait (or be
    // dropped) in the server's accept queue.
    bool untilFirstRequest = false;
    // Each station's inputs; station numbers are 1 for all.
    std::array<bool, plcsim::SimulatedStation::kElements> inputs{true, false, true, false};
    // Every input flips after each reading, so every reading differs from
    // the one before.
    bool changingInputs = false;
    // Each station connects from a loopback address of its own (127.1.x.y),
    // so that a server tells the stations apart by address as it would on
    // the mobile network; otherwise all come from the host address.
    bool spreadAddresses = false;
    // With spreadAddresses: the first station's address is this many
    // addresses further on, so that several load processes play stations of
    // their own (keys do not collide).
    int firstAddress = 0;
    // A station the server closes (or that cannot connect) connects again
    // after this many milliseconds, as a real one does; 0: it stays closed.
    int reconnectAfterMs = 0;
    // Each station times the gap between one reading of its inputs and the
    // next; a gap longer than this many milliseconds counts as late. 0: no
    // timing.
    int lateAfterMs = 0;
    // Each station sends this first on connecting ("{n}" is its count from
    // 1, see plcsim::GreetingBytes); empty: none.
    QString greeting;
};

// The server's socket address for host and port; false when host is not a
// numeric IPv4 or IPv6 address.
bool ServerAddress(const char* host, int port, sockaddr_storage& address, socklen_t& length);

struct Figures {
    int connected = 0;
    int closed = 0;
    std::uint64_t requests = 0;
    // Stations connected now (connected counts every connection made).
    int open = 0;
    // With lateAfterMs, since the start or the last restartTiming(): gaps
    // between two readings of one station, those that were late, the
    // stations with at least one gap, those with a late one, the longest.
    std::uint64_t gaps = 0;
    std::uint64_t lateGaps = 0;
    int timedStations = 0;
    int lateStations = 0;
    std::int64_t longestGapMs = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
};

// Many honest stations played from one thread with epoll: each connects,
// answers every request it gets at once, and stays connected until the
// server closes it or the run stops (or connects again after
// reconnectAfterMs).
class Stations {
public:
    // Every station stops answering (true) or answers again; from any thread.
    void setSilent(bool silent) { m_silent = silent; }
    // Starts the gap figures afresh (a gap that ends after this counts);
    // from any thread.
    void restartTiming() { m_restartTiming = true; }

    explicit Stations(const Options& options);
    ~Stations();
    Stations(const Stations&) = delete;
    Stations& operator=(const Stations&) = delete;

    // Runs until stop is set or every station has been closed by the
    // server; onTick (if any) is called about once a second.
    void Run(const std::atomic<bool>& stop, const std::function<void(const Figures&)>& onTick = {});
    const Figures& Counts() const { return m_figures; }

private:
    struct Station;
    void startConnects();
    bool connectStation(Station& s);
    void reconnectDue();
    void onEvent(Station& s, std::uint32_t events);
    void close(Station& s);

    void timeReading(Station& s);

    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_restartTiming{false};
    Options m_options;
    int m_epoll = -1;
    int m_started = 0;
    int m_inHandshake = 0;
    std::vector<std::unique_ptr<Station>> m_stations;
    // Closed stations waiting to connect again, in the order they closed.
    std::deque<Station*> m_waiting;
    Figures m_figures;
};

} // namespace plcload
