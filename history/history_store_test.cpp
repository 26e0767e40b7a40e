/*
 * Tests the SQLite history store end to end: each case opens a store on a file in a temporary
 * folder, records events and checks the outcome through the store's counters and error() signal,
 * and through connections of its own (the static Read and Stations helpers or a plain
 * QSqlDatabase). The cases cover ordered read-back and the named view, files that cannot be used,
 * a lock held by another connection, pruning by retention, the pending bound, schema migration,
 * and opening while another writer holds the file. The writer opens, migrates and prunes on its
 * own thread, so every result is checked only after flush() or close() has returned.
 */
#include "history/history_store.h"
#include "test_messages.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

using history::Event;
using history::EventKind;
using history::HistorySchemaVersion;
using history::HistoryStore;

namespace {

// Every event made here has the same station and address, so a test that needs a second station
// changes the station field afterwards.
Event makeEvent(qint64 t, EventKind kind, const QString& element = {}, int value = -1,
                const QString& detail = {}) {
    return Event{
        t,     QStringLiteral("1@10.0.0.7"), QStringLiteral("10.0.0.7:40001"), kind, element, value,
        detail};
}

// A short batch interval keeps flush() quick, and a 100 ms busy timeout makes a locked file fail
// fast instead of after the 2000 ms default.
history::StoreOptions optionsFor(const QString& path) {
    history::StoreOptions o;
    o.path = path;
    o.batchIntervalMs = 20;
    o.busyTimeoutMs = 100;
    return o;
}

// Root ignores permission bits, so a read-only file for root is an immutable one.
bool makeReadOnly(const QString& path) {
    // Clears every write bit; for a user other than root that alone makes writes fail.
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                         QFileDevice::ReadOther))
        return false;
    if (geteuid() != 0)
        return true;
    // As root, sets the immutable attribute through the file-flags ioctl on an open descriptor; a
    // failed get or set makes the function return false.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// Undoes the immutable flag set by makeReadOnly so the temporary folder can be deleted; failures
// are ignored, as a file without the flag needs nothing.
void clearImmutable(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

} // namespace

