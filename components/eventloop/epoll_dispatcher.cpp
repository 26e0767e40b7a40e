#include "eventloop/epoll_dispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace eventloop {

namespace {

std::atomic<bool> g_disabled{false};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t NsPerMs = 1'000'000;
constexpr std::int64_t NsPerS = 1'000'000'000;

// epoll's own readiness mapped onto Qt's three notifier kinds; an error or
// hang-up wakes reader and writer alike, as poll() would, so that the
// socket finds out on its next read or write.
constexpr std::uint32_t ReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t WriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t ExceptionEvents = EPOLLPRI;

} // namespace

struct EpollEventDispatcher::State {
    struct Notifiers {
        std::array<QSocketNotifier*, 3> byType{}; // Read, Write, Exception
        // Registered in epoll; false for descriptors epoll refuses (a
        // regular file), which poll() would report as always ready.
        bool inEpoll = false;
        std::uint32_t interest() const {
            std::uint32_t e = 0;
            if (byType[QSocketNotifier::Read])
                e |= EPOLLIN | EPOLLRDHUP;
            if (byType[QSocketNotifier::Write])
                e |= EPOLLOUT;
            if (byType[QSocketNotifier::Exception])
                e |= EPOLLPRI;
            return e;
        }
        bool empty() const {
            return std::all_of(byType.begin(), byType.end(), [](auto* n) { return !n; });
        }
    };
    struct Timer {
        QObject* object = nullptr;
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        std::int64_t dueNs = 0;
        // The latest a wake-up may come for it (coarse timers allow slack).
        std::int64_t latestNs = 0;
        bool inEvent = false;
    };

    int epoll = -1;
    // An epoll set holding only the wake-up descriptor, waited on when
    // socket notifiers are excluded so that ready sockets do not spin it.
    int epollWakeOnly = -1;
    int wake = -1;
    std::atomic<bool> wakePending{false};
    std::atomic<bool> interrupted{false};

    std::unordered_map<int, Notifiers> fds;
    std::set<int> alwaysReady;

    std::unordered_map<int, Timer> timers;
    // (due, id): the next timer to fire is the first.
    std::set<std::pair<std::int64_t, int>> queue;
    // (latest, id): the earliest moment a wake-up must come.
    std::set<std::pair<std::int64_t, int>> deadlines;
    std::unordered_map<QObject*, std::vector<int>> timersOf;

    void arm(int id, Timer& t, std::int64_t due) {
        queue.erase({t.dueNs, id});
        deadlines.erase({t.latestNs, id});
        t.dueNs = due;
        t.latestNs = due + slackNs(t);
        queue.emplace(t.dueNs, id);
        deadlines.emplace(t.latestNs, id);
    }

    static std::int64_t slackNs(const Timer& t) {
        switch (t.type) {
        case Qt::PreciseTimer:
            return 0;
        case Qt::CoarseTimer:
            // Qt promises coarse timers within 5 % of their interval; short
            // ones are left exact, their slack would save nothing.
            return t.intervalMs >= 20 ? t.intervalMs * NsPerMs / 20 : 0;
        case Qt::VeryCoarseTimer:
            break;
        }
        return 0;
    }

    static std::int64_t firstDue(const Timer& t, std::int64_t now) {
        std::int64_t due = now + t.intervalMs * NsPerMs;
        if (t.type == Qt::VeryCoarseTimer && t.intervalMs > 0) {
            // Whole seconds: every very coarse timer of the thread fires on
            // the same second boundaries.
            due = (due + NsPerS / 2) / NsPerS * NsPerS;
            if (due <= now)
                due += NsPerS;
        }
        return due;
    }

    void forget(int id, Timer& t) {
        queue.erase({t.dueNs, id});
        deadlines.erase({t.latestNs, id});
        auto of = timersOf.find(t.object);
        if (of != timersOf.end()) {
            std::erase(of->second, id);
            if (of->second.empty())
                timersOf.erase(of);
        }
    }

    // Milliseconds epoll_wait may sleep, rounded up so that it never wakes
    // before the first deadline; -1 without one.
    int waitMs(std::int64_t now) const {
        if (deadlines.empty())
            return -1;
        const std::int64_t left = deadlines.begin()->first - now;
        if (left <= 0)
            return 0;
        return int(std::min<std::int64_t>((left + NsPerMs - 1) / NsPerMs, 24 * 3600 * 1000));
    }

