/*
 * Stores history events in a PostgreSQL database that several nodes may share. record() appends to
 * a bounded in-memory buffer under the Writer mutex. One writer thread, with its own connection,
 * creates the schema and commits batches from the buffer's front, removing them only after commit,
 * and reconnects with a growing pause while the database is away. Reads run on a separate Reader
 * thread with another connection; each read first waits until everything recorded before it was
 * asked has been written. Advisory locks keep schema creation, pruning and the writers of other
 * nodes apart.
 */
#include "history/history_postgres.h"

#include "history/history_sql.h"
#include "history/history_store.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcHistory)

namespace history {

namespace {

// The buffer size at which record() wakes the writer before its batch interval runs out. The same
// size is part of the writer's wait condition.
constexpr std::size_t WakeAtPending = 4096;
// Rows per transaction, and per INSERT statement within it.
constexpr std::size_t MostPerBatch = 10'000;
// With 200 rows of 7 columns, one INSERT binds 1400 placeholders. A full batch of 10,000 events
// therefore takes 50 such statements.
constexpr std::size_t RowsPerStatement = 200;
// Measured on the steady clock while connected. A prune also runs on every successful connect.
constexpr auto PruneEvery = std::chrono::hours(1);
// Advisory lock keys (pg_advisory_xact_lock(int, int)): the first names this
// program ("Brnt"), the second what is locked.
constexpr int LockSpace = 0x42726e74;
// SchemaLock serialises prepareSchema across nodes. RowsLock is taken shared by each batch write
// and exclusive by prune.
constexpr int SchemaLock = 1;
constexpr int RowsLock = 2;

// QSqlDatabase connections need process-wide unique names. The atomic counter keeps names distinct
// across both threads and repeated opens, as the role followed by a sequence number.
QString uniqueConnectionName(const char* role) {
    static std::atomic<int> counter{0};
    return QStringLiteral("brantle-history-pg-%1-%2")
        .arg(QLatin1String(role))
        .arg(counter.fetch_add(1));
}

// Runs one statement without bound values. On failure only the driver's message is kept; error
// must point somewhere.
bool exec(QSqlDatabase& db, const QString& sql, QString* error) {
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *error = q.lastError().text();
    return false;
}

// connect_timeout bounds how long db.open() blocks. Options taken from the URL's query are
// appended after the fixed ones, separated by ';'.
void configure(QSqlDatabase& db, const PostgresOptions& o) {
    db.setHostName(o.host);
    db.setPort(o.port);
    db.setUserName(o.user);
    db.setPassword(o.password);
    db.setDatabaseName(o.database);
    QString options = QStringLiteral("connect_timeout=5;application_name=brantle");
    if (!o.connectOptions.isEmpty())
        options += u';' + o.connectOptions;
    db.setConnectOptions(options);
}

// Returns true and fills error when the QPSQL plugin is not available. open() checks this before
// starting any thread.
bool driverMissing(QString* error) {
    if (QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return false;
    *error = QStringLiteral("Qt's PostgreSQL driver (QPSQL) is not installed (Debian package "
                            "libqt6sql6-psql)");
    return true;
}

// Carries the refusal of a newer schema, which no retry can mend.
struct SchemaTooNew {
    // Set only by prepareSchema when the stored version is above HistorySchemaVersion. writerMain
    // then stops for good instead of retrying.
    bool set = false;
};

// The same tables, view and kinds as the SQLite file of HistorySchemaVersion,
// made once whoever comes first: the exclusive advisory lock keeps a second
// node from creating the same objects at the same moment. Ids come from an
// identity column, never from a writer.
bool prepareSchema(QSqlDatabase& db, QString* error, SchemaTooNew* tooNew) {
    // Every step runs in one transaction, so the transaction-level advisory lock is held until
    // commit or rollback. A failed step leaves no half-made schema, because PostgreSQL's DDL is
    // transactional.
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    // Always yields false, so each failure path can end with a single return.
    const auto rollback = [&] {
        db.rollback();
        return false;
    };
    // "already exists, skipping" is no news on every start but the first.
    if (!exec(db, QStringLiteral("SET LOCAL client_min_messages TO warning"), error) ||
        !exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(%1, %2)").arg(LockSpace).arg(SchemaLock),
              error) ||
        !exec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)"),
              error))
        return rollback();
    // COALESCE gives 0 for an empty schema_version table, which marks a database that has no
    // history schema yet.
    int version = 0;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT COALESCE(max(version), 0) FROM schema_version")) ||
            !q.next()) {
            *error = q.lastError().text();
            return rollback();
        }
        version = q.value(0).toInt();
    }
    // A newer version is refused before any object is changed. The rollback also undoes
    // schema_version if this call created it.
    if (version > HistorySchemaVersion) {
        *error = QStringLiteral("it was written by a newer Brantle (history schema version %1; "
                                "this version knows up to %2) and is left as it is")
                     .arg(version)
                     .arg(HistorySchemaVersion);
        tooNew->set = true;
        return rollback();
    }
    // IF NOT EXISTS and OR REPLACE make each statement harmless on an existing schema. Station
    // columns use COLLATE "C" so comparison and order are bytewise, matching selectStations and
    // closeOpenVisits. The view shows time_ms as ISO text in UTC, and shows "kind N" for numbers
    // missing from event_kinds.
    static const char* const statements[] = {
        "CREATE TABLE IF NOT EXISTS events ("
        "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, time_ms bigint NOT NULL, "
        "station text COLLATE \"C\" NOT NULL, address text NOT NULL, kind integer NOT NULL, "
        "element text NOT NULL, value integer NOT NULL, detail text NOT NULL)",
        "CREATE INDEX IF NOT EXISTS events_station_time ON events(station, time_ms)",
        "CREATE INDEX IF NOT EXISTS events_time ON events(time_ms)",
        "CREATE TABLE IF NOT EXISTS stations (station text COLLATE \"C\" PRIMARY KEY)",
        "CREATE TABLE IF NOT EXISTS event_kinds (kind integer PRIMARY KEY, name text NOT NULL)",
        "CREATE OR REPLACE VIEW events_named AS SELECT e.id, e.time_ms, "
        "to_char(timestamp 'epoch' + e.time_ms * interval '1 millisecond', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS time_utc, "
        "e.station, e.address, COALESCE(k.name, 'kind ' || e.kind) AS kind, e.element, "
        "e.value, e.detail FROM events e LEFT JOIN event_kinds k ON k.kind = e.kind",
    };
    for (const char* sql : statements)
        if (!exec(db, QString::fromLatin1(sql), error))
            return rollback();
    // Probes kind numbers 1 to 63 and stores only those EventKindName names; DO UPDATE refreshes a
    // renamed kind. The names are spliced into the SQL text as literals, so this works only while
    // none contains a quote.
    for (int kind = 1; kind < 64; ++kind) {
        const QString name = EventKindName(EventKind(kind));
        if (name == QLatin1String("unknown"))
            continue;
        if (!exec(db,
                  QStringLiteral("INSERT INTO event_kinds (kind, name) VALUES (%1, '%2') "
                                 "ON CONFLICT (kind) DO UPDATE SET name = EXCLUDED.name")
                      .arg(kind)
                      .arg(name),
                  error))
            return rollback();
    }
    // A database at version 0 gets an INSERT and an older one gets an UPDATE. An equal version
    // writes nothing here.
    if (version < HistorySchemaVersion &&
        !exec(db,
              version == 0 ? QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)")
                                 .arg(HistorySchemaVersion)
                           : QStringLiteral("UPDATE schema_version SET version = %1")
                                 .arg(HistorySchemaVersion),
              error))
        return rollback();
    if (!db.commit()) {
        *error = db.lastError().text();
        return rollback();
    }
    return true;
}

