#pragma once

#include <QAbstractEventDispatcher>

#include <memory>

namespace eventloop {

// An event dispatcher for Linux on epoll: a wake-up costs what is ready,
// not what is registered, so a thread with thousands of station sockets
// does not pay for every one of them at every timer tick or posted event
// (Qt's own dispatchers hand the whole socket list to poll() each time).
// Socket notifiers, timers (Qt::PreciseTimer to the millisecond,
// Qt::CoarseTimer up to 5 % late so that neighbours share a wake-up,
// Qt::VeryCoarseTimer to the second), posted events and wake-ups from other
// threads. It has no windowing-system events: give it to threads without
// widgets (QThread::setEventDispatcher, or
// QCoreApplication::setEventDispatcher for a program without a display).
class EpollEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT

public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct State;
    std::unique_ptr<State> d;
};

// True unless QT_NO_EPOLL_DISPATCHER is set to something other than 0 or
// the command line asked for Qt's dispatcher.
bool EpollWanted();
// Asks for Qt's own dispatcher from now on (the --no-epoll option).
void DisableEpoll();
// A new epoll dispatcher, or null when Qt's is wanted: the caller then
// installs nothing and Qt makes its own.
QAbstractEventDispatcher* CreateEventDispatcher();

} // namespace eventloop