    void update(int fd, Notifiers& n) {
        if (n.empty()) {
            if (n.inEpoll)
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            alwaysReady.erase(fd);
            fds.erase(fd);
            return;
        }
        epoll_event ev{};
        ev.events = n.interest();
        ev.data.fd = fd;
        if (n.inEpoll) {
            if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev) == 0)
                return;
            // The descriptor was closed and its number given again
            // without the notifier being told: register it afresh.
            n.inEpoll = false;
        }
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0 ||
            (errno == EEXIST && ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev) == 0)) {
            n.inEpoll = true;
            alwaysReady.erase(fd);
        } else if (errno == EPERM) {
            alwaysReady.insert(fd);
        } else {
            qWarning("EpollEventDispatcher: descriptor %d cannot be watched (errno %d)", fd, errno);
        }
    }

    void drainWake() {
        std::uint64_t count = 0;
        while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
        }
        wakePending.store(false, std::memory_order_release);
    }
};

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), d(std::make_unique<State>()) {
    d->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    d->epollWakeOnly = ::epoll_create1(EPOLL_CLOEXEC);
    d->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->epoll < 0 || d->epollWakeOnly < 0 || d->wake < 0)
        qFatal("EpollEventDispatcher: no epoll or eventfd descriptor (errno %d)", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = d->wake;
    ::epoll_ctl(d->epoll, EPOLL_CTL_ADD, d->wake, &ev);
    ::epoll_ctl(d->epollWakeOnly, EPOLL_CTL_ADD, d->wake, &ev);
}

EpollEventDispatcher::~EpollEventDispatcher() {
    ::close(d->wake);
    ::close(d->epollWakeOnly);
    ::close(d->epoll);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    d->interrupted.store(false, std::memory_order_relaxed);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool sockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool timersToo = !(flags & QEventLoop::X11ExcludeTimers);
    bool canWait = (flags & QEventLoop::WaitForMoreEvents) &&
                   !d->interrupted.load(std::memory_order_relaxed) &&
                   !d->wakePending.load(std::memory_order_acquire) &&
                   !(sockets && !d->alwaysReady.empty());
    std::int64_t now = nowNs();
    int timeout = canWait ? (timersToo ? d->waitMs(now) : -1) : 0;
    if (timeout != 0)
        emit aboutToBlock();

    constexpr int MaxEvents = 256;
    std::array<epoll_event, MaxEvents> ready{};
    int n = ::epoll_wait(sockets ? d->epoll : d->epollWakeOnly, ready.data(), MaxEvents, timeout);
    if (n < 0)
        n = 0; // EINTR: a signal; what is due is handled below all the same
    if (timeout != 0)
        emit awake();

    bool handled = false;
    bool woken = false;
    // Ready descriptors first, each looked up again before its event: an
    // earlier handler may have disabled or deleted the next notifier.
    for (int i = 0; i < n; ++i) {
        const int fd = ready[std::size_t(i)].data.fd;
        const std::uint32_t events = ready[std::size_t(i)].events;
        if (fd == d->wake) {
            d->drainWake();
            woken = true;
            continue;
        }
        if (!sockets)
            continue;
        static constexpr std::array<std::pair<QSocketNotifier::Type, std::uint32_t>, 3> kinds{
            {{QSocketNotifier::Read, ReadEvents},
             {QSocketNotifier::Write, WriteEvents},
             {QSocketNotifier::Exception, ExceptionEvents}}};
        for (const auto& [type, mask] : kinds) {
            if (!(events & mask))
                continue;
            const auto it = d->fds.find(fd);
            if (it == d->fds.end())
                break;
            QSocketNotifier* notifier = it->second.byType[type];
            if (!notifier)
                continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            handled = true;
        }
    }
    if (sockets && !d->alwaysReady.empty()) {
        const std::vector<int> fds(d->alwaysReady.begin(), d->alwaysReady.end());
        for (int fd : fds) {
            for (int type = 0; type < 3; ++type) {
                const auto it = d->fds.find(fd);
                if (it == d->fds.end() || !d->alwaysReady.contains(fd))
                    break;
                if (QSocketNotifier* notifier = it->second.byType[std::size_t(type)]) {
                    QEvent event(QEvent::SockAct);
                    QCoreApplication::sendEvent(notifier, &event);
                    handled = true;
                }
            }
        }
    }

    if (timersToo) {
        // Every timer due now fires once, in the order of its due time;
        // one that a handler re-arms or adds for now waits for the next
        // pass, so a zero timer cannot starve the rest of the loop.
        now = nowNs();
        std::vector<int> due;
        for (auto it = d->queue.begin(); it != d->queue.end() && it->first <= now; ++it)
            due.push_back(it->second);
        for (int id : due) {
            auto it = d->timers.find(id);
            if (it == d->timers.end() || it->second.dueNs > now)
                continue;
            State::Timer& t = it->second;
            if (t.inEvent) {
                // Its handler runs a loop of its own: the timer fires again
                // once that handler returns, and meanwhile must not keep
                // this loop from sleeping.
                d->arm(id, t, State::firstDue(t, now));
                continue;
            }
            // The next due time counts from this one, so that a repeating
            // timer keeps its rhythm; after a long stall it starts afresh
            // instead of firing the missed ones in a burst.
            std::int64_t next = t.dueNs + t.intervalMs * NsPerMs;
            if (next <= now)
                next = State::firstDue(t, now);
            d->arm(id, t, next);
            t.inEvent = true;
            QObject* object = t.object;
            QTimerEvent event(id);
            QCoreApplication::sendEvent(object, &event);
            handled = true;
            it = d->timers.find(id);
            if (it != d->timers.end())
                it->second.inEvent = false;
        }
    }

    if (woken) {
        QCoreApplication::sendPostedEvents();
        handled = true;
    }
    return handled;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    if (fd < 0)
        return;
    State::Notifiers& n = d->fds[fd];
    auto& slot = n.byType[std::size_t(notifier->type())];
    if (slot && slot != notifier)
        qWarning("EpollEventDispatcher: a second notifier of one kind for descriptor %d", fd);
    slot = notifier;
    d->update(fd, n);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    const auto it = d->fds.find(fd);
    if (it == d->fds.end())
        return;
    auto& slot = it->second.byType[std::size_t(notifier->type())];
    if (slot != notifier)
        return;
    slot = nullptr;
    d->update(fd, it->second);
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject* object) {
    if (timerId < 1 || interval < 0 || !object)
        return;
    if (const auto old = d->timers.find(timerId); old != d->timers.end()) {
        d->forget(timerId, old->second);
        d->timers.erase(old);
    }
    State::Timer t;
    t.object = object;
    t.intervalMs = interval;
    t.type = timerType;
    t.dueNs = t.latestNs = -1;
    const auto it = d->timers.emplace(timerId, t).first;
    d->timersOf[object].push_back(timerId);
    d->arm(timerId, it->second, State::firstDue(it->second, nowNs()));
}