// Deletes what is older than the retention. Exclusive against every writer's
// shared lock, so that a station key is never removed while another node
// adds events for it in a transaction this one cannot see yet.
bool prune(QSqlDatabase& db, int retentionDays, QString* error) {
    // Zero or negative retention keeps every event, so nothing is locked or deleted.
    if (retentionDays <= 0)
        return true;
    // For example, 30 days is 30 × 86,400,000 = 2,592,000,000 ms before now. The qint64 cast keeps
    // the product out of int range.
    const qint64 cutoff = QDateTime::currentMSecsSinceEpoch() - qint64(retentionDays) * 86'400'000;
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    bool ok = q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1, %2)").arg(LockSpace).arg(RowsLock));
    if (ok) {
        ok = q.prepare(QStringLiteral("DELETE FROM events WHERE time_ms < ?"));
        q.addBindValue(cutoff);
        ok = ok && q.exec();
    }
    // Orphaned station keys are removed only when events were actually deleted. The stations table
    // then keeps only the keys that still have events.
    if (ok && q.numRowsAffected() > 0)
        ok = q.exec(
            QStringLiteral("DELETE FROM stations WHERE NOT EXISTS "
                           "(SELECT 1 FROM events WHERE events.station = stations.station)"));
    // q reports whichever of its steps failed last.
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

// Builds a VALUES placeholder list. For example, rowsOf(2, 3) gives "(?, ?), (?, ?), (?, ?)".
QString rowsOf(int columns, std::size_t rows) {
    QString one = QStringLiteral("(?");
    for (int i = 1; i < columns; ++i)
        one += QStringLiteral(", ?");
    one += u')';
    QStringList all;
    for (std::size_t i = 0; i < rows; ++i)
        all.append(one);
    return all.join(QStringLiteral(", "));
}

