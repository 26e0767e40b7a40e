/*
 * Tests for the epoll dispatcher. Each test body runs through onEpollThread on a worker thread
 * whose dispatcher is EpollEventDispatcher, and drives that thread's loop with QTest::qWaitFor or
 * processEvents. The tests cover timer order and repetition, timer bookkeeping per object, socket
 * notifiers on local socket pairs, posted events and cross-thread wake-ups. settle() is the common
 * barrier: it spins the loop until a zero-interval QTimer has fired three times.
 */
#include "eventloop/epoll_dispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using eventloop::EpollEventDispatcher;

// Every test runs on a thread that has the epoll dispatcher, whatever the
// main thread was given: the suite's second run gives it Qt's.
void onEpollThread(const std::function<void()>& body) {
    QThread thread;
    // Qt accepts a dispatcher for a thread only before it starts, and the thread takes ownership
    // of it.
    thread.setEventDispatcher(new EpollEventDispatcher);
    auto* home = new QObject;
    // home lives on the worker thread, so the queued lambda below, and therefore body, runs there.
    home->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, home, &QObject::deleteLater);
    thread.start();
    // BlockingQueuedConnection makes this thread wait until body returns, so everything the
    // lambdas capture by reference stays alive.
    QMetaObject::invokeMethod(
        home,
        [&] {
            // An ASSERT here returns only from the lambda, skipping body; the thread is still shut
            // down below.
            ASSERT_NE(qobject_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance()),
                      nullptr);
            body();
        },
        Qt::BlockingQueuedConnection);
    thread.quit();
    // The 10 s bound turns a loop that never returns into a failure instead of a hang.
    ASSERT_TRUE(thread.wait(10000));
}

// Records the timer events it gets, in order.
class TimerLog : public QObject {
public:
    // One entry per firing, so a repeating timer's ID appears once for each time it fires.
    std::vector<int> fired;

protected:
    void timerEvent(QTimerEvent* e) override { fired.push_back(e->timerId()); }
};

int countOf(const std::vector<int>& v, int id) {
    return int(std::count(v.begin(), v.end(), id));
}

// Two connected local sockets; the test writes to one end and watches the other.
struct SocketPair {
    int fd[2]{-1, -1};
    // SOCK_NONBLOCK lets drain() stop when read fails on an empty socket instead of blocking.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    // One byte into fd[1] makes fd[0] readable until it is drained.
    void send() const { ASSERT_EQ(::write(fd[1], "x", 1), 1); }
    void drain() const {
        char buf[64];
        while (::read(fd[0], buf, sizeof buf) > 0) {
        }
    }
};

// Runs the loop until a zero timer started now has fired twice: by then
// every event that was ready when this began has been handled.
void settle() {
    // The dispatcher fires each due timer once per pass and re-arms a zero timer for the next
    // pass, so three firings span at least three passes of the loop.
    int passes = 0;
    QTimer t;
    t.setInterval(0);
    QObject::connect(&t, &QTimer::timeout, [&] { ++passes; });
    t.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return passes >= 3; }, 10000));
}

TEST(EpollDispatcher, TimersFireInTheOrderOfTheirDueTimesAndRepeat) {
    onEpollThread([] {
        TimerLog log;
        struct Case {
            int intervalMs;
            Qt::TimerType type;
        };
        // Started longest first, so that the order they fire in is not the
        // order they were started in.
        const std::vector<Case> cases{{90, Qt::PreciseTimer},
                                      {60, Qt::CoarseTimer},
                                      {30, Qt::PreciseTimer},
                                      {10, Qt::PreciseTimer}};
        std::vector<int> ids;
        // IDs keep the order of cases: ids[0] is the 90 ms timer and ids[3] is the 10 ms one.
        for (const Case& c : cases)
            ids.push_back(log.startTimer(c.intervalMs, c.type));
        // Once the slowest timer has fired twice (at least 180 ms), every faster one has had time
        // to fire twice as well.
        ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(log.fired, ids[0]) >= 2; }, 20000));
        // The first firing of each comes in the order of the intervals.
        std::vector<int> firstSeen;
        for (int id : log.fired)
            if (std::find(firstSeen.begin(), firstSeen.end(), id) == firstSeen.end())
                firstSeen.push_back(id);
        // The coarse 60 ms timer gets 60 * 1'000'000 / 20 = 3 ms of slack, so it fires by 63 ms:
        // after 30 ms and before 90 ms.
        EXPECT_EQ(firstSeen, (std::vector<int>{ids[3], ids[2], ids[1], ids[0]}));
        for (int id : ids)
            EXPECT_GE(countOf(log.fired, id), 2) << "timer " << id << " repeats";

        // The single shot fires once, and a killed timer no more.
        int shots = 0;
        QTimer::singleShot(5, Qt::PreciseTimer, [&] { ++shots; });
        log.killTimer(ids[3]);
        // Waiting for two more firings of the 90 ms timer gives the 5 ms single shot, and any
        // stray firing of the killed timer, time to show.
        const int before = countOf(log.fired, ids[3]);
        const int slowBefore = countOf(log.fired, ids[0]);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return countOf(log.fired, ids[0]) >= slowBefore + 2; }, 20000));
        EXPECT_EQ(shots, 1);
        EXPECT_EQ(countOf(log.fired, ids[3]), before);
    });
}

