#pragma once

#include "history/history_backend.h"
#include "history/history_event.h"
#include "history/history_service.h"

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

// The schema version this program writes (PRAGMA user_version). A file
// without one is version 1, the first schema; an older file is migrated
// step by step when a store opens it, and a newer one is refused untouched.
inline constexpr int HistorySchemaVersion = 3;

class SqliteReadWorker;

// The station history: an SQLite file in WAL mode written by a thread of its
// own, so that recording costs the caller one queue append and a slow, locked
// or full disk never stalls polling. Queries run on a second thread with a
// read-only connection of their own. When the database cannot be opened or
// written the store says so once through error() and turns itself off; the
// caller goes on without history.
class HistoryStore : public HistoryService {
    Q_OBJECT
public:
    explicit HistoryStore(QObject* parent = nullptr);
    ~HistoryStore() override;

    // Starts the writer, which opens (creating if needed), migrates and
    // prunes the database on its own thread: the caller does not wait for
    // the file. False only when the options name no file. A file that cannot
    // be used is told through error() (from the writer thread) and
    // lastError(); events recorded until then are dropped.
    bool open(const StoreOptions& options);
    // Answers the queries asked so far, writes what is queued and stops both
    // threads.
    void close() override;

    QString path() const { return m_options.path; }
    QString lastError() const override;

    // Thread-safe; a no-op while the store is not active.
    void record(const Event& event) override;
    // Blocks until every record queued so far is written (or the store failed).
    void flush() override;

    qsizetype pendingCount() const override;
    qint64 writtenCount() const override { return m_written.load(); }
    qint64 droppedCount() const override { return m_dropped.load(); }

    // Events of one station (all stations when station is empty) with
    // fromMs <= time < toMs, oldest first, read at once through a connection
    // of the caller's own (WAL lets it read while the writer writes). For
    // tools and tests; a window asks through the query interface instead.
    static QList<Event> Read(const QString& path, const QString& station, qint64 fromMs,
                             qint64 toMs, QString* error = nullptr);
    // Station keys that have events, sorted.
    static QStringList Stations(const QString& path, QString* error = nullptr);
    // Where the history lives unless the user chose a file.
    static QString DefaultPath();

protected:
    void readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                    Reply<QList<Event>> reply) override;
    void readStations(Reply<QStringList> reply) override;
    void writeCsv(const QString& station, qint64 fromMs, qint64 toMs, const QString& fileName,
                  const StationNames& names, Reply<qint64> reply) override;

private:
    struct Writer;
    void fail(const QString& message);
    void writerMain(const StoreOptions& options);
    // On the reader thread: waits until the writer has opened the file and
    // written what was queued when the query was asked (target).
    void waitWritten(quint64 target);
    quint64 enqueuedCount() const;

    StoreOptions m_options;
    std::unique_ptr<Writer> m_writer;
    std::unique_ptr<SqliteReadWorker> m_reader;
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_dropped{0};
};

// The query interface alone over a history file that another object or
// process writes: what a window needs to show a history it does not keep.
// The file is opened on the reader's own thread at the first question.
class HistoryReader : public HistoryQuery {
public:
    explicit HistoryReader(const QString& path);
    ~HistoryReader() override;
    QString path() const { return m_path; }

protected:
    void readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                    Reply<QList<Event>> reply) override;
    void readStations(Reply<QStringList> reply) override;
    void writeCsv(const QString& station, qint64 fromMs, qint64 toMs, const QString& fileName,
                  const StationNames& names, Reply<qint64> reply) override;

private:
    QString m_path;
    std::unique_ptr<SqliteReadWorker> m_reader;
};

} // namespace history