// A station that connects while its last visit in the database has no end
// was held by a node that stopped without writing it (killed, or cut off
// from the database for longer than its buffer), or is still held by a node
// that has not yet let go of it. Either way the history would read as two
// connections open at once; a Disconnected row with UncleanEndDetail, at
// the new connection's time and with the old visit's address, closes the
// old one first. A node that still held it writes its own end later as
// well. Only a station's first connect or disconnect in the batch is
// looked up: what follows it in the batch is already in order.
bool closeOpenVisits(QSqlDatabase& db, const std::vector<Event>& batch, QString* error) {
    // seen marks each station at its first Connected or Disconnected in the batch. Only a station
    // whose first such event is a Connected is looked up, since a leading Disconnected already
    // ends the previous visit in order.
    QSet<QString> seen;
    std::vector<const Event*> connects;
    for (const Event& e : batch) {
        if (e.kind != EventKind::Connected && e.kind != EventKind::Disconnected)
            continue;
        if (seen.contains(e.station))
            continue;
        seen.insert(e.station);
        if (e.kind == EventKind::Connected)
            connects.push_back(&e);
    }
    // For each candidate, the query finds the station's latest Connected or Disconnected row, with
    // ties broken by id. It inserts a Disconnected only where that row is a Connected, using the
    // new connect's time and the old row's address.
    for (std::size_t at = 0; at < connects.size(); at += RowsPerStatement) {
        const std::size_t n = std::min(RowsPerStatement, connects.size() - at);
        QStringList rows;
        for (std::size_t k = 0; k < n; ++k)
            rows.append(QStringLiteral("(?::bigint, ?::text)"));
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral(
                           "INSERT INTO events (time_ms, station, address, kind, element, value, "
                           "detail) SELECT v.t, v.s, last.address, %1, '', -1, ? "
                           "FROM (VALUES %2) AS v(t, s) CROSS JOIN LATERAL (SELECT e.kind, "
                           "e.address FROM events e WHERE e.station = v.s COLLATE \"C\" AND "
                           "e.kind IN (%1, %3) ORDER BY e.time_ms DESC, e.id DESC LIMIT 1) last "
                           "WHERE last.kind = %3")
                           .arg(int(EventKind::Disconnected))
                           .arg(rows.join(QStringLiteral(", ")))
                           .arg(int(EventKind::Connected)))) {
            *error = q.lastError().text();
            return false;
        }
        int i = 0;
        // The single detail placeholder comes before the VALUES list in the statement text, so it
        // is bound first at index 0. Each row's time and station follow it.
        q.bindValue(i++, UncleanEndDetail());
        for (std::size_t k = at; k < at + n; ++k) {
            q.bindValue(i++, connects[k]->timeMs);
            q.bindValue(i++, sql::NotNull(connects[k]->station));
        }
        if (!q.exec()) {
            *error = q.lastError().text();
            return false;
        }
    }
    return true;
}

// One transaction for the batch; rows in the order they were recorded, so
// that the identity column keeps that order within a millisecond.
bool writeBatch(QSqlDatabase& db, const std::vector<Event>& batch, QString* error) {
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    const auto failed = [&](const QSqlQuery& q) {
        *error = q.lastError().text();
        db.rollback();
        return false;
    };
    // Shared: writers on several nodes proceed together, while prune's exclusive lock waits for
    // them and they wait for it. The lock is held until this transaction ends.
    QSqlQuery lock(db);
    if (!lock.exec(QStringLiteral("SELECT pg_advisory_xact_lock_shared(%1, %2)")
                       .arg(LockSpace)
                       .arg(RowsLock)))
        return failed(lock);
    // Unclean ends are inserted before the batch's own rows, so their ids come first within the
    // transaction.
    if (!closeOpenVisits(db, batch, error)) {
        db.rollback();
        return false;
    }
    const QString insert = QStringLiteral("INSERT INTO events (time_ms, station, address, kind, "
                                          "element, value, detail) VALUES ");
    QSqlQuery full(db);
    bool fullPrepared = false;
    for (std::size_t at = 0; at < batch.size(); at += RowsPerStatement) {
        const std::size_t n = std::min(RowsPerStatement, batch.size() - at);
        QSqlQuery partial(db);
        // Full 200-row chunks reuse one prepared statement, and only a shorter final chunk is
        // prepared separately. For example, 450 events run as chunks of 200, 200 and 50 with two
        // prepares.
        QSqlQuery& q = n == RowsPerStatement ? full : partial;
        if (n < RowsPerStatement || !fullPrepared) {
            if (!q.prepare(insert + rowsOf(7, n)))
                return failed(q);
            fullPrepared = fullPrepared || n == RowsPerStatement;
        }
        // Seven values per row, in the column order of insert; i runs across all n rows of the
        // chunk.
        int i = 0;
        for (std::size_t k = at; k < at + n; ++k) {
            const Event& e = batch[k];
            q.bindValue(i++, e.timeMs);
            q.bindValue(i++, sql::NotNull(e.station));
            q.bindValue(i++, sql::NotNull(e.address));
            q.bindValue(i++, int(e.kind));
            q.bindValue(i++, sql::NotNull(e.element));
            q.bindValue(i++, e.value);
            q.bindValue(i++, sql::NotNull(e.detail));
        }
        if (!q.exec())
            return failed(q);
    }
    // Sorted: two nodes adding the same new keys take their row locks in the
    // same order and cannot deadlock.
    QStringList stations;
    for (const Event& e : batch)
        stations.append(sql::NotNull(e.station));
    stations.sort();
    stations.removeDuplicates();
    // Station keys are inserted in chunks of RowsPerStatement as well. ON CONFLICT DO NOTHING
    // makes already known keys harmless.
    for (qsizetype at = 0; at < stations.size(); at += qsizetype(RowsPerStatement)) {
        const qsizetype n = std::min(qsizetype(RowsPerStatement), stations.size() - at);
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral("INSERT INTO stations (station) VALUES ") +
                       rowsOf(1, std::size_t(n)) + QStringLiteral(" ON CONFLICT DO NOTHING")))
            return failed(q);
        for (qsizetype k = 0; k < n; ++k)
            q.bindValue(int(k), stations[at + k]);
        if (!q.exec())
            return failed(q);
    }
    // Rows and station keys become visible to other connections together, at this commit.
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

