#pragma once

#include "history/history_event.h"

#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

namespace history {

struct StoreOptions {
    QString path;                     // the database file; created when missing
    int retentionDays = 90;           // rows older than this are pruned (0 keeps everything)
    int batchIntervalMs = 250;        // how long records gather before one transaction writes them
    qsizetype maxPending = 1'000'000; // records waiting beyond this are dropped and counted
    bool createFolder = false;        // make the file's folder first (the default location)
    int busyTimeoutMs = 2000;         // how long a write waits for another process's lock
};

// The station history: an SQLite file in WAL mode written by a thread of its
// own, so that recording costs the caller one queue append and a slow, locked
// or full disk never stalls polling. When the database cannot be opened or
// written the store says so once through error() and turns itself off; the
// caller goes on without history.
class HistoryStore : public QObject {
    Q_OBJECT
public:
    explicit HistoryStore(QObject* parent = nullptr);
    ~HistoryStore() override;

    // Opens (creating if needed) the database and starts the writer. Returns
    // false, with lastError() and error() telling why, when that fails.
    bool open(const StoreOptions& options);
    // Writes what is queued and stops the writer.
    void close();

    bool isActive() const { return m_active.load(); }
    QString path() const { return m_options.path; }
    QString lastError() const;

    // Thread-safe; a no-op while the store is not active.
    void record(const Event& event);
    // Blocks until every record queued so far is written (or the store failed).
    void flush();

    qsizetype pendingCount() const;
    qint64 writtenCount() const { return m_written.load(); }
    qint64 droppedCount() const { return m_dropped.load(); }

    // Events of one station (all stations when station is empty) with
    // fromMs <= time < toMs, oldest first, read through a connection of the
    // caller's own (WAL lets it read while the writer writes).
    static QList<Event> Read(const QString& path, const QString& station, qint64 fromMs,
                             qint64 toMs, QString* error = nullptr);
    // Station keys that have events, sorted.
    static QStringList Stations(const QString& path, QString* error = nullptr);
    // Where the history lives unless the user chose a file.
    static QString DefaultPath();

signals:
    // The store failed and is off; message is meant for the operator.
    void error(const QString& message);

private:
    struct Writer;
    void fail(const QString& message);

    StoreOptions m_options;
    std::unique_ptr<Writer> m_writer;
    std::atomic<bool> m_active{false};
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_dropped{0};
};

} // namespace history
