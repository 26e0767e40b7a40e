/*
 * Hands each query's answer back to the thread of the object that asked. Every public query call
 * makes a relay as a child of that object and wraps the relay's shared state and the callback in a
 * Reply for the backend's protected method. Post later queues the callback on the relay, and the
 * queued call deletes the relay once the callback has run.
 */
#include "history/history_backend.h"

#include <QThread>

namespace history {

namespace detail {

ResultRelay::ResultRelay(QObject* context) : QObject(context), m_state(std::make_shared<State>()) {
    m_state->relay = this;
}

ResultRelay::~ResultRelay() {
    // Under the lock, so that a result being posted from another thread is
    // either in the queue (and removed with this object) or never posted.
    std::lock_guard lock(m_state->mutex);
    m_state->relay = nullptr;
}

void Post(const std::shared_ptr<ResultRelay::State>& state, std::function<void()> fn) {
    std::lock_guard lock(state->mutex);
    ResultRelay* relay = state->relay;
    // The lock is held from this check through invokeMethod, so the destructor cannot run in
    // between; once it has run, relay is null and the result is dropped.
    if (!relay)
        return;
    QMetaObject::invokeMethod(
        relay,
        [relay, fn = std::move(fn)] {
            fn();
            relay->deleteLater();
        },
        Qt::QueuedConnection);
}

} // namespace detail

namespace {

template <typename T> Reply<T> replyFor(QObject* context, typename Reply<T>::Done done) {
    // The relay is created on the asker's thread, and queued calls run on the thread of their
    // receiver.
    Q_ASSERT(context && context->thread() == QThread::currentThread());
    auto* relay = new detail::ResultRelay(context);
    return Reply<T>(relay->state(), std::move(done));
}

} // namespace

void HistoryQuery::events(const QString& station, qint64 fromMs, qint64 toMs, QObject* context,
                          EventsDone done) {
    readEvents(station, fromMs, toMs, replyFor<QList<Event>>(context, std::move(done)));
}

void HistoryQuery::stations(QObject* context, StationsDone done) {
    readStations(replyFor<QStringList>(context, std::move(done)));
}

void HistoryQuery::exportCsv(const QString& station, qint64 fromMs, qint64 toMs,
                             const QString& fileName, QObject* context, ExportDone done,
                             StationNames names) {
    writeCsv(station, fromMs, toMs, fileName, names, replyFor<qint64>(context, std::move(done)));
}

} // namespace history