// Lists every known station key in bytewise order. The query is forward-only because each row is
// read once.
bool selectStations(QSqlDatabase& db, QStringList* stations, QString* error) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT station FROM stations ORDER BY station COLLATE \"C\""))) {
        *error = q.lastError().text();
        return false;
    }
    while (q.next())
        stations->append(q.value(0).toString());
    return true;
}

} // namespace

// The detail text of the Disconnected rows that closeOpenVisits inserts.
QString UncleanEndDetail() {
    return QStringLiteral("unclean end: connected again with no end recorded");
}

// --- Options ---------------------------------------------------------------------

QString PostgresOptions::url() const {
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += QString::fromUtf8(QUrl::toPercentEncoding(user)) + u'@';
    text += host.contains(u':') ? u'[' + host + u']' : host;
    text += u':' + QString::number(port);
    if (!database.isEmpty())
        text += u'/' + QString::fromUtf8(QUrl::toPercentEncoding(database));
    return text;
}

// A case-insensitive check of the two accepted scheme prefixes only; nothing else is parsed.
bool IsPostgresUrl(const QString& text) {
    return text.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

std::optional<PostgresOptions> ParsePostgresUrl(const QString& text, QString* error) {
    const auto refuse = [&](const QString& why) -> std::optional<PostgresOptions> {
        *error = why;
        return std::nullopt;
    };
    if (!IsPostgresUrl(text))
        return refuse(QStringLiteral("'%1' is not a postgresql:// URL").arg(text.left(200)));
    // Checked on the text too: QUrl forgets an empty password ("user:@").
    const QString authority = text.section(u'/', 2, 2);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.password().isEmpty() || authority.section(u'@', 0, -2).contains(u':'))
        return refuse(QStringLiteral(
            "the history database's URL must not carry a password (it would show in the process "
            "list); give it in a file with --history-password-file, or in BRANTLE_HISTORY_PASSWORD "
            "or PGPASSWORD"));
    // The password check runs before the validity check, so a malformed URL that carries a
    // password is refused for the password.
    if (!url.isValid())
        return refuse(QStringLiteral("'%1' is not a valid URL (%2)")
                          .arg(text.left(200), url.errorString()));
    PostgresOptions o;
    o.host = url.host();
    if (o.host.isEmpty())
        return refuse(QStringLiteral("'%1' names no host").arg(text.left(200)));
    // Port 5432 is used when the URL gives none.
    o.port = url.port(5432);
    if (o.port < 1 || o.port > 65535)
        return refuse(QStringLiteral("'%1' names no valid port").arg(text.left(200)));
    o.user = url.userName();
    // "/db" becomes "db". An empty path leaves the database name empty, and configure passes it on
    // as it is.
    o.database = url.path().mid(1);
    if (o.database.contains(u'/'))
        return refuse(QStringLiteral("'%1' names more than a database").arg(text.left(200)));
    QStringList options;
    // Each query item becomes key=value in the connect options; for example, ?sslmode=require
    // gives sslmode=require. A ';' in a value would start another option, so it is refused.
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0 ||
            key.compare(QLatin1String("passfile"), Qt::CaseInsensitive) == 0)
            return refuse(QStringLiteral("the history database's URL must not carry a password; "
                                         "give it with --history-password-file"));
        if (key.isEmpty() || value.contains(u';'))
            return refuse(QStringLiteral("'%1' has an unusable parameter").arg(text.left(200)));
        options.append(key + u'=' + value);
    }
    o.connectOptions = options.join(u';');
    return o;
}

