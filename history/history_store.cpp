#include "history/history_store.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcHistory, "brantle.history")

namespace history {

namespace {

constexpr int SchemaVersion = 1;
constexpr std::size_t WakeAtPending = 4096;
constexpr auto PruneEvery = std::chrono::hours(1);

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

bool exec(QSqlDatabase& db, const QString& sql, QString* error) {
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *error = q.lastError().text();
    return false;
}

// Opens the database, switches it to WAL, makes the schema and proves that
// the file can be written (the user_version write fails on a read-only or
// foreign file before any event is lost).
bool openForWriting(QSqlDatabase& db, const StoreOptions& options, QString* error) {
    const QFileInfo info(options.path);
    if (options.createFolder)
        QDir().mkpath(info.absolutePath());
    if (!info.absoluteDir().exists()) {
        *error = QStringLiteral("its folder %1 does not exist")
                     .arg(QDir::toNativeSeparators(info.absolutePath()));
        return false;
    }
    db.setDatabaseName(options.path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options.busyTimeoutMs));
    if (!db.open()) {
        *error = db.lastError().text();
        return false;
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
    return exec(db, QStringLiteral("PRAGMA synchronous=NORMAL"), error) &&
           exec(db,
                QStringLiteral(
                    "CREATE TABLE IF NOT EXISTS events ("
                    "id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, station TEXT NOT NULL, "
                    "address TEXT NOT NULL, kind INTEGER NOT NULL, element TEXT NOT NULL, "
                    "value INTEGER NOT NULL, detail TEXT NOT NULL)"),
                error) &&
           exec(db,
                QStringLiteral(
                    "CREATE INDEX IF NOT EXISTS events_station_time ON events(station, time_ms)"),
                error) &&
           exec(db, QStringLiteral("CREATE INDEX IF NOT EXISTS events_time ON events(time_ms)"),
                error) &&
           exec(db, QStringLiteral("PRAGMA user_version=%1").arg(SchemaVersion), error);
}

bool prune(QSqlDatabase& db, int retentionDays, QString* error) {
    if (retentionDays <= 0)
        return true;
    const qint64 cutoff = QDateTime::currentMSecsSinceEpoch() - qint64(retentionDays) * 86'400'000;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM events WHERE time_ms < ?"));
    q.addBindValue(cutoff);
    if (q.exec())
        return true;
    *error = q.lastError().text();
    return false;
}

// Null strings would bind as SQL NULL; the columns hold empty texts instead.
QString notNull(const QString& s) {
    return s.isNull() ? QStringLiteral("") : s;
}

bool writeBatch(QSqlDatabase& db, const std::vector<Event>& batch, QString* error) {
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO events (time_ms, station, address, kind, element, value, detail) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)"));
    for (const Event& e : batch) {
        q.bindValue(0, e.timeMs);
        q.bindValue(1, notNull(e.station));
        q.bindValue(2, notNull(e.address));
        q.bindValue(3, int(e.kind));
        q.bindValue(4, notNull(e.element));
        q.bindValue(5, e.value);
        q.bindValue(6, notNull(e.detail));
        if (!q.exec()) {
            *error = q.lastError().text();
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

struct HistoryStore::Writer {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::vector<Event> queue;
    quint64 enqueued = 0;
    quint64 done = 0;
    bool flushRequested = false;
    bool stop = false;
    QString lastError;
};

HistoryStore::HistoryStore(QObject* parent) : QObject(parent) {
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
    close();
    m_options = options;
    m_writer = std::make_unique<Writer>();
    m_written = 0;
    m_dropped = 0;
    std::promise<QString> opened;
    std::future<QString> openResult = opened.get_future();
    Writer* w = m_writer.get();

    w->thread = std::thread([this, w, options, &opened] {
        const QString name = uniqueConnectionName("writer");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            QString error;
            if (!openForWriting(db, options, &error) || !prune(db, options.retentionDays, &error)) {
                db.close();
                opened.set_value(error.isEmpty() ? QStringLiteral("unknown error") : error);
            } else {
                opened.set_value(QString());
                auto lastPrune = std::chrono::steady_clock::now();
                std::vector<Event> batch;
                std::unique_lock lock(w->mutex);
                for (;;) {
                    w->wake.wait_for(lock, std::chrono::milliseconds(options.batchIntervalMs), [w] {
                        return w->stop || w->flushRequested || w->queue.size() >= WakeAtPending;
                    });
                    w->flushRequested = false;
                    batch.swap(w->queue);
                    const bool stopping = w->stop;
                    lock.unlock();

                    if (!batch.empty() && m_active.load()) {
                        if (writeBatch(db, batch, &error))
                            m_written += qint64(batch.size());
                        else
                            fail(unusableText(options.path, error));
                    }
                    if (m_active.load() &&
                        std::chrono::steady_clock::now() - lastPrune >= PruneEvery) {
                        lastPrune = std::chrono::steady_clock::now();
                        if (!prune(db, options.retentionDays, &error))
                            fail(unusableText(options.path, error));
                    }

                    lock.lock();
                    w->done += batch.size();
                    batch.clear();
                    if (!m_active.load()) {
                        // Off: whatever still arrives is discarded, flushers are released.
                        w->done += w->queue.size();
                        w->queue.clear();
                    }
                    w->drained.notify_all();
                    if (stopping && w->queue.empty())
                        break;
                }
                lock.unlock();
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(name);
    });

    const QString error = openResult.get();
    if (!error.isEmpty()) {
        w->thread.join();
        {
            std::lock_guard lock(w->mutex);
            w->lastError = unusableText(options.path, error);
        }
        qCWarning(lcHistory).noquote() << w->lastError;
        emit this->error(w->lastError);
        return false;
    }
    m_active = true;
    return true;
}

void HistoryStore::fail(const QString& message) {
    if (!m_active.exchange(false))
        return;
    {
        std::lock_guard lock(m_writer->mutex);
        m_writer->lastError = message;
    }
    qCWarning(lcHistory).noquote() << message;
    emit error(message);
}

void HistoryStore::close() {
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

void HistoryStore::record(const Event& event) {
    if (!m_active.load(std::memory_order_relaxed))
        return;
    Writer* w = m_writer.get();
    bool wakeWriter = false;
    {
        std::lock_guard lock(w->mutex);
        if (qsizetype(w->queue.size()) >= m_options.maxPending) {
            ++m_dropped;
            return;
        }
        w->queue.push_back(event);
        ++w->enqueued;
        wakeWriter = w->queue.size() == WakeAtPending;
    }
    if (wakeWriter)
        w->wake.notify_one();
}

void HistoryStore::flush() {
    if (!m_writer || !m_writer->thread.joinable())
        return;
    Writer* w = m_writer.get();
    std::unique_lock lock(w->mutex);
    const quint64 target = w->enqueued;
    w->flushRequested = true;
    w->wake.notify_one();
    w->drained.wait(lock, [w, target] { return w->done >= target; });
}

qsizetype HistoryStore::pendingCount() const {
    if (!m_writer)
        return 0;
    std::lock_guard lock(m_writer->mutex);
    return qsizetype(m_writer->enqueued - m_writer->done);
}

namespace {

// A read-only connection for the duration of one call.
template <typename Fn> bool withReader(const QString& path, QString* error, Fn&& fn) {
    if (!QFileInfo::exists(path)) {
        if (error)
            *error = QStringLiteral("%1 does not exist").arg(QDir::toNativeSeparators(path));
        return false;
    }
    const QString name = uniqueConnectionName("reader");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open()) {
            if (error)
                *error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            ok = fn(q);
            if (!ok && error)
                *error = q.lastError().text();
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

QList<Event> HistoryStore::Read(const QString& path, const QString& station, qint64 fromMs,
                                qint64 toMs, QString* error) {
    QList<Event> events;
    withReader(path, error, [&](QSqlQuery& q) {
        QString sql = QStringLiteral(
            "SELECT time_ms, station, address, kind, element, value, detail FROM events "
            "WHERE time_ms >= ? AND time_ms < ?");
        if (!station.isEmpty())
            sql += QStringLiteral(" AND station = ?");
        sql += QStringLiteral(" ORDER BY time_ms, id");
        if (!q.prepare(sql))
            return false;
        q.addBindValue(fromMs);
        q.addBindValue(toMs);
        if (!station.isEmpty())
            q.addBindValue(station);
        if (!q.exec())
            return false;
        while (q.next()) {
            Event e;
            e.timeMs = q.value(0).toLongLong();
            e.station = q.value(1).toString();
            e.address = q.value(2).toString();
            e.kind = EventKind(q.value(3).toInt());
            e.element = q.value(4).toString();
            e.value = q.value(5).toInt();
            e.detail = q.value(6).toString();
            events.append(e);
        }
        return true;
    });
    return events;
}

QStringList HistoryStore::Stations(const QString& path, QString* error) {
    QStringList stations;
    withReader(path, error, [&](QSqlQuery& q) {
        if (!q.exec(QStringLiteral("SELECT DISTINCT station FROM events ORDER BY station")))
            return false;
        while (q.next())
            stations.append(q.value(0).toString());
        return true;
    });
    return stations;
}

QString HistoryStore::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/history.sqlite");
}

} // namespace history