TEST(EpollDispatcher, ReportsAndDropsTheTimersOfAnObject) {
    onEpollThread([] {
        auto* dispatcher = QAbstractEventDispatcher::instance();
        TimerLog log;
        TimerLog other;
        // Both intervals are seconds long, so neither fires while the checks run.
        const int a = log.startTimer(4000, Qt::PreciseTimer);
        const int b = log.startTimer(2500, Qt::VeryCoarseTimer);
        const int c = other.startTimer(20, Qt::CoarseTimer);

        auto timers = dispatcher->registeredTimers(&log);
        ASSERT_EQ(timers.size(), 2);
        // The want rows put the smaller ID first, so the reported list is sorted the same way
        // before comparing.
        std::sort(timers.begin(), timers.end(),
                  [](const auto& x, const auto& y) { return x.timerId < y.timerId; });
        const std::vector<std::tuple<int, int, Qt::TimerType>> want{
            {std::min(a, b), a < b ? 4000 : 2500, a < b ? Qt::PreciseTimer : Qt::VeryCoarseTimer},
            {std::max(a, b), a < b ? 2500 : 4000, a < b ? Qt::VeryCoarseTimer : Qt::PreciseTimer}};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(timers[i].timerId, std::get<0>(want[std::size_t(i)]));
            EXPECT_EQ(timers[i].interval, std::get<1>(want[std::size_t(i)]));
            EXPECT_EQ(timers[i].timerType, std::get<2>(want[std::size_t(i)]));
        }
        // remainingTime rounds up to whole milliseconds from the due time set at registration.
        const int left = dispatcher->remainingTime(a);
        EXPECT_GT(left, 0);
        EXPECT_LE(left, 4000);
        // The sum exceeds every registered ID, so it names no timer.
        EXPECT_EQ(dispatcher->remainingTime(a + b + c + 100), -1);

        EXPECT_TRUE(dispatcher->unregisterTimers(&log));
        EXPECT_TRUE(dispatcher->registeredTimers(&log).isEmpty());
        // The first call removed the object's timer list, so a second call finds nothing.
        EXPECT_FALSE(dispatcher->unregisterTimers(&log));
        EXPECT_EQ(dispatcher->remainingTime(a), -1);
        // The other object's timer runs on.
        EXPECT_EQ(dispatcher->registeredTimers(&other).size(), 1);
        // A 20 ms coarse timer gets 1 ms of slack and keeps repeating after the other object's
        // timers are dropped.
        ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(other.fired, c) >= 2; }, 20000));
        EXPECT_TRUE(log.fired.empty());
        // Killed while other still exists, so the dispatcher never keeps a timer for a destroyed
        // object.
        other.killTimer(c);
    });
}

TEST(EpollDispatcher, SocketNotifiersFireOnReadinessUntilDisabledOrDeleted) {
    onEpollThread([] {
        SocketPair pair;
        int reads = 0;
        // Held in a unique_ptr so that the last step can delete it in the middle of the test.
        auto notifier = std::make_unique<QSocketNotifier>(pair.fd[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
            ++reads;
            // Draining inside the handler is needed: epoll is level-triggered here, so unread data
            // would fire the notifier on every pass.
            pair.drain();
        });
        settle();
        EXPECT_EQ(reads, 0) << "no data, no event";
        pair.send();
        ASSERT_TRUE(QTest::qWaitFor([&] { return reads == 1; }, 10000));

        // A writer on the same descriptor fires while the reader waits.
        int writes = 0;
        // It shares the descriptor with the reader; the dispatcher keeps one slot per kind and
        // changes the epoll interest to read plus write.
        QSocketNotifier writer(pair.fd[0], QSocketNotifier::Write);
        QObject::connect(&writer, &QSocketNotifier::activated, [&] {
            ++writes;
            // An empty connected socket is writable at once, so without this the writer would fire
            // on every pass.
            writer.setEnabled(false);
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return writes == 1; }, 10000));
        settle();
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(writes, 1) << "disabled in its own handler";

        struct Step {
            const char* what;
            std::function<void()> act;
            int readsAfter;
        };
        // Each step sends a byte first. While disabled, the byte waits unread; re-enabling fires
        // once and drains both bytes; after deletion, nothing fires.
        const std::vector<Step> steps{
            {"disabled", [&] { notifier->setEnabled(false); }, 1},
            {"enabled again (the byte still waits)", [&] { notifier->setEnabled(true); }, 2},
            {"deleted", [&] { notifier.reset(); }, 2},
        };
        for (const Step& step : steps) {
            pair.send();
            step.act();
            settle();
            EXPECT_EQ(reads, step.readsAfter) << step.what;
        }
        // Removes the byte sent in the deleted step before the pair closes.
        pair.drain();
    });
}