// Without a file, the password comes from BRANTLE_HISTORY_PASSWORD and may be empty. With a file,
// only its first line, bounded in length, is read.
bool ReadPostgresPassword(const QString& passwordFile, QString* password, QString* error) {
    if (passwordFile.isEmpty()) {
        *password = qEnvironmentVariable("BRANTLE_HISTORY_PASSWORD");
        return true;
    }
    QFile file(passwordFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the password file %1 cannot be read: %2")
                     .arg(passwordFile, file.errorString());
        return false;
    }
    // The first line, without its line end: an editor's final newline does not
    // belong to the password.
    QByteArray line = file.readLine(4096);
    // Strips CR and LF in any mix, so a CRLF file gives the same password as an LF one.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

// --- Reading -----------------------------------------------------------------------

// One thread that answers questions in the order they were asked, through a
// connection of its own, opened at the first question and again after it
// broke (the database may have restarted in between).
class PostgresHistory::Reader {
public:
    using Task = std::function<void(Reader&)>;

    // run() creates the connection on the new thread, because a Qt SQL connection may be used only
    // on the thread that created it.
    explicit Reader(PostgresOptions options) : m_options(std::move(options)) {
        m_thread = std::thread([this] { run(); });
    }
    // Sets stop and joins the thread. run() still works through every queued task before exiting,
    // so each posted reply is answered.
    ~Reader() {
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

    // Answers with the result, or the error. A question that fails on a
    // connection that was open is asked once more on a new one: the
    // database may have restarted since.
    template <typename T, typename Fn> void answer(const Reply<T>& reply, Fn&& fn) {
        // If a query fails on a connection that was open, the connection is closed and the loop
        // opens a new one and tries once more. If the connection was closed to begin with, the
        // failure stands. On any error the value is reset, so a reply never carries partial rows.
        T value{};
        QString error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool wasOpen = m_db.isOpen();
            if (!wasOpen && !m_db.open()) {
                error = QStringLiteral("The history database %1 is not reachable: %2")
                            .arg(m_options.url(), m_db.lastError().text().simplified());
                break;
            }
            value = T{};
            error.clear();
            if (fn(m_db, value, error))
                break;
            m_db.close();
            if (!wasOpen)
                break;
        }
        if (!error.isEmpty())
            value = T{};
        reply.finish(std::move(value), error);
    }

private:
    void run() {
        const QString name = uniqueConnectionName("reader");
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        configure(m_db, m_options);
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Wakes for a task or for stop. Each task runs with the mutex released, so post() does
            // not block behind a running question.
            m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty())
                break; // stopping, every question answered
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task(*this);
            lock.lock();
        }
        lock.unlock();
        m_db.close();
        // The last handle is dropped before removeDatabase, so that no copy of the connection is
        // still alive when it is removed.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }

    PostgresOptions m_options;
    QSqlDatabase m_db;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    bool m_stop = false;
};

// --- Writing -----------------------------------------------------------------------

struct PostgresHistory::Writer {
    // Opening: the first connection attempt is under way; Up: connected;
    // Away: not reachable, events wait in the buffer; Failed: off for good.
    enum class Link { Opening, Up, Away, Failed };
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable wake;
    // progress tells waiters about changes to done and link; wake rouses the writer thread.
    std::condition_variable progress;
    // What is not stored yet, oldest first. The writer copies a batch from
    // its front and removes it only once committed, so a connection lost
    // in the middle loses nothing.
    std::deque<Event> buffer;
    // enqueued counts events accepted into the buffer, and done counts those committed or given
    // up. waitWritten compares the two.
    quint64 enqueued = 0;
    quint64 done = 0;
    Link link = Link::Opening;
    // Set by waitWritten so the writer cuts its batch interval short.
    bool flushRequested = false;
    bool stop = false;
    // Shared by record()'s full-buffer notice and the writer's resume message, which reports the
    // drops and resets both.
    bool overflowTold = false;
    qint64 droppedSinceTold = 0;
    QString lastError;
};

PostgresHistory::PostgresHistory(QObject* parent) : HistoryService(parent) {
    // Registration lets Event travel in QVariant and queued signal connections.
    qRegisterMetaType<history::Event>();
}

PostgresHistory::~PostgresHistory() {
    close();
}