bool EpollEventDispatcher::unregisterTimer(int timerId) {
    const auto it = d->timers.find(timerId);
    if (it == d->timers.end())
        return false;
    d->forget(timerId, it->second);
    d->timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object) {
    const auto of = d->timersOf.find(object);
    if (of == d->timersOf.end())
        return false;
    const std::vector<int> ids = std::move(of->second);
    d->timersOf.erase(of);
    for (int id : ids) {
        const auto it = d->timers.find(id);
        if (it == d->timers.end())
            continue;
        d->queue.erase({it->second.dueNs, id});
        d->deadlines.erase({it->second.latestNs, id});
        d->timers.erase(it);
    }
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    const auto of = d->timersOf.find(object);
    if (of == d->timersOf.end())
        return list;
    for (int id : of->second) {
        const State::Timer& t = d->timers.at(id);
        list.append(TimerInfo(id, int(t.intervalMs), t.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId) {
    const auto it = d->timers.find(timerId);
    if (it == d->timers.end())
        return -1;
    const std::int64_t left = it->second.dueNs - nowNs();
    return left <= 0 ? 0 : int((left + NsPerMs - 1) / NsPerMs);
}

void EpollEventDispatcher::wakeUp() {
    // One write per sleep is enough; the others would only cost a system call.
    if (d->wakePending.exchange(true, std::memory_order_acq_rel))
        return;
    const std::uint64_t one = 1;
    while (::write(d->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollEventDispatcher::interrupt() {
    d->interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}

bool EpollWanted() {
    if (g_disabled.load())
        return false;
    const QByteArray env = qgetenv("QT_NO_EPOLL_DISPATCHER");
    return env.isEmpty() || env == "0";
}

void DisableEpoll() {
    g_disabled.store(true);
}

QAbstractEventDispatcher* CreateEventDispatcher() {
    return EpollWanted() ? new EpollEventDispatcher : nullptr;
}

} // namespace eventloop
