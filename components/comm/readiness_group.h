#pragma once

// Readiness of many connections through one descriptor of the event loop.
//
// The event loop of a thread asks the system, at every wake-up, about each
// descriptor a notifier watches; with every station's connection watched
// that way, a wake-up costs in proportion to the fleet, and a window's
// thread spends its time in the kernel's poll. A group puts its connections
// into one epoll set and watches only that set's descriptor: a wake-up asks
// about one descriptor, and the set says which connections are ready. It
// works under any event dispatcher, so a window keeps its platform's.
//
// At most EventsPerTurn ready connections are served per wake-up; the set
// stays readable while more are ready, so the rest come on the next turn and
// what else the thread has to do (a window's painting, timers) comes between.

#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace sockets {

class ReadinessGroup : public std::enable_shared_from_this<ReadinessGroup> {
public:
    static constexpr int EventsPerTurn = 256;

    // What a member is told: its descriptor can be read (or the peer closed,
    // or an error waits: hangUp), or written.
    struct Readiness {
        bool readable = false;
        bool writable = false;
        bool hangUp = false;
    };
    using Handler = std::function<void(Readiness)>;

    // On the calling thread's event loop; null when the system refuses an
    // epoll set (then connections are watched one by one, as before).
    static std::shared_ptr<ReadinessGroup> Create();
    ~ReadinessGroup();
    ReadinessGroup(const ReadinessGroup&) = delete;
    ReadinessGroup& operator=(const ReadinessGroup&) = delete;

    // Watches fd for reading until Remove; handler is called from the event
    // loop, never from within these calls. A token names the membership.
    // Zero when the system refuses the descriptor.
    std::uint64_t Add(int fd, Handler handler);
    // Also watches fd for writing (until the next writable report, which
    // turns it off again).
    void WantWrite(std::uint64_t token, bool on);
    // Before the descriptor is closed.
    void Remove(std::uint64_t token);

    int Size() const { return m_size; }

private:
    explicit ReadinessGroup(int epollFd);
    void serve();

    struct Member {
        // 0 while the place is free.
        std::uint64_t token = 0;
        bool wantRead = false;
        bool wantWrite = false;
        Handler handler;
    };
    // The member a token names; null once it was removed (its descriptor
    // may have been taken by a newer member since).
    Member* member(std::uint64_t token);
    void setInterest(std::uint64_t token, Member& member, bool read, bool write);
    int m_epoll;
    QSocketNotifier* m_notifier;
    // Indexed by descriptor: the system hands out the lowest free ones, so
    // this stays as long as the largest descriptor in use. A token is the
    // descriptor in its low 32 bits and a serial number above them.
    std::vector<Member> m_members;
    int m_size = 0;
    std::uint32_t m_lastSerial = 0;
};

} // namespace sockets