QString PostgresHistory::lastError() const {
    if (!m_writer)
        return {};
    std::lock_guard lock(m_writer->mutex);
    return m_writer->lastError;
}

// Each open starts from a new Writer and zeroed counters. On a bad configuration it reports the
// problem and returns false, with m_active left false, so record() ignores events.
bool PostgresHistory::open(const PostgresOptions& options) {
    close();
    m_options = options;
    m_writer = std::make_unique<Writer>();
    m_written = 0;
    m_dropped = 0;
    QString problem;
    if (options.host.isEmpty())
        problem = QStringLiteral("no host");
    else
        driverMissing(&problem);
    if (!problem.isEmpty()) {
        m_writer->lastError =
            QStringLiteral("History database %1 cannot be used: %2. Brantle goes on polling "
                           "without history.")
                .arg(options.url(), problem);
        qCWarning(lcHistory).noquote() << m_writer->lastError;
        emit error(m_writer->lastError);
        return false;
    }
    m_active = true;
    // The thread reads m_options and m_writer, which are set above and stay in place until close()
    // joins it.
    m_writer->thread = std::thread([this] { writerMain(); });
    m_reader = std::make_unique<Reader>(options);
    return true;
}

void PostgresHistory::writerMain() {
    Writer* w = m_writer.get();
    const PostgresOptions& o = m_options;
    const QString name = uniqueConnectionName("writer");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        configure(db, o);
        bool connected = false;
        // Set while events wait for a database that is away; told once per
        // outage, cleared by the first batch that is stored again.
        bool outageTold = false;
        // The pause doubles after each failure in a row, up to reconnectMostMs. For example, a
        // first value of 1 s and a most of 8 s give 1, 2, 4, 8, 8 s. A stored batch resets it.
        auto backoff = std::chrono::milliseconds(o.reconnectFirstMs);
        auto lastPrune = std::chrono::steady_clock::now();
        std::vector<Event> batch;
        const auto setLink = [&](Writer::Link link) {
            std::lock_guard lock(w->mutex);
            w->link = link;
            w->progress.notify_all();
        };
        // Stores the reason and marks the link Away on every failure, but logs and emits the
        // notice only once per outage.
        const auto away = [&](const QString& what, const QString& reason) {
            db.close();
            connected = false;
            m_connected = false;
            setLink(Writer::Link::Away);
            {
                std::lock_guard lock(w->mutex);
                w->lastError = reason;
            }
            if (outageTold)
                return;
            outageTold = true;
            const QString message =
                QStringLiteral("History database %1 %2: %3. Up to %4 events wait in memory and "
                               "are written when it is back.")
                    .arg(o.url(), what, reason.simplified())
                    .arg(o.bufferLimit);
            qCWarning(lcHistory).noquote() << message;
            emit notice(message, true);
        };
        // Waits before the next attempt, longer after every failure in a
        // row; true when the history is closing.
        const auto pause = [&] {
            std::unique_lock lock(w->mutex);
            // Returns early with true once stop is set.
            const bool stopping = w->wake.wait_for(lock, backoff, [w] { return w->stop; });
            backoff = std::min(backoff * 2, std::chrono::milliseconds(o.reconnectMostMs));
            return stopping;
        };
        // A connection that still answers was refused the statement (rights,
        // a full disk), it was not lost: the message says which.
        const auto failedOn = [&](const QString& error) {
            const bool lost = !db.isOpen() || !QSqlQuery(db).exec(QStringLiteral("SELECT 1"));
            away(lost ? QStringLiteral("was lost") : QStringLiteral("cannot be written"), error);
        };
        for (;;) {
            // Each connect or reconnect runs the schema step and a prune before any batch is
            // written.
            if (!connected) {
                QString error;
                SchemaTooNew tooNew;
                if (db.open() && prepareSchema(db, &error, &tooNew) &&
                    prune(db, o.retentionDays, &error)) {
                    connected = true;
                    m_connected = true;
                    lastPrune = std::chrono::steady_clock::now();
                    setLink(Writer::Link::Up);
                } else if (tooNew.set) {
                    db.close();
                    fail(QStringLiteral("History database %1 cannot be used: %2. Brantle goes on "
                                        "polling without history.")
                             .arg(o.url(), error));
                    std::lock_guard lock(w->mutex);
                    w->link = Writer::Link::Failed;
                    w->done = w->enqueued;
                    w->buffer.clear();
                    w->progress.notify_all();
                    break;
                } else {
                    // An open connection here means the schema step or the prune was refused; a
                    // closed one means it was never reached.
                    const bool reached = db.isOpen();
                    if (error.isEmpty())
                        error = db.lastError().text();
                    away(reached ? QStringLiteral("cannot be written")
                                 : QStringLiteral("is not reachable"),
                         error);
                    if (pause())
                        break;
                    continue;
                }
            }

            std::unique_lock lock(w->mutex);
            // Sleeps up to batchIntervalMs unless stop, a flush or WakeAtPending waiting events
            // end the wait early. For example, a burst of 4096 records wakes it at once.
            w->wake.wait_for(lock, std::chrono::milliseconds(o.batchIntervalMs), [w] {
                return w->stop || w->flushRequested || w->buffer.size() >= WakeAtPending;
            });
            w->flushRequested = false;
            // Copies at most MostPerBatch events from the front; the buffer keeps them until the
            // commit.
            const std::size_t n = std::min(w->buffer.size(), MostPerBatch);
            batch.assign(w->buffer.begin(), w->buffer.begin() + qsizetype(n));
            // stop is read under the same lock as the copy. After stopping, the loop ends only
            // once a later check finds the buffer empty.
            const bool stopping = w->stop;
            lock.unlock();

            if (!batch.empty()) {
                QString error;
                if (!writeBatch(db, batch, &error)) {
                    failedOn(error);
                    // The batch stays in the buffer for the next attempt;
                    // closing, what waits is given up (and counted below)
                    // rather than holding up the end.
                    if (pause())
                        break;
                    continue;
                }
                // m_written is touched only by this thread's successes, outside the mutex.
                m_written += qint64(batch.size());
                backoff = std::chrono::milliseconds(o.reconnectFirstMs);
                QString resumed;
                lock.lock();
                w->buffer.erase(w->buffer.begin(), w->buffer.begin() + qsizetype(batch.size()));
                w->done += batch.size();
                const qsizetype left = qsizetype(w->buffer.size());
                // A resume notice follows a reported outage at the first stored batch, or a
                // reported overflow once the buffer has drained.
                if (outageTold || (w->overflowTold && left == 0)) {
                    resumed = QStringLiteral("History database %1 takes events again").arg(o.url());
                    if (w->droppedSinceTold > 0)
                        resumed += QStringLiteral("; %1 events were dropped while the buffer was full")
                                       .arg(w->droppedSinceTold);
                    resumed += u'.';
                    w->overflowTold = false;
                    w->droppedSinceTold = 0;
                    outageTold = false;
                }
                w->progress.notify_all();
                lock.unlock();
                batch.clear();
                if (!resumed.isEmpty()) {
                    qCInfo(lcHistory).noquote() << resumed;
                    emit notice(resumed, false);
                }
            }
            // Roughly hourly. A failed prune is handled like a failed batch: the link goes Away
            // and a reconnect follows.
            if (std::chrono::steady_clock::now() - lastPrune >= PruneEvery) {
                lastPrune = std::chrono::steady_clock::now();
                QString error;
                if (!prune(db, o.retentionDays, &error)) {
                    failedOn(error);
                    if (pause())
                        break;
                    continue;
                }
            }
            lock.lock();
            // Stop leads to exit only after every buffered event is stored, or, when the database
            // is away, after pause() reports stop.
            const bool finished = stopping && w->buffer.empty();
            lock.unlock();
            if (finished)
                break;
        }
        db.close();
        m_connected = false;
        std::lock_guard lock(w->mutex);
        // Events still buffered at exit are logged as a count and discarded. Setting done to
        // enqueued releases every waiter.
        if (!w->buffer.empty())
            qCWarning(lcHistory).noquote()
                << QStringLiteral("History database %1 is not reachable: %2 events were not "
                                  "written.")
                       .arg(o.url())
                       .arg(w->buffer.size());
        w->done = w->enqueued;
        w->buffer.clear();
        // A Failed link stays Failed; any other ends as Away.
        if (w->link != Writer::Link::Failed)
            w->link = Writer::Link::Away;
        w->progress.notify_all();
    }
    // Comes after the block so that db, the last handle, has been destroyed first.
    QSqlDatabase::removeDatabase(name);
}

