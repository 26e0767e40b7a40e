#pragma once

#include "history/history_backend.h"

#include <QObject>
#include <QString>
#include <atomic>

namespace history {

// A history backend that runs threads of its own and reports what happens to
// its storage: what a front end opens, records into, reads through and shows
// the messages of, whichever storage it is (an SQLite file, a PostgreSQL
// database).
class HistoryService : public QObject, public HistoryBackend {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isActive() const { return m_active.load(); }
    // The last failure's message; empty while none.
    virtual QString lastError() const = 0;
    // Events stored since opening.
    virtual qint64 writtenCount() const = 0;
    // Events taken and not yet stored.
    virtual qsizetype pendingCount() const = 0;
    // Events given up on (a full queue or buffer) since opening.
    virtual qint64 droppedCount() const = 0;
    // Blocks until what was recorded so far is stored, or cannot be.
    virtual void flush() = 0;
    // Answers the queries asked so far, stores what it can and stops.
    virtual void close() = 0;

signals:
    // The storage failed and the service is off for good; meant for the
    // operator. Emitted from any of the service's threads.
    void error(const QString& message);
    // The storage went away or came back, or events were dropped; the
    // service goes on. isError tells a loss or an outage from good news.
    void notice(const QString& message, bool isError);

protected:
    // Taking events: from open() until the storage fails for good or closes.
    std::atomic<bool> m_active{false};
};

} // namespace history
