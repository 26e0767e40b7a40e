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
    const std::uint64_t token = ++m_lastToken;
    epoll_event event{};
    event.events = interest(true, false);
    event.data.u64 = token;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return 0;
    m_members.emplace(token, Member{fd, true, false, std::move(handler)});
    return token;
}

void ReadinessGroup::setInterest(std::uint64_t token, Member& member, bool read, bool write) {
    if (member.wantRead == read && member.wantWrite == write)
        return;
    epoll_event event{};
    event.events = interest(read, write);
    event.data.u64 = token;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, member.fd, &event) == 0) {
        member.wantRead = read;
        member.wantWrite = write;
    }
}

void ReadinessGroup::WantWrite(std::uint64_t token, bool on) {
    const auto it = m_members.find(token);
    if (it != m_members.end())
        setInterest(token, it->second, it->second.wantRead, on);
}


void ReadinessGroup::Remove(std::uint64_t token) {
    const auto it = m_members.find(token);
    if (it == m_members.end())
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    m_members.erase(it);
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
        auto it = m_members.find(token);
        if (it == m_members.end())
            continue;
        Readiness r;
        r.readable = (events & EPOLLIN) != 0;
        r.hangUp = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        r.writable = (events & EPOLLOUT) != 0;
        if (r.writable)
            setInterest(token, it->second, it->second.wantRead, false);
        const Handler handler = it->second.handler;
        handler(r);
    }
}

} // namespace sockets