TEST(HistoryStore, AStationVisitIsStoredAndReadBackInOrderWithItsTimes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    HistoryStore store;
    ASSERT_TRUE(store.open(optionsFor(path))) << store.lastError().toStdString();

    // A minute in the past, so every event is well inside the default 90-day retention and the
    // whole visit lies before now.
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 60'000;
    const QList<Event> visit{
        makeEvent(t0, EventKind::Connected),
        makeEvent(t0 + 100, EventKind::InputChanged, QStringLiteral("X0"), 1),
        makeEvent(t0 + 100, EventKind::InputChanged, QStringLiteral("X2"), 1),
        makeEvent(t0 + 20'100, EventKind::InputChanged, QStringLiteral("X0"), 0),
        makeEvent(t0 + 25'000, EventKind::OutputSwitched, QStringLiteral("Y1"), 1,
                  QStringLiteral("on")),
        makeEvent(t0 + 25'050, EventKind::OutputChanged, QStringLiteral("Y1"), 1),
        makeEvent(t0 + 40'100, EventKind::CommandFailed, {}, -1, QStringLiteral("InGet")),
        makeEvent(t0 + 41'000, EventKind::Disconnected),
    };
    for (const Event& e : visit)
        store.record(e);
    // The second station's event falls between the visit's rows in time (t0 + 5); it must stay out
    // of the per-station read but appear in the all-stations read and in the station list.
    Event other = makeEvent(t0 + 5, EventKind::Connected);
    other.station = QStringLiteral("1@10.0.0.8");
    store.record(other);
    store.flush();
    EXPECT_EQ(store.pendingCount(), 0);
    // Nine rows written: the eight visit events plus the other station's one.
    EXPECT_EQ(store.writtenCount(), visit.size() + 1);

    QString error;
    EXPECT_EQ(HistoryStore::Read(path, visit.first().station, t0, t0 + 60'000, &error), visit)
        << error.toStdString();
    EXPECT_EQ(HistoryStore::Read(path, {}, t0, t0 + 60'000).size(), visit.size() + 1)
        << "all stations";
    // Traced: from t0 + 100 up to t0 + 25'000 keeps the two inputs at t0 + 100 and the one at t0 +
    // 20'100, while the switch at exactly t0 + 25'000 is left out, giving 3.
    EXPECT_EQ(HistoryStore::Read(path, visit.first().station, t0 + 100, t0 + 25'000).size(), 3)
        << "the range includes its start and excludes its end";
    EXPECT_EQ(HistoryStore::Stations(path),
              (QStringList{QStringLiteral("1@10.0.0.7"), QStringLiteral("1@10.0.0.8")}));

    // The store is closed before the file is inspected through a separate connection, where the
    // journal mode must read wal.
    store.close();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("wal"));
    // The view for one's own queries: the kind and the time in words.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT kind, time_utc, element FROM events_named "
                                      "WHERE station = '1@10.0.0.7' ORDER BY time_ms, id")));
    QStringList named;
    while (q.next())
        named << q.value(0).toString() + u' ' + q.value(2).toString();
    // Each row becomes its kind name, a space and its element, so rows without an element end in a
    // space, such as "connected ".
    EXPECT_EQ(named, QStringLiteral("connected |input X0|input X2|input X0|switched Y1|output Y1|"
                                    "failed |disconnected ")
                         .split(u'|'));
    // The lowest id is the first event recorded, at t0, so its time_utc must equal t0 as an ISO
    // string with milliseconds in UTC.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT time_utc FROM events_named ORDER BY id LIMIT 1")) &&
                q.next());
    EXPECT_EQ(q.value(0).toString(),
              QDateTime::fromMSecsSinceEpoch(t0, Qt::UTC).toString(Qt::ISODateWithMs));
    // The query is finished, the database closed and the handle emptied before removeDatabase,
    // which expects no live users of the connection.
    q.finish();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

TEST(HistoryStore, AnUnusableFileIsReportedClearlyAndRecordingBecomesANoOp) {
    QTemporaryDir dir;
    const QString readOnly = dir.filePath(QStringLiteral("readonly.sqlite"));
    {
        // A store opened and destroyed here leaves a real database file, which is then made
        // read-only.
        HistoryStore seed;
        ASSERT_TRUE(seed.open(optionsFor(readOnly)));
    }
    ASSERT_TRUE(makeReadOnly(readOnly)) << "cannot make a read-only file here";
    const QString notADatabase = dir.filePath(QStringLiteral("notes.sqlite"));
    {
        QFile f(notADatabase);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x': a file that exists but is not SQLite.
        f.write(QByteArray(4096, 'x'));
    }
    // Three levels of folders that do not exist; createFolder stays false in optionsFor, so the
    // store must not make them.
    const QString missingFolder = dir.filePath(QStringLiteral("no/such/folder/history.sqlite"));

    const struct {
        const char* what;
        QString path;
        const char* reason;
    } cases[] = {
        {"read-only file", readOnly, "readonly"},
        {"not a database", notADatabase, "not a database"},
        {"missing folder", missingFolder, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case expects exactly one warning matching "cannot be used", counted at the end of
        // the iteration.
        testsupport::ExpectedMessage warned(QtWarningMsg,
                                            QRegularExpression(QStringLiteral("cannot be used")));
        HistoryStore store;
        QSignalSpy errors(&store, &HistoryStore::error);
        // The file is opened on the writer's thread; flush() waits for that.
        EXPECT_TRUE(store.open(optionsFor(c.path)));
        store.flush();
        EXPECT_FALSE(store.isActive());
        ASSERT_EQ(errors.size(), 1);
        const QString message = errors.at(0).at(0).toString();
        // The message must name the file, carry the case's reason in any case of letters and end
        // with the sentence that polling goes on.
        EXPECT_TRUE(message.contains(c.path)) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String(c.reason), Qt::CaseInsensitive))
            << message.toStdString();
        EXPECT_TRUE(message.endsWith(QStringLiteral("Brantle goes on polling without history.")));
        // Once the store is off, a record queues nothing, so pendingCount stays 0 even after
        // flush.
        store.record(makeEvent(1, EventKind::Connected));
        store.flush();
        EXPECT_EQ(store.pendingCount(), 0);
        EXPECT_EQ(warned.count(), 1);
    }
    // The immutable flag is cleared so the temporary folder can be removed, and the failed open
    // must not have created the missing folder's file.
    clearImmutable(readOnly);
    EXPECT_FALSE(QFile::exists(missingFolder));
}

TEST(HistoryStore, ADatabaseLockedByAnotherWriterTurnsTheStoreOffWithAMessage) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    HistoryStore store;
    ASSERT_TRUE(store.open(optionsFor(path)));
    QSignalSpy errors(&store, &HistoryStore::error);

    // A second connection takes an exclusive lock after the store opened, so the store's first
    // write meets the lock.
    QSqlDatabase other =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
    other.setDatabaseName(path);
    ASSERT_TRUE(other.open());
    QSqlQuery lock(other);
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    {
        testsupport::ExpectedMessage warned(QtWarningMsg,
                                            QRegularExpression(QStringLiteral("cannot be used")));
        store.record(makeEvent(1000, EventKind::Connected));
        store.flush();
        // The signal comes from the writer thread and may already have arrived during flush(), so
        // either a new emission within two seconds or one already caught passes.
        ASSERT_TRUE(errors.wait(2000) || errors.size() == 1);
        EXPECT_TRUE(
            errors.at(0).at(0).toString().contains(QStringLiteral("locked"), Qt::CaseInsensitive))
            << errors.at(0).at(0).toString().toStdString();
        EXPECT_EQ(warned.count(), 1);
    }
    EXPECT_FALSE(store.isActive());
    store.record(makeEvent(2000, EventKind::Disconnected));
    EXPECT_EQ(store.pendingCount(), 0) << "nothing queues up once the store is off";
    // Rollback, finish, close and emptying the handle all come before removeDatabase.
    lock.exec(QStringLiteral("ROLLBACK"));
    lock.finish();
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
}

TEST(HistoryStore, RowsOlderThanTheRetentionArePruned) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 day = 86'400'000;
    {
        HistoryStore store;
        auto options = optionsFor(path);
        options.retentionDays = 0; // keep everything while seeding
        ASSERT_TRUE(store.open(options));
        // Four events at 100 days, 31 days, 29 days and one second ago; with the later 30-day
        // retention only the first two are older than the cutoff.
        store.record(makeEvent(now - 100 * day, EventKind::Connected));
        store.record(makeEvent(now - 31 * day, EventKind::Disconnected));
        store.record(makeEvent(now - 29 * day, EventKind::Connected));
        store.record(makeEvent(now - 1000, EventKind::InputChanged, QStringLiteral("X1"), 1));
    }
    // The first store is destroyed at the closing brace, and all four rows are expected in the
    // file afterwards.
    EXPECT_EQ(HistoryStore::Read(path, {}, 0, now + 1).size(), 4)
        << "closing writes what was queued";

    HistoryStore store;
    auto options = optionsFor(path);
    options.retentionDays = 30;
    ASSERT_TRUE(store.open(options));
    store.flush(); // the writer prunes as it opens the file, on its own thread
    const QList<Event> kept = HistoryStore::Read(path, {}, 0, now + 1);
    // Traced: the 100- and 31-day rows are pruned, leaving the 29-day row first (reads are oldest
    // first) and the one-second-old input second.
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].timeMs, now - 29 * day);
    EXPECT_EQ(kept[1].element, QStringLiteral("X1"));
}

TEST(HistoryStore, RecordsBeyondThePendingBoundAreDroppedAndCounted) {
    QTemporaryDir dir;
    HistoryStore store;
    auto options = optionsFor(dir.filePath(QStringLiteral("history.sqlite")));
    options.maxPending = 10;
    options.batchIntervalMs = 60'000; // the writer sleeps while the queue fills
    ASSERT_TRUE(store.open(options));
    // 25 records against a bound of 10: the first 10 wait in the queue and the other 15 are
    // dropped and counted; the value alternates 0 and 1 through i & 1.
    for (int i = 0; i < 25; ++i)
        store.record(makeEvent(i, EventKind::InputChanged, QStringLiteral("X0"), i & 1));
    EXPECT_EQ(store.pendingCount(), 10);
    EXPECT_EQ(store.droppedCount(), 15);
    store.flush();
    // Only the ten queued records are written; the dropped ones never come back.
    EXPECT_EQ(store.writtenCount(), 10);
}

namespace {

// Runs statements on a file through a connection of the test's own.
bool execAll(const QString& path, const QStringList& statements, int* userVersion = nullptr) {
    bool ok = true;
    {
        // The fixed connection name "setup" is added and removed on every call, so calls must not
        // overlap; the inner scope ends db and q before removeDatabase.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        // After the first failed statement ok stays false and the rest are skipped.
        for (const QString& sql : statements)
            ok = ok && q.exec(sql);
        if (ok && userVersion)
            ok = q.exec(QStringLiteral("PRAGMA user_version")) && q.next() &&
                 ((*userVersion = q.value(0).toInt()), true);
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    return ok;
}

// The whole file, or an empty array when it cannot be opened; used to compare bytes before and
// after a store ran.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The schema before versioning, as files of that time have it.
const QStringList FirstSchema{
    QStringLiteral("CREATE TABLE events (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, "
                   "station TEXT NOT NULL, address TEXT NOT NULL, kind INTEGER NOT NULL, "
                   "element TEXT NOT NULL, value INTEGER NOT NULL, detail TEXT NOT NULL)"),
    QStringLiteral("CREATE INDEX events_station_time ON events(station, time_ms)"),
    QStringLiteral("CREATE INDEX events_time ON events(time_ms)"),
    QStringLiteral("INSERT INTO events (time_ms, station, address, kind, element, value, detail) "
                   "VALUES (1000, '2_10.0.0.2', '10.0.0.2:1', 1, '', -1, '')"),
    QStringLiteral("INSERT INTO events (time_ms, station, address, kind, element, value, detail) "
                   "VALUES (2000, '1_10.0.0.1', '10.0.0.1:1', 3, 'X1', 1, '')"),
};

} // namespace

TEST(HistoryStore, OlderFilesAreMigratedStepByStepAndNewerOnesAreRefusedUntouched) {
    // Per case: statements run beforehand, whether the store must accept the file, the
    // user_version expected afterwards, and the stations that the setup's rows hold.
    const struct {
        const char* what;
        QStringList setup;
        bool usable;
        int versionAfter;
        QStringList oldStations;
    } cases[] = {
        {"new file", {}, true, HistorySchemaVersion, {}},
        {"first schema, no version",
         FirstSchema,
         true,
         HistorySchemaVersion,
         {QStringLiteral("1_10.0.0.1"), QStringLiteral("2_10.0.0.2")}},
        {"first schema, version 1",
         FirstSchema + QStringList{QStringLiteral("PRAGMA user_version=1")},
         true,
         HistorySchemaVersion,
         {QStringLiteral("1_10.0.0.1"), QStringLiteral("2_10.0.0.2")}},
        // Version 2, then opened by a version 1 Brantle, which set its version
        // back and recorded a station the table of keys does not have.
        {"version 2 set back to 1",
         FirstSchema + QStringList{QStringLiteral("CREATE TABLE stations (station TEXT PRIMARY "
                                                  "KEY) WITHOUT ROWID"),
                                   QStringLiteral("INSERT INTO stations VALUES ('2_10.0.0.2')"),
                                   QStringLiteral("PRAGMA user_version=1")},
         true,
         HistorySchemaVersion,
         {QStringLiteral("1_10.0.0.1"), QStringLiteral("2_10.0.0.2")}},
        // A version is never taken for tables that are not there.
        {"current version without its tables",
         {QStringLiteral("PRAGMA user_version=%1").arg(HistorySchemaVersion)},
         false,
         HistorySchemaVersion,
         {}},
        {"newer schema",
         {QStringLiteral("CREATE TABLE events (what TEXT)"),
          QStringLiteral("PRAGMA user_version=%1").arg(HistorySchemaVersion + 1)},
         false,
         HistorySchemaVersion + 1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        // An empty setup leaves no file, so the store creates a new one.
        if (!c.setup.isEmpty()) {
            ASSERT_TRUE(execAll(path, c.setup));
        }
        // Kept so the newer-schema case can prove that the refused file was not written at all.
        const QByteArray before = contents(path);
        const bool newer = c.versionAfter > HistorySchemaVersion;
        // The warning is expected only where the store must refuse the file; the optional keeps
        // its scope to the whole iteration.
        std::optional<testsupport::ExpectedMessage> warned;
        if (!c.usable)
            warned.emplace(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be used")));

        HistoryStore store;
        QSignalSpy errors(&store, &HistoryStore::error);
        auto options = optionsFor(path);
        options.retentionDays = 0; // the events are from 1970
        ASSERT_TRUE(store.open(options));
        // Every case records one event at 3000 ms, so a usable file gains a row for the test's
        // station.
        store.record(makeEvent(3000, EventKind::Disconnected));
        store.flush();
        store.close();

        // user_version is read through a fresh connection after close; a refused file keeps the
        // version it had, HistorySchemaVersion for the case without tables and one more for the
        // newer schema.
        int version = -1;
        ASSERT_TRUE(execAll(path, {}, &version));
        EXPECT_EQ(version, c.versionAfter);
        if (!c.usable) {
            ASSERT_EQ(errors.size(), 1);
            const QString message = errors.at(0).at(0).toString();
            if (newer) {
                EXPECT_TRUE(message.contains(
                    QStringLiteral("newer Brantle (history schema version %1; this version "
                                   "knows up to %2)")
                        .arg(HistorySchemaVersion + 1)
                        .arg(HistorySchemaVersion)))
                    << message.toStdString();
                EXPECT_EQ(contents(path), before) << "the file is left as it was";
                QString readError;
                EXPECT_TRUE(HistoryStore::Read(path, {}, 0, 10'000, &readError).isEmpty());
                EXPECT_TRUE(readError.contains(QStringLiteral("newer")));
            }
            // Refused cases stop here; for the newer schema the bytes must be unchanged and Read
            // must return nothing with an error naming it newer.
            continue;
        }
        EXPECT_TRUE(errors.isEmpty()) << errors.value(0).value(0).toString().toStdString();
        // Expected stations: those of the old rows plus the test station, sorted; in the set-back
        // case the station missing from the stations table must still be listed.
        QStringList stations = c.oldStations;
        stations.append(makeEvent(0, EventKind::Connected).station);
        stations.sort();
        EXPECT_EQ(HistoryStore::Stations(path), stations);
        // The old rows plus the new one, all before 10'000 ms: 3 for the first-schema cases, 1 for
        // a new file.
        EXPECT_EQ(HistoryStore::Read(path, {}, 0, 10'000).size(), c.oldStations.size() + 1)
            << "the old events are kept";
    }
}

TEST(HistoryStore, OpeningDoesNotWaitForAFileThatAnotherWriterHolds) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    {
        // The seed store leaves an existing database for the other connection to lock.
        HistoryStore seed;
        ASSERT_TRUE(seed.open(optionsFor(path)));
    }
    QSqlDatabase other =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
    other.setDatabaseName(path);
    ASSERT_TRUE(other.open());
    QSqlQuery hold(other);
    ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN EXCLUSIVE")));

    // A store that waited here for the lock would give up after the busy
    // timeout, long after the lock is gone.
    HistoryStore store;
    QSignalSpy errors(&store, &HistoryStore::error);
    auto options = optionsFor(path);
    options.busyTimeoutMs = 10'000;
    ASSERT_TRUE(store.open(options));
    // Recorded while the exclusive lock is still held; the lock is released before flush.
    store.record(makeEvent(1000, EventKind::Connected));
    ASSERT_TRUE(hold.exec(QStringLiteral("ROLLBACK")));
    hold.finish();
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));

    // After the release the queued event must be written with no error, giving one row before 2000
    // ms.
    store.flush();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(HistoryStore::Read(path, {}, 0, 2000).size(), 1);
}
