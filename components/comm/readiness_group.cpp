#include "comm/readiness_group.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace sockets {

namespace {

std::uint32_t interest(bool read, bool write) {
    return EPOLLRDHUP | (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
}

} // namespace

std::shared_ptr<ReadinessGroup> ReadinessGroup::Create() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::shared_ptr<ReadinessGroup>(new ReadinessGroup(fd));
}

ReadinessGroup::ReadinessGroup(int epollFd)
    : m_epoll(epollFd), m_notifier(new QSocketNotifier(epollFd, QSocketNotifier::Read)) {
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { serve(); });
}

ReadinessGroup::~ReadinessGroup() {
    m_notifier->setEnabled(false);
    delete m_notifier;
    ::close(m_epoll);
}

std::uint64_t ReadinessGroup::Add(int fd, Handler handler) {
    if (fd < 0)
        return 0;
    if (++m_lastSerial == 0)
        ++m_lastSerial;
    const std::uint64_t token = (std::uint64_t(m_lastSerial) << 32) | std::uint32_t(fd);
    epoll_event event{};
    event.events = interest(true, false);
    event.data.u64 = token;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return 0;
    if (std::size_t(fd) >= m_members.size())
        m_members.resize(std::size_t(fd) + 1);
    Member& place = m_members[std::size_t(fd)];
    // A place still taken belongs to a descriptor closed without a Remove,
    // whose number the system has handed out again: it is replaced, not
    // counted twice.
    if (place.token == 0)
        ++m_size;
    place = Member{token, true, false, std::move(handler)};
    return token;
}

ReadinessGroup::Member* ReadinessGroup::member(std::uint64_t token) {
    const std::size_t fd = std::uint32_t(token);
    if (token == 0 || fd >= m_members.size() || m_members[fd].token != token)
        return nullptr;
    return &m_members[fd];
}

void ReadinessGroup::setInterest(std::uint64_t token, Member& member, bool read, bool write) {
    if (member.wantRead == read && member.wantWrite == write)
        return;
    epoll_event event{};
    event.events = interest(read, write);
    event.data.u64 = token;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, int(std::uint32_t(token)), &event) == 0) {
        member.wantRead = read;
        member.wantWrite = write;
    }
}

void ReadinessGroup::WantWrite(std::uint64_t token, bool on) {
    if (Member* m = member(token))
        setInterest(token, *m, m->wantRead, on);
}


void ReadinessGroup::Remove(std::uint64_t token) {
    Member* m = member(token);
    if (!m)
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, int(std::uint32_t(token)), nullptr);
    *m = Member{};
    --m_size;
}

void ReadinessGroup::serve() {
    // A member's handler may close any connection, this group's owner
    // included: the group stays while the batch is served, and every report
    // is checked against the members as they are by then.
    const std::shared_ptr<ReadinessGroup> self = shared_from_this();
    std::array<epoll_event, EventsPerTurn> ready;
    int count;
    do {
        count = ::epoll_wait(m_epoll, ready.data(), EventsPerTurn, 0);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t token = ready[std::size_t(i)].data.u64;
        const std::uint32_t events = ready[std::size_t(i)].events;
        Member* m = member(token);
        if (!m)
            continue;
        Readiness r;
        r.readable = (events & EPOLLIN) != 0;
        r.hangUp = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        r.writable = (events & EPOLLOUT) != 0;
        if (r.writable)
            setInterest(token, *m, m->wantRead, false);
        // A copy: the handler may remove its own member, or add members
        // and so move the list.
        const Handler handler = m->handler;
        handler(r);
    }
}

} // namespace sockets