// Both sockets are ready in the same pass; whichever notifier fires first
// deletes the other, which then must not fire (a station closed from
// another station's handler).
TEST(EpollDispatcher, ANotifierDeletedByAnotherInTheSamePassDoesNotFire) {
    onEpollThread([] {
        SocketPair a;
        SocketPair b;
        std::array<std::unique_ptr<QSocketNotifier>, 2> notifiers{
            std::make_unique<QSocketNotifier>(a.fd[0], QSocketNotifier::Read),
            std::make_unique<QSocketNotifier>(b.fd[0], QSocketNotifier::Read)};
        int fired = 0;
        for (std::size_t i = 0; i < 2; ++i)
            QObject::connect(notifiers[i].get(), &QSocketNotifier::activated, [&, i] {
                ++fired;
                // The dispatcher looks the descriptor up again before each event, so the notifier
                // reset here is never called, even when both sockets were ready in the same
                // epoll_wait.
                notifiers[1 - i].reset();
                (i == 0 ? a : b).drain();
            });
        a.send();
        b.send();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fired > 0; }, 10000));
        settle();
        EXPECT_EQ(fired, 1);
        // Exactly one notifier was reset, by whichever handler ran.
        EXPECT_EQ(std::count(notifiers.begin(), notifiers.end(), nullptr), 1);
    });
}

TEST(EpollDispatcher, ExcludedSocketNotifiersWaitForTheNextPass) {
    onEpollThread([] {
        SocketPair pair;
        int reads = 0;
        QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            ++reads;
            pair.drain();
        });
        pair.send();
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
        EXPECT_EQ(reads, 0);
        // A normal pass then picks up the byte that is still ready.
        ASSERT_TRUE(QTest::qWaitFor([&] { return reads == 1; }, 10000));
    });
}

TEST(EpollDispatcher, PostedEventsAndDeferredDeletesRun) {
    onEpollThread([] {
        struct Receiver : QObject {
            std::vector<int> got;
            bool event(QEvent* e) override {
                if (e->type() >= QEvent::User) {
                    got.push_back(int(e->type()) - QEvent::User);
                    return true;
                }
                return QObject::event(e);
            }
        } receiver;
        // Events posted to one receiver arrive in the order they were posted.
        for (int i = 1; i <= 3; ++i)
            QCoreApplication::postEvent(&receiver, new QEvent(QEvent::Type(QEvent::User + i)));
        QPointer<QObject> doomed = new QObject;
        // The deferred delete is itself a posted event; the QPointer becomes null once it has run.
        doomed->deleteLater();
        ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.got.size() == 3 && !doomed; }, 10000));
        EXPECT_EQ(receiver.got, (std::vector<int>{1, 2, 3}));
    });
}

// A blocked wait ends when another thread wakes or interrupts the
// dispatcher, or posts to the thread; a guard timer far off would end it
// otherwise, and fails the test.
TEST(EpollDispatcher, AnotherThreadEndsABlockedWait) {
    onEpollThread([] {
        auto* dispatcher = QAbstractEventDispatcher::instance();
        QObject target;
        int posted = 0;
        struct Case {
            const char* how;
            std::function<void()> fromOtherThread;
        };
        const std::vector<Case> cases{
            {"wakeUp", [&] { dispatcher->wakeUp(); }},
            {"interrupt", [&] { dispatcher->interrupt(); }},
            {"postEvent",
             [&] { QMetaObject::invokeMethod(&target, [&] { ++posted; }, Qt::QueuedConnection); }},
        };
        for (const Case& c : cases) {
            bool guardFired = false;
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, [&] { guardFired = true; });
            // 60 s: it fires only if nothing else ends the wait.
            guard.start(60000);
            std::atomic<bool> sleeping{false};
            // aboutToBlock is emitted only before an epoll_wait with a nonzero timeout. Using
            // guard as context drops the connection at the end of each case.
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &guard,
                             [&] { sleeping = true; });
            // If the other thread acts just before epoll_wait, the eventfd count is still pending
            // and the wait returns at once.
            std::thread other([&] {
                while (!sleeping)
                    std::this_thread::yield();
                c.fromOtherThread();
            });
            // A posted event is handled in the pass that the wake-up ends.
            while (!sleeping || (std::string_view(c.how) == "postEvent" && posted == 0))
                dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
            other.join();
            EXPECT_FALSE(guardFired) << c.how;
        }
        // Only the postEvent case increments it, and it ran once.
        EXPECT_EQ(posted, 1);
    });
}

} // namespace