void PostgresHistory::fail(const QString& message) {
    // The exchange makes fail() act only once; later calls return without a message.
    if (!m_active.exchange(false))
        return;
    {
        std::lock_guard lock(m_writer->mutex);
        m_writer->lastError = message;
    }
    qCWarning(lcHistory).noquote() << message;
    emit error(message);
}

// A second call finds no reader and no joinable thread and only clears m_active. m_writer is kept,
// so lastError() still answers.
void PostgresHistory::close() {
    // Questions first: they may wait for the writer.
    m_reader.reset();
    if (!m_writer)
        return;
    if (m_writer->thread.joinable()) {
        {
            std::lock_guard lock(m_writer->mutex);
            m_writer->stop = true;
        }
        m_writer->wake.notify_one();
        m_writer->thread.join();
    }
    m_active = false;
}

void PostgresHistory::record(const Event& event) {
    // A relaxed load: events that arrive while the flag changes may be either dropped or taken.
    if (!m_active.load(std::memory_order_relaxed))
        return;
    Writer* w = m_writer.get();
    bool wakeWriter = false;
    QString overflow;
    {
        std::lock_guard lock(w->mutex);
        // When the buffer holds bufferLimit events, the new event is dropped and counted. Only the
        // first drop since the last resume message produces a notice.
        if (qsizetype(w->buffer.size()) >= m_options.bufferLimit) {
            ++m_dropped;
            ++w->droppedSinceTold;
            if (!w->overflowTold) {
                w->overflowTold = true;
                overflow = QStringLiteral("History buffer for %1 is full (%2 events): newer "
                                          "events are dropped and counted until the database "
                                          "takes them again.")
                               .arg(m_options.url())
                               .arg(m_options.bufferLimit);
            }
        } else {
            w->buffer.push_back(event);
            ++w->enqueued;
            // Notifies only when the buffer reaches exactly WakeAtPending, not on every record
            // above it.
            wakeWriter = w->buffer.size() == WakeAtPending;
        }
    }
    if (!overflow.isEmpty()) {
        qCWarning(lcHistory).noquote() << overflow;
        emit notice(overflow, true);
    }
    if (wakeWriter)
        w->wake.notify_one();
}

