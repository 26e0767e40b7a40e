#pragma once

#include "history/history_event.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

// Where the station history goes and where it is read from. Producers (the
// recorder) see only the sink, readers (the timeline, exports) only the
// query; a storage engine implements both and is tested by one contract
// (history_contract.h) whatever it is.
namespace history {

// Events in. record() is called on the producer's thread for every event,
// so it must cost no more than a queue append and never wait on storage.
class HistorySink {
public:
    virtual ~HistorySink() = default;
    // Thread-safe.
    virtual void record(const Event& event) = 0;
};

namespace detail {

// Carries a result to the thread of the object that asked for it. The relay
// is a child of that object: when the asker is destroyed first, the relay
// goes with it and the result is dropped instead of reaching a dead object.
class ResultRelay : public QObject {
public:
    struct State {
        std::mutex mutex;
        ResultRelay* relay = nullptr;
    };
    explicit ResultRelay(QObject* context);
    ~ResultRelay() override;
    std::shared_ptr<State> state() const { return m_state; }

private:
    std::shared_ptr<State> m_state;
};

// Runs fn on the relay's thread, from any thread; a no-op once it is gone.
void Post(const std::shared_ptr<ResultRelay::State>& state, std::function<void()> fn);

} // namespace detail

// The promise a backend keeps for one question: finish() it exactly once,
// from any thread, with the value or an error text meant for the operator.
template <typename T> class Reply {
public:
    using Done = std::function<void(T value, QString error)>;
    Reply(std::shared_ptr<detail::ResultRelay::State> relay, Done done)
        : m_relay(std::move(relay)), m_done(std::move(done)) {}

    void finish(T value, const QString& error = {}) const {
        detail::Post(m_relay, [done = m_done, value = std::move(value), error]() mutable {
            done(std::move(value), error);
        });
    }

private:
    std::shared_ptr<detail::ResultRelay::State> m_relay;
    Done m_done;
};

// Questions out. Every call returns at once; its answer comes later as a
// call of done on the thread of context (an object of the calling thread,
// whose event loop must run), never within the call itself. When context is
// destroyed before the answer, done is never called. A query sees every
// event the same backend's sink took before the query was asked; answers
// may come in any order.
class HistoryQuery {
public:
    virtual ~HistoryQuery() = default;

    using EventsDone = Reply<QList<Event>>::Done;
    using StationsDone = Reply<QStringList>::Done;
    using ExportDone = Reply<qint64>::Done;

    // Events of one station (all stations when station is empty) with
    // fromMs <= time < toMs, oldest first; events of the same millisecond in
    // the order they were recorded.
    void events(const QString& station, qint64 fromMs, qint64 toMs, QObject* context,
                EventsDone done);
    // Keys of the stations that have events, sorted.
    void stations(QObject* context, StationsDone done);
    // Writes the events events() would give as CSV into fileName (see
    // CsvHeader and CsvLine), with the stations' names and labels from
    // names; done gets the number of events written. A file that cannot be
    // written is an error, and no half-written file is left.
    void exportCsv(const QString& station, qint64 fromMs, qint64 toMs, const QString& fileName,
                   QObject* context, ExportDone done, StationNames names = {});

protected:
    virtual void readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                            Reply<QList<Event>> reply) = 0;
    virtual void readStations(Reply<QStringList> reply) = 0;
    virtual void writeCsv(const QString& station, qint64 fromMs, qint64 toMs,
                          const QString& fileName, const StationNames& names,
                          Reply<qint64> reply) = 0;
};

// A storage engine: the sink and the query of one store.
class HistoryBackend : public HistorySink, public HistoryQuery {};

} // namespace history
