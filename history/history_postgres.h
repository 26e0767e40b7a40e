#pragma once

#include "history/history_service.h"

#include <QString>
#include <memory>
#include <optional>

namespace history {

struct PostgresOptions {
    QString host;
    int port = 5432;
    QString user;     // empty: libpq's default (the login name)
    QString database; // empty: libpq's default (the user's name)
    // Never in the URL: read from a file or the environment. Empty:
    // libpq looks for PGPASSWORD and ~/.pgpass itself.
    QString password;
    // libpq connection keywords from the URL's query (sslmode=require, ...).
    QString connectOptions;
    int retentionDays = 90;   // rows older than this are pruned (0 keeps everything)
    int batchIntervalMs = 250; // how long records gather before one transaction writes them
    // Events held while the database is away (or slower than the stations);
    // beyond it new events are dropped and counted.
    qsizetype bufferLimit = 200'000;
    // Reconnection attempts start this far apart and double up to the most.
    int reconnectFirstMs = 500;
    int reconnectMostMs = 30'000;

    // The database as the operator named it, without a password:
    // postgresql://user@host:port/database.
    QString url() const;
};

// True for a --history value that names a PostgreSQL database rather than a file.
bool IsPostgresUrl(const QString& text);

// Detail of the Disconnected row that the database writer adds for a
// station's visit left open (its node stopped before writing the end) when
// the station connects again.
QString UncleanEndDetail();

// postgresql://[user@]host[:port][/database][?keyword=value&...] (also
// postgres://). A URL with a password is refused: it would show in the
// process list and in every message that names the database.
std::optional<PostgresOptions> ParsePostgresUrl(const QString& url, QString* error);

// The password for the history database: the first line of passwordFile when
// one is named, else BRANTLE_HISTORY_PASSWORD; empty when neither gives one
// (libpq then reads PGPASSWORD or ~/.pgpass itself). False, with error, when
// the file cannot be read.
bool ReadPostgresPassword(const QString& passwordFile, QString* password, QString* error);

// The station history in a PostgreSQL database, through Qt's PostgreSQL
// driver: the same tables, view and kinds as the SQLite file, written in
// batches by a thread of its own and read by another. Several programs may
// write one database: ids come from the database, station keys are added
// with ON CONFLICT, and the schema is made and pruned under advisory locks.
//
// While the database cannot be reached (at the start, or lost later) events
// wait in memory, up to bufferLimit; the writer tries again, less often the
// longer it fails, and writes them when the database is back. Only a
// database whose schema is newer than this program's turns it off (error()).
class PostgresHistory : public HistoryService {
    Q_OBJECT
public:
    explicit PostgresHistory(QObject* parent = nullptr);
    ~PostgresHistory() override;

    // Starts the writer and the reader; the caller does not wait for the
    // database. False only when the options name no host or Qt has no
    // PostgreSQL driver (told through error()).
    bool open(const PostgresOptions& options);
    void close() override;

    // Thread-safe; a no-op while the history is not active.
    void record(const Event& event) override;
    void flush() override;

    QString lastError() const override;
    qsizetype pendingCount() const override;
    qint64 writtenCount() const override { return m_written.load(); }
    qint64 droppedCount() const override { return m_dropped.load(); }
    // True while the writer holds a working connection.
    bool isConnected() const { return m_connected.load(); }
    QString url() const { return m_options.url(); }

protected:
    void readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                    Reply<QList<Event>> reply) override;
    void readStations(Reply<QStringList> reply) override;
    void writeCsv(const QString& station, qint64 fromMs, qint64 toMs, const QString& fileName,
                  const StationNames& names, Reply<qint64> reply) override;

private:
    struct Writer;
    class Reader;
    void writerMain();
    void fail(const QString& message);
    // On the reader thread: until what was recorded before the question
    // (target) is stored, or the database is away and cannot take it.
    void waitWritten(quint64 target);
    quint64 enqueuedCount() const;

    PostgresOptions m_options;
    std::unique_ptr<Writer> m_writer;
    std::unique_ptr<Reader> m_reader;
    std::atomic<bool> m_connected{false};
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_dropped{0};
};

} // namespace history