// Waits until everything recorded so far is written, or until the link is not Up. Returns at once
// when open never started the thread.
void PostgresHistory::flush() {
    if (!m_writer || !m_writer->thread.joinable())
        return;
    waitWritten(enqueuedCount());
}

// Requires m_writer, which exists whenever a reader or writer thread does.
quint64 PostgresHistory::enqueuedCount() const {
    std::lock_guard lock(m_writer->mutex);
    return m_writer->enqueued;
}

void PostgresHistory::waitWritten(quint64 target) {
    Writer* w = m_writer.get();
    std::unique_lock lock(w->mutex);
    // First waits out the initial connection attempt, so a flush right after open does not give up
    // only because the link is still Opening. If the link is Away or Failed it returns without
    // waiting.
    w->progress.wait(lock, [w] { return w->link != Writer::Link::Opening; });
    if (w->done >= target || w->link != Writer::Link::Up)
        return;
    w->flushRequested = true;
    w->wake.notify_one();
    w->progress.wait(lock,
                     [w, target] { return w->done >= target || w->link != Writer::Link::Up; });
}

qsizetype PostgresHistory::pendingCount() const {
    if (!m_writer)
        return 0;
    std::lock_guard lock(m_writer->mutex);
    return qsizetype(m_writer->buffer.size());
}

void PostgresHistory::readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                                 Reply<QList<Event>> reply) {
    if (!m_reader)
        return reply.finish({}, QStringLiteral("The history is not open."));
    // target is taken on the caller's thread when the question is asked. The reader waits for it
    // before querying, so events recorded earlier are included whenever the link is Up.
    const quint64 target = enqueuedCount();
    m_reader->post([=, this, reply = std::move(reply)](Reader& r) {
        waitWritten(target);
        r.answer(reply, [&](QSqlDatabase& db, QList<Event>& events, QString& error) {
            return sql::SelectEvents(db, station, fromMs, toMs, &error, [&](const Event& e) {
                events.append(e);
                return true;
            });
        });
    });
}

void PostgresHistory::readStations(Reply<QStringList> reply) {
    if (!m_reader)
        return reply.finish({}, QStringLiteral("The history is not open."));
    // The same as readEvents: the queued question waits for what was recorded before it was asked.
    const quint64 target = enqueuedCount();
    m_reader->post([=, this, reply = std::move(reply)](Reader& r) {
        waitWritten(target);
        r.answer(reply, [&](QSqlDatabase& db, QStringList& stations, QString& error) {
            return selectStations(db, &stations, &error);
        });
    });
}

void PostgresHistory::writeCsv(const QString& station, qint64 fromMs, qint64 toMs,
                               const QString& fileName, const StationNames& names,
                               Reply<qint64> reply) {
    if (!m_reader)
        return reply.finish({}, QStringLiteral("The history is not open."));
    const quint64 target = enqueuedCount();
    m_reader->post([=, this, reply = std::move(reply)](Reader& r) {
        waitWritten(target);
        // Returning true with error set still ends the retry loop; answer() then resets rows to 0
        // because the error text is not empty.
        r.answer(reply, [&](QSqlDatabase& db, qint64& rows, QString& error) {
            // A file that cannot be written is no reason to reconnect.
            return sql::ExportEvents(db, station, fromMs, toMs, fileName, names, &rows, &error) ||
                   db.lastError().type() == QSqlError::NoError;
        });
    });
}

} // namespace history
