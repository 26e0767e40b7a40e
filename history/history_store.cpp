/*
 * Keeps event history in an SQLite file: a writer thread stores recorded events in batched
 * transactions, and a reader thread answers questions through its own read-only connection.
 * record() appends to a queue under the Writer mutex. writerMain opens and migrates the file, then
 * wakes on a timer, a flush request, a full batch or stop, writes the swapped-out batch and
 * advances done so that waitWritten can release flushers. HistoryStore's reads first wait until
 * every event enqueued before the question was handled, so each answer includes what was recorded
 * before it was asked. HistoryReader and the static Read and Stations reuse the same queries
 * without a writer.
 */
#include "history/history_store.h"

#include "history/history_sql.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcHistory, "brantle.history")

namespace history {

namespace {

constexpr int SchemaVersion = 1;
// The queue length at which record() wakes the writer before its batch interval ends; the writer's
// wait predicate checks the same number.
constexpr std::size_t WakeAtPending = 4096;
// Pruning runs once at open and afterwards at most once per this interval, checked after each pass
// of the writer loop.
constexpr auto PruneEvery = std::chrono::hours(1);

// Each Qt SQL connection needs a distinct name in the process-wide registry. The shared counter
// gives names such as brantle-history-reader-0, then brantle-history-writer-1, unique across
// threads and instances.
QString uniqueConnectionName(const char* role) {
    static std::atomic<int> counter{0};
    return QStringLiteral("brantle-history-%1-%2")
        .arg(QLatin1String(role))
        .arg(counter.fetch_add(1));
}

QString unusableText(const QString& path, const QString& reason) {
    return QStringLiteral(
               "History file %1 cannot be used: %2. Brantle goes on polling without history.")
        .arg(QDir::toNativeSeparators(path), reason);
}

// Runs one statement with no bound values; on failure the driver's message goes to error and false
// is returned.
bool exec(QSqlDatabase& db, const QString& sql, QString* error) {
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *error = q.lastError().text();
    return false;
}

bool hasEventsTable(QSqlDatabase& db) {
    return db.tables().contains(QStringLiteral("events"));
}

// The schema version of an open database; -1 when it cannot be read. A file
// from before versioning has version 0 and an events table: that schema is
// version 1.
int schemaVersion(QSqlDatabase& db, QString* error) {
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        *error = q.lastError().text();
        return -1;
    }
    const int version = q.value(0).toInt();
    // For example, user_version 0 with an events table gives 1, while user_version 0 on a new
    // empty file stays 0, so migrate runs every step on it.
    return version == 0 && hasEventsTable(db) ? 1 : version;
}

QString newerVersionText(int version) {
    return QStringLiteral("it was written by a newer Brantle (history schema version %1; this "
                          "version knows up to %2) and is left as it is")
        .arg(version)
        .arg(HistorySchemaVersion);
}

// Step n turns a version n - 1 database into version n. Steps are only ever
// appended: a file is brought forward through every step it has not had.
struct MigrationStep {
    int version;
    std::vector<const char*> statements;
};

// Built once on first use; migrate walks the list in order and relies on the versions ascending.
const std::vector<MigrationStep>& migrationSteps() {
    static const std::vector<MigrationStep> steps{
        {1,
         {"CREATE TABLE IF NOT EXISTS events ("
          "id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, station TEXT NOT NULL, "
          "address TEXT NOT NULL, kind INTEGER NOT NULL, element TEXT NOT NULL, "
          "value INTEGER NOT NULL, detail TEXT NOT NULL)",
          "CREATE INDEX IF NOT EXISTS events_station_time ON events(station, time_ms)",
          "CREATE INDEX IF NOT EXISTS events_time ON events(time_ms)"}},
        // The stations list read every station's rows (SELECT DISTINCT over
        // the whole table); a table of keys answers it at once. A Brantle
        // of version 1 that opened the file since set the version back and
        // left the table behind: it is filled again, not made anew.
        {2,
         {"CREATE TABLE IF NOT EXISTS stations (station TEXT PRIMARY KEY) WITHOUT ROWID",
          "INSERT OR IGNORE INTO stations (station) SELECT DISTINCT station FROM events"}},
        // A file that explains itself to someone writing their own query:
        // the kinds by name (filled at every open with the kinds this
        // program knows) and a view of the events with kind and time in words.
        {3,
         {"CREATE TABLE IF NOT EXISTS event_kinds (kind INTEGER PRIMARY KEY, name TEXT NOT NULL)",
          "CREATE VIEW IF NOT EXISTS events_named AS SELECT e.id, e.time_ms, "
          "strftime('%Y-%m-%dT%H:%M:%fZ', e.time_ms / 1000.0, 'unixepoch') AS time_utc, "
          "e.station, e.address, COALESCE(k.name, 'kind ' || e.kind) AS kind, e.element, "
          "e.value, e.detail FROM events e LEFT JOIN event_kinds k ON k.kind = e.kind"}},
    };
    return steps;
}

bool migrate(QSqlDatabase& db, QString* error) {
    // IMMEDIATE: a second program opening the same file waits here instead
    // of migrating it at the same time.
    if (!exec(db, QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    // Every failure path ends the IMMEDIATE transaction before returning false. The rollback's own
    // error is discarded so the first error stays in error.
    const auto rollback = [&] {
        QString ignored;
        exec(db, QStringLiteral("ROLLBACK"), &ignored);
        return false;
    };
    const int version = schemaVersion(db, error);
    if (version < 0)
        return rollback();
    if (version > HistorySchemaVersion) {
        *error = newerVersionText(version);
        return rollback();
    }
    // For example, a file at version 1 skips step 1 and runs steps 2 and 3, each followed by its
    // own user_version. All of this happens in the one transaction, so a failure in step 3 also
    // undoes step 2.
    for (const MigrationStep& step : migrationSteps()) {
        if (step.version <= version)
            continue;
        for (const char* sql : step.statements)
            if (!exec(db, QString::fromLatin1(sql), error))
                return rollback();
        if (!exec(db, QStringLiteral("PRAGMA user_version=%1").arg(step.version), error))
            return rollback();
        // A version 0 file is being created rather than migrated, so only files that already had a
        // schema are logged.
        if (version > 0)
            qCInfo(lcHistory).noquote() << "History file" << db.databaseName()
                                        << "migrated to schema version" << step.version;
    }
    // Written even when nothing was migrated: it proves that the file can be
    // written (a read-only or foreign file fails here, before any event is
    // lost). The value is the one just read or migrated to, never a guess.
    if (version == HistorySchemaVersion &&
        !exec(db, QStringLiteral("PRAGMA user_version=%1").arg(HistorySchemaVersion), error))
        return rollback();
    // Refreshes the kind names at every open from EventKindName for kinds 1 to 63, skipping those
    // named unknown. INSERT OR REPLACE overwrites a name already stored for the same kind.
    for (int kind = 1; kind < 64; ++kind) {
        const QString name = EventKindName(EventKind(kind));
        if (name == QLatin1String("unknown"))
            continue;
        if (!exec(db,
                  QStringLiteral("INSERT OR REPLACE INTO event_kinds (kind, name) VALUES (%1, '%2')")
                      .arg(kind)
                      .arg(name),
                  error))
            return rollback();
    }
    // A failed COMMIT is still followed by a ROLLBACK so the connection is not left inside the
    // transaction.
    if (!exec(db, QStringLiteral("COMMIT"), error))
        return rollback();
    return true;
}

// Opens the database, refuses a newer schema before anything is written,
// switches it to WAL and brings the schema up to date.
bool openForWriting(QSqlDatabase& db, const StoreOptions& options, QString* error) {
    // With createFolder the missing folder is made. Without it, or if mkpath fails, the existence
    // check below reports the folder.
    const QFileInfo info(options.path);
    if (options.createFolder)
        QDir().mkpath(info.absolutePath());
    if (!info.absoluteDir().exists()) {
        *error = QStringLiteral("its folder %1 does not exist")
                     .arg(QDir::toNativeSeparators(info.absolutePath()));
        return false;
    }
    db.setDatabaseName(options.path);
    // The busy timeout makes SQLite wait up to options.busyTimeoutMs for another connection's lock
    // instead of failing at once.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options.busyTimeoutMs));
    if (!db.open()) {
        *error = db.lastError().text();
        return false;
    }
    {
        // Checked before the journal mode is switched, since that switch writes to the file.
        // migrate checks the version again under its lock.
        const int version = schemaVersion(db, error);
        if (version < 0)
            return false;
        if (version > HistorySchemaVersion) {
            *error = newerVersionText(version);
            return false;
        }
    }
    QSqlQuery mode(db);
    if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !mode.next()) {
        *error = mode.lastError().text();
        return false;
    }
    if (mode.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("the database does not accept write-ahead logging (mode %1)")
                     .arg(mode.value(0).toString());
        return false;
    }
    mode.finish();
    // With WAL, NORMAL syncs at checkpoints rather than at every commit.
    return exec(db, QStringLiteral("PRAGMA synchronous=NORMAL"), error) && migrate(db, error);
}

bool prune(QSqlDatabase& db, int retentionDays, QString* error) {
    // Zero or negative retention keeps every event.
    if (retentionDays <= 0)
        return true;
    // For example, 30 days gives a cutoff 2,592,000,000 ms before now. That product is beyond the
    // int range, which is why it is computed as qint64.
    const qint64 cutoff = QDateTime::currentMSecsSinceEpoch() - qint64(retentionDays) * 86'400'000;
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM events WHERE time_ms < ?"));
    q.addBindValue(cutoff);
    bool ok = q.exec();
    // Station keys are rechecked only when rows were deleted, in the same transaction, so the
    // stations table stays in step with events.
    if (ok && q.numRowsAffected() > 0)
        ok = q.exec(
            QStringLiteral("DELETE FROM stations WHERE NOT EXISTS "
                           "(SELECT 1 FROM events WHERE events.station = stations.station)"));
    if (!ok) {
        *error = q.lastError().text();
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

// Stores the whole batch in one transaction: either all its events and their station keys are
// stored, or none are. The caller turns the store off on failure.
bool writeBatch(QSqlDatabase& db, const std::vector<Event>& batch, QString* error) {
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO events (time_ms, station, address, kind, element, value, detail) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)"));
    // Each distinct station is collected once, so a batch of 4096 events from two stations needs
    // two key inserts, not 4096.
    QSet<QString> stations;
    for (const Event& e : batch) {
        // NotNull is applied here as it is for the bound column, so each key equals the value
        // stored in events.station.
        stations.insert(sql::NotNull(e.station));
        q.bindValue(0, e.timeMs);
        q.bindValue(1, sql::NotNull(e.station));
        q.bindValue(2, sql::NotNull(e.address));
        q.bindValue(3, int(e.kind));
        q.bindValue(4, sql::NotNull(e.element));
        q.bindValue(5, e.value);
        q.bindValue(6, sql::NotNull(e.detail));
        if (!q.exec()) {
            *error = q.lastError().text();
            db.rollback();
            return false;
        }
    }
    QSqlQuery key(db);
    key.prepare(QStringLiteral("INSERT OR IGNORE INTO stations (station) VALUES (?)"));
    for (const QString& station : std::as_const(stations)) {
        key.bindValue(0, station);
        if (!key.exec()) {
            *error = key.lastError().text();
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

} // namespace

// --- Reading ------------------------------------------------------------------

namespace {

bool selectStations(QSqlDatabase& db, QStringList* stations, QString* error) {
    // The version is read on every call, because a reader may open a file its writer has not
    // migrated yet.
    const int version = schemaVersion(db, error);
    if (version < 0)
        return false;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // A file not migrated yet (its writer has not opened it since) has no
    // table of keys.
    if (!q.exec(version >= 2
                    ? QStringLiteral("SELECT station FROM stations ORDER BY station")
                    : QStringLiteral("SELECT DISTINCT station FROM events ORDER BY station"))) {
        *error = q.lastError().text();
        return false;
    }
    while (q.next())
        stations->append(q.value(0).toString());
    return true;
}

} // namespace

// One thread that answers queries in the order they were asked, through a
// read-only connection of its own that it opens at the first question (and
// again after a failure, since the file may appear or be repaired later).
class SqliteReadWorker {
public:
    using Task = std::function<void(SqliteReadWorker&)>;

    // The thread starts in the constructor body, after every member is constructed, because run()
    // uses the mutex, the queue and m_db at once.
    explicit SqliteReadWorker(QString path) : m_path(std::move(path)) {
        m_thread = std::thread([this] { run(); });
    }
    // Setting stop lets run() empty the queue first, so every question already posted is answered
    // before join returns.
    ~SqliteReadWorker() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void post(Task task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

    // On the worker thread: the connection, or null with error set.
    QSqlDatabase* database(QString* error) {
        // An open connection is reused. answer() closes it after a failed query, so the next call
        // comes back here and reopens it.
        if (m_db.isOpen())
            return &m_db;
        if (!QFileInfo::exists(m_path)) {
            *error = QStringLiteral("%1 does not exist").arg(QDir::toNativeSeparators(m_path));
            return nullptr;
        }
        m_db.setDatabaseName(m_path);
        // This connection never creates or migrates the file, which is why the file must exist
        // first and a newer schema is refused.
        m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (!m_db.open()) {
            *error = m_db.lastError().text();
            return nullptr;
        }
        // A version of -1 has already set error, and a newer version gets its own text. Both close
        // the connection, so the next question tries again.
        const int version = schemaVersion(m_db, error);
        if (version > HistorySchemaVersion)
            *error = newerVersionText(version);
        if (version < 0 || version > HistorySchemaVersion) {
            m_db.close();
            return nullptr;
        }
        return &m_db;
    }

    // Answers with the rows, or with the error; a failed connection is
    // opened afresh for the next question.
    template <typename T, typename Fn> void answer(const Reply<T>& reply, Fn&& fn) {
        QString error;
        T value{};
        QSqlDatabase* db = database(&error);
        // A false from fn marks the connection as suspect, and it is closed so that it is reopened
        // later.
        if (db && !fn(*db, value, error))
            m_db.close();
        // A reply never carries partial rows beside a message. For example, a query that fails
        // after 10 rows answers with an empty list and the error.
        if (!error.isEmpty())
            value = T{};
        reply.finish(std::move(value), error);
    }

private:
    void run() {
        const QString name = uniqueConnectionName("reader");
        // The connection is created on the worker thread, since Qt SQL connections are to be used
        // only on the thread that created them.
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty())
                break; // stopping, every question answered
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // The lock is released while a task runs, so post() can queue more questions even
            // while a task waits for the writer.
            lock.unlock();
            task(*this);
            lock.lock();
        }
        lock.unlock();
        m_db.close();
        // The handle is reset before removeDatabase so that no copy of the connection is alive
        // when its name is removed.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }

    QString m_path;
    QSqlDatabase m_db;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    bool m_stop = false;
};

namespace {

void postEvents(SqliteReadWorker& worker, std::function<void()> before, const QString& station,
                qint64 fromMs, qint64 toMs, Reply<QList<Event>> reply) {
    // The before hook runs on the reader thread, so waiting for the writer blocks only the reader,
    // never the caller of post.
    worker.post([=, before = std::move(before), reply = std::move(reply)](SqliteReadWorker& w) {
        if (before)
            before();
        w.answer(reply, [&](QSqlDatabase& db, QList<Event>& events, QString& error) {
            return sql::SelectEvents(db, station, fromMs, toMs, &error, [&](const Event& e) {
                events.append(e);
                return true;
            });
        });
    });
}

void postStations(SqliteReadWorker& worker, std::function<void()> before,
                  Reply<QStringList> reply) {
    worker.post([before = std::move(before), reply = std::move(reply)](SqliteReadWorker& w) {
        if (before)
            before();
        w.answer(reply, [&](QSqlDatabase& db, QStringList& stations, QString& error) {
            return selectStations(db, &stations, &error);
        });
    });
}

void postCsv(SqliteReadWorker& worker, std::function<void()> before, const QString& station,
             qint64 fromMs, qint64 toMs, const QString& fileName, const StationNames& names,
             Reply<qint64> reply) {
    worker.post([=, before = std::move(before), reply = std::move(reply)](SqliteReadWorker& w) {
        if (before)
            before();
        w.answer(reply, [&](QSqlDatabase& db, qint64& rows, QString& error) {
            // A file that cannot be written is no reason to reopen the database.
            return sql::ExportEvents(db, station, fromMs, toMs, fileName, names, &rows, &error) ||
                   db.lastError().type() == QSqlError::NoError;
        });
    });
}

} // namespace

// --- Writing ------------------------------------------------------------------

struct HistoryStore::Writer {
    // Opening lasts until writerMain has opened and migrated the file, and waitWritten blocks
    // while it does. Failed is set only when the open fails.
    enum class Phase { Opening, Ready, Failed };
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    // Signalled after each pass of the writer and whenever the phase leaves Opening.
    std::condition_variable drained;
    // Filled by record() and taken out whole by the writer.
    std::vector<Event> queue;
    // enqueued counts every event ever queued, and done counts every event written or discarded.
    // Their difference is the pending count, and a flusher waits for done to reach its target.
    quint64 enqueued = 0;
    quint64 done = 0;
    Phase phase = Phase::Opening;
    bool flushRequested = false;
    bool stop = false;
    QString lastError;
};

// Registers Event with Qt's meta-type system, which is needed to carry it in queued signal
// connections or a QVariant.
HistoryStore::HistoryStore(QObject* parent) : HistoryService(parent) {
    qRegisterMetaType<history::Event>();
}

HistoryStore::~HistoryStore() {
    close();
}

QString HistoryStore::lastError() const {
    if (!m_writer)
        return {};
    std::lock_guard lock(m_writer->mutex);
    return m_writer->lastError;
}

bool HistoryStore::open(const StoreOptions& options) {
    // A second open first closes the previous writer and reader, so the counters and the queue
    // start afresh.
    close();
    m_options = options;
    m_writer = std::make_unique<Writer>();
    m_written = 0;
    m_dropped = 0;
    // With no path no thread starts. m_writer exists only to hold lastError, m_active stays false
    // so record() ignores events, and reads answer that the history is not open.
    if (options.path.isEmpty()) {
        m_writer->lastError = unusableText(options.path, QStringLiteral("no file name"));
        qCWarning(lcHistory).noquote() << m_writer->lastError;
        emit error(m_writer->lastError);
        return false;
    }
    // Active from now on: what is recorded while the file opens waits in the
    // queue and is written once it is open (or dropped if it cannot be).
    m_active = true;
    // The writer gets its own copy of options.
    m_writer->thread = std::thread([this, options] { writerMain(options); });
    m_reader = std::make_unique<SqliteReadWorker>(options.path);
    return true;
}

void HistoryStore::writerMain(const StoreOptions& options) {
    Writer* w = m_writer.get();
    const QString name = uniqueConnectionName("writer");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        QString error;
        // After a failed open, fail() turns the store off. Every queued event then counts as done,
        // and the Failed phase releases waiting flushers and readers.
        if (!openForWriting(db, options, &error) || !prune(db, options.retentionDays, &error)) {
            db.close();
            fail(unusableText(options.path,
                              error.isEmpty() ? QStringLiteral("unknown error") : error));
            std::lock_guard lock(w->mutex);
            w->phase = Writer::Phase::Failed;
            w->done = w->enqueued;
            w->queue.clear();
            w->drained.notify_all();
        } else {
            auto lastPrune = std::chrono::steady_clock::now();
            std::vector<Event> batch;
            std::unique_lock lock(w->mutex);
            w->phase = Writer::Phase::Ready;
            w->drained.notify_all();
            for (;;) {
                // The wait lasts at most batchIntervalMs, so queued events are written at least
                // that often even with no flush and fewer than 4096 queued.
                w->wake.wait_for(lock, std::chrono::milliseconds(options.batchIntervalMs), [w] {
                    return w->stop || w->flushRequested || w->queue.size() >= WakeAtPending;
                });
                w->flushRequested = false;
                // The swap takes the whole queue at once and leaves an empty vector for record(),
                // so the mutex is held only briefly.
                batch.swap(w->queue);
                // stop is read under the same lock as the batch, so events queued after this point
                // are handled by another pass before the loop ends.
                const bool stopping = w->stop;
                lock.unlock();

                // Once the store is off, the batch is dropped unwritten, but it is still counted
                // as done below.
                if (!batch.empty() && m_active.load()) {
                    if (writeBatch(db, batch, &error))
                        m_written += qint64(batch.size());
                    else
                        fail(unusableText(options.path, error));
                }
                if (m_active.load() && std::chrono::steady_clock::now() - lastPrune >= PruneEvery) {
                    lastPrune = std::chrono::steady_clock::now();
                    if (!prune(db, options.retentionDays, &error))
                        fail(unusableText(options.path, error));
                }

                lock.lock();
                // Counted whether the batch was written or dropped, so flushers are never left
                // waiting on a store that failed.
                w->done += batch.size();
                batch.clear();
                if (!m_active.load()) {
                    // Off: whatever still arrives is discarded, flushers are released.
                    w->done += w->queue.size();
                    w->queue.clear();
                }
                w->drained.notify_all();
                // The loop ends only when stop was seen and nothing arrived meanwhile; otherwise
                // another pass writes the rest.
                if (stopping && w->queue.empty())
                    break;
            }
            lock.unlock();
            db.close();
        }
    }
    // Called after the block so that the db handle has been destroyed before its name is removed.
    QSqlDatabase::removeDatabase(name);
}

void HistoryStore::fail(const QString& message) {
    // exchange lets only the first failure store, log and emit its message; later calls return
    // here.
    if (!m_active.exchange(false))
        return;
    {
        std::lock_guard lock(m_writer->mutex);
        m_writer->lastError = message;
    }
    qCWarning(lcHistory).noquote() << message;
    // Called on the writer thread, so error is emitted from there.
    emit error(message);
}

void HistoryStore::close() {
    // Questions first: they may wait for the writer.
    m_reader.reset();
    if (!m_writer)
        return;
    // The thread is not joinable when open had no path, and then only m_active is cleared.
    // Otherwise stop makes the writer store what is queued before it ends.
    if (m_writer->thread.joinable()) {
        {
            std::lock_guard lock(m_writer->mutex);
            m_writer->stop = true;
        }
        m_writer->wake.notify_one();
        m_writer->thread.join();
    }
    // m_writer is kept, so lastError and pendingCount still answer after close.
    m_active = false;
}

void HistoryStore::record(const Event& event) {
    // Events are ignored while the store is off: not opened, failed or closed.
    if (!m_active.load(std::memory_order_relaxed))
        return;
    Writer* w = m_writer.get();
    bool wakeWriter = false;
    {
        std::lock_guard lock(w->mutex);
        // maxPending bounds the queue. An event over the limit is counted in m_dropped and never
        // reaches enqueued, so flushers do not wait for it.
        if (qsizetype(w->queue.size()) >= m_options.maxPending) {
            ++m_dropped;
            return;
        }
        w->queue.push_back(event);
        ++w->enqueued;
        // Comparing with == wakes the writer once, as the queue reaches the mark, rather than on
        // every event after it.
        wakeWriter = w->queue.size() == WakeAtPending;
    }
    if (wakeWriter)
        w->wake.notify_one();
}

void HistoryStore::flush() {
    if (!m_writer || !m_writer->thread.joinable())
        return;
    // Waits for the events enqueued up to now, not for those recorded while it waits.
    waitWritten(enqueuedCount());
}

quint64 HistoryStore::enqueuedCount() const {
    std::lock_guard lock(m_writer->mutex);
    return m_writer->enqueued;
}

void HistoryStore::waitWritten(quint64 target) {
    Writer* w = m_writer.get();
    std::unique_lock lock(w->mutex);
    // Until the open ends, done means nothing. After a failed open, done already equals enqueued,
    // so the check below returns at once.
    w->drained.wait(lock, [w] { return w->phase != Writer::Phase::Opening; });
    if (w->phase == Writer::Phase::Failed || w->done >= target)
        return;
    // The flag cuts the writer's batch interval short instead of waiting for it to run out.
    w->flushRequested = true;
    w->wake.notify_one();
    w->drained.wait(lock, [w, target] { return w->done >= target; });
}

qsizetype HistoryStore::pendingCount() const {
    if (!m_writer)
        return 0;
    std::lock_guard lock(m_writer->mutex);
    // done never exceeds enqueued, because it counts only events that were taken from the queue.
    return qsizetype(m_writer->enqueued - m_writer->done);
}

// A store that failed still answers from its file where it can: a read-only
// or locked file can often be read.
void HistoryStore::readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                              Reply<QList<Event>> reply) {
    if (!m_reader)
        return reply.finish({}, QStringLiteral("The history is not open."));
    // The target is taken on the caller's thread, so the answer includes every event recorded
    // before the question, without waiting for later ones.
    const quint64 target = enqueuedCount();
    postEvents(
        *m_reader, [this, target] { waitWritten(target); }, station, fromMs, toMs,
        std::move(reply));
}

void HistoryStore::readStations(Reply<QStringList> reply) {
    if (!m_reader)
        return reply.finish({}, QStringLiteral("The history is not open."));
    const quint64 target = enqueuedCount();
    postStations(
        *m_reader, [this, target] { waitWritten(target); }, std::move(reply));
}

void HistoryStore::writeCsv(const QString& station, qint64 fromMs, qint64 toMs,
                            const QString& fileName, const StationNames& names,
                            Reply<qint64> reply) {
    if (!m_reader)
        return reply.finish({}, QStringLiteral("The history is not open."));
    const quint64 target = enqueuedCount();
    postCsv(
        *m_reader, [this, target] { waitWritten(target); }, station, fromMs, toMs, fileName, names,
        std::move(reply));
}

// --- A reader alone -------------------------------------------------------------

HistoryReader::HistoryReader(const QString& path)
    : m_path(path), m_reader(std::make_unique<SqliteReadWorker>(path)) {}

// Destroying m_reader joins its thread after the questions already queued are answered.
HistoryReader::~HistoryReader() = default;

void HistoryReader::readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                               Reply<QList<Event>> reply) {
    // No before hook is given: a reader alone has no writer to wait for.
    postEvents(*m_reader, {}, station, fromMs, toMs, std::move(reply));
}

void HistoryReader::readStations(Reply<QStringList> reply) {
    postStations(*m_reader, {}, std::move(reply));
}

void HistoryReader::writeCsv(const QString& station, qint64 fromMs, qint64 toMs,
                             const QString& fileName, const StationNames& names,
                            Reply<qint64> reply) {
    postCsv(*m_reader, {}, station, fromMs, toMs, fileName, names, std::move(reply));
}

// --- At once, on the caller's thread ----------------------------------------------

namespace {

// A read-only connection for the duration of one call.
template <typename Fn> bool withReader(const QString& path, QString* error, Fn&& fn) {
    // error may be null, and then messages go to a local string.
    QString ignored;
    if (!error)
        error = &ignored;
    if (!QFileInfo::exists(path)) {
        *error = QStringLiteral("%1 does not exist").arg(QDir::toNativeSeparators(path));
        return false;
    }
    const QString name = uniqueConnectionName("reader");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        // version stays -1 when open fails. A -1 from schemaVersion has already set error, and fn
        // is then skipped.
        int version = -1;
        if (!db.open())
            *error = db.lastError().text();
        else if ((version = schemaVersion(db, error)) > HistorySchemaVersion)
            *error = newerVersionText(version);
        else if (version >= 0)
            ok = fn(db, error);
        // db is closed and destroyed inside the block, before removeDatabase drops its name.
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

QList<Event> HistoryStore::Read(const QString& path, const QString& station, qint64 fromMs,
                                qint64 toMs, QString* error) {
    QList<Event> events;
    // The result of withReader is not returned; a failure shows only through error.
    withReader(path, error, [&](QSqlDatabase& db, QString* e) {
        return sql::SelectEvents(db, station, fromMs, toMs, e, [&](const Event& event) {
            events.append(event);
            return true;
        });
    });
    return events;
}

QStringList HistoryStore::Stations(const QString& path, QString* error) {
    QStringList stations;
    withReader(path, error,
               [&](QSqlDatabase& db, QString* e) { return selectStations(db, &stations, e); });
    return stations;
}

QString HistoryStore::DefaultPath() {
    // AppDataLocation depends on the application and organization names set on QCoreApplication.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/history.sqlite");
}

} // namespace history
