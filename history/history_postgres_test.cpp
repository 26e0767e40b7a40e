// The history contract against PostgreSQL, and what only a database that
// can go away has: the buffer while it is away, and several writers.

#include "history/history_contract.h"
#include "history/history_postgres.h"
#include "history/history_store.h"
#include "history/postgres_test_server.h"
#include "test_messages.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <thread>

using history::Event;
using history::EventKind;
using history::PostgresHistory;
using history::testing::SharedServer;

namespace {

// Stops the shared server while the program still has its application object.
class ServerEnvironment : public testing::Environment {
public:
    // Runs once, after the last test of the program, so each PostgresBuffer test can stop and
    // start the server freely and the server is stopped here only at the end.
    void TearDown() override { SharedServer().stop(); }
};
// The registration happens at static initialization, before main runs; gtest owns the environment
// from then on and deletes it.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Each call gives the URL of a database no other test has used, so rows left by earlier tests
// never count. On failure the URL is empty: the EXPECT reports the server's error, and the
// caller's ASSERT stops the test.
QString freshDatabase() {
    QString error;
    const QString url = SharedServer().freshDatabase(&error);
    EXPECT_FALSE(url.isEmpty()) << error.toStdString();
    return url;
}

// The contract suite gets a name, a maker of a fresh location, and a maker of a backend on that
// location with the retention the contract asks for. It gets null when open() refuses, which
// happens only with no host or no driver.
history::contract::BackendFactory postgresql() {
    return {
        "Postgresql",
        [] { return freshDatabase(); },
        [](const QString& url, int retentionDays) -> std::unique_ptr<history::HistoryBackend> {
            auto backend = std::make_unique<PostgresHistory>();
            history::PostgresOptions options = SharedServer().options(url);
            options.retentionDays = retentionDays;
            if (!backend->open(options))
                return nullptr;
            return backend;
        },
    };
}

// An hour before the program started, and fixed once for every test. Rows stay far inside any
// retention of a day or more, so pruning never removes what a test wrote.
const qint64 T0 = QDateTime::currentMSecsSinceEpoch() - 3'600'000;

// Each n gives a distinct event: event(5) is at T0+5 ms, with value 1 (5 & 1) and detail "#5".
// Comparing lists of them therefore checks both content and order.
Event event(int n, const QString& station = QStringLiteral("1_10.0.0.7")) {
    return Event{T0 + n,           station, QStringLiteral("10.0.0.7:40001"), EventKind::InputChanged,
                 QStringLiteral("X1"), n & 1, QStringLiteral("#%1").arg(n)};
}

// Asks for every time from 0 to the largest qint64. The reply is delivered through context on this
// thread, so it can only arrive while qWaitFor runs the event loop. The list is empty when no
// answer comes within 30 s.
QList<Event> stored(history::HistoryQuery& query, const QString& station = {}) {
    QObject context;
    std::optional<QList<Event>> answer;
    QString error;
    query.events(station, 0, std::numeric_limits<qint64>::max(), &context,
                 [&](QList<Event> events, const QString& e) {
                     answer = std::move(events);
                     error = e;
                 });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30'000));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return answer.value_or(QList<Event>{});
}

struct Notice {
    QString text;
    bool isError;
};

// What the backend told, in order, as the front end's terminal gets it.
class Notices : public QObject {
public:
    // With this as the context, a notice emitted on the writer thread is queued to this thread.
    // That way all only changes while the test runs the event loop.
    void listenTo(PostgresHistory& backend) {
        connect(&backend, &PostgresHistory::notice, this,
                [this](const QString& text, bool isError) { all.append({text, isError}); });
    }
    QList<Notice> all;
};

class PostgresBuffer : public testing::Test {
protected:
    // A fresh database per test keeps one test's buffered or dropped rows out of the next test's
    // counts.
    void SetUp() override {
        m_url = freshDatabase();
        ASSERT_FALSE(m_url.isEmpty());
    }
    // Starts the server again even when the test failed while it was stopped, so the tests after
    // it find it running.
    void TearDown() override {
        QString error;
        EXPECT_TRUE(SharedServer().start(&error)) << error.toStdString();
    }
    // The notices are listened to before the backend opens: its writer
    // thread may give the first one at once.
    std::unique_ptr<PostgresHistory> open(qsizetype bufferLimit, Notices& notices) {
        auto backend = std::make_unique<PostgresHistory>();
        notices.listenTo(*backend);
        history::PostgresOptions options = SharedServer().options(m_url);
        options.bufferLimit = bufferLimit;
        EXPECT_TRUE(backend->open(options));
        return backend;
    }
    QString m_url;
};

} // namespace

using history::contract::HistoryContract;
// The shared contract runs once, against the PostgreSQL factory; FactoryName gives the
// instantiated cases their readable name.
INSTANTIATE_TEST_SUITE_P(Postgresql, HistoryContract, testing::Values(postgresql()),
                         history::contract::FactoryName);

TEST_F(PostgresBuffer, EventsWaitWhileTheDatabaseIsStoppedAndAreWrittenWhenItIsBack) {
    Notices notices;
    auto backend = open(1000, notices);
    QList<Event> recorded;
    for (int n = 0; n < 3; ++n)
        recorded.append(event(n));
    for (const Event& e : recorded)
        backend->record(e);
    backend->flush();
    // flush() returns only when the three events are stored, so all of them are written before the
    // server stops.
    ASSERT_EQ(backend->writtenCount(), 3);

    // Made before the stop, so the "was lost" warning is counted when the writer logs it.
    testsupport::ExpectedMessage lost(QtWarningMsg, QRegularExpression(QStringLiteral("was lost")));
    SharedServer().stop();
    // Seven events, n = 3 to 9, are recorded while the server is down.
    for (int n = 3; n < 10; ++n) {
        recorded.append(event(n));
        backend->record(recorded.back());
    }
    // The writer only finds the connection gone when it tries to write these events.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !backend->isConnected(); }, 30'000))
        << "the lost connection is noticed at the next write";
    // 7 is events 3 to 9; the limit of 1000 is far above them.
    EXPECT_EQ(backend->pendingCount(), 7) << "kept, not dropped";
    // The database stays away for 30 s while stations go on changing, and
    // the writer goes on trying to reconnect meanwhile.
    QElapsedTimer away;
    away.start();
    // About 300 more events, one every 100 ms, stay well under the limit of 1000, so none may be
    // dropped.
    for (int n = 10; away.elapsed() < 30'000; ++n) {
        recorded.append(event(n));
        backend->record(recorded.back());
        QTest::qWait(100);
    }
    // Everything except the three events written before the stop is still waiting.
    EXPECT_EQ(backend->pendingCount(), recorded.size() - 3);
    EXPECT_EQ(backend->droppedCount(), 0);

    QString error;
    ASSERT_TRUE(SharedServer().start(&error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->pendingCount() == 0; }, 30'000))
        << "writing resumes by itself";
    // All events, those from before the outage, during it and after it, come back in the order
    // they were recorded.
    EXPECT_EQ(stored(*backend), recorded);
    EXPECT_EQ(backend->droppedCount(), 0);

    // The news of the return comes from the writer's thread.
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices.all.size() >= 2; }, 30'000));
    // Only two notices: one when the connection is lost and one when it is back. Failed
    // reconnection attempts give none.
    ASSERT_EQ(notices.all.size(), 2);
    EXPECT_TRUE(notices.all[0].isError) << notices.all[0].text.toStdString();
    EXPECT_TRUE(notices.all[0].text.contains(QStringLiteral("was lost")));
    EXPECT_FALSE(notices.all[1].isError) << notices.all[1].text.toStdString();
    EXPECT_EQ(lost.count(), 1);
}

TEST_F(PostgresBuffer, PastTheBoundEventsAreDroppedWithOneMessageAndCounted) {
    // With a limit of 5 and 12 events, 12 - 5 = 7 are dropped.
    constexpr int Bound = 5;
    constexpr int Recorded = 12;
    testsupport::ExpectedMessage away(QtWarningMsg,
                                      QRegularExpression(QStringLiteral("is not reachable")));
    testsupport::ExpectedMessage full(QtWarningMsg, QRegularExpression(QStringLiteral("is full")));
    // The server is down before open(), so the writer's first connection fails.
    SharedServer().stop();
    Notices notices;
    auto backend = open(Bound, notices);
    // Unreachable from the start: said once, and the history stays on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.all.isEmpty(); }, 30'000));
    EXPECT_TRUE(notices.all[0].isError);
    EXPECT_TRUE(notices.all[0].text.contains(QStringLiteral("is not reachable")))
        << notices.all[0].text.toStdString();
    // An unreachable database keeps the history on; only a newer schema turns it off.
    EXPECT_TRUE(backend->isActive());
    // Cleared so that only the notices about the buffer are counted below.
    notices.all.clear();

    QList<Event> recorded;
    for (int n = 0; n < Recorded; ++n) {
        recorded.append(event(n));
        backend->record(recorded.back());
    }
    // Lets any queued notice reach the test before the counts are checked.
    QTest::qWait(0);
    ASSERT_EQ(notices.all.size(), 1) << "one message past the bound, not one per event";
    EXPECT_TRUE(notices.all[0].isError);
    EXPECT_TRUE(notices.all[0].text.contains(QString::number(Bound)))
        << notices.all[0].text.toStdString();
    // Events 0 to 4 wait, and events 5 to 11 are dropped.
    EXPECT_EQ(backend->droppedCount(), Recorded - Bound);
    EXPECT_EQ(backend->pendingCount(), Bound);
    EXPECT_EQ(full.count(), 1);

    QString error;
    ASSERT_TRUE(SharedServer().start(&error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->pendingCount() == 0; }, 30'000));
    EXPECT_EQ(stored(*backend), recorded.mid(0, Bound)) << "the oldest are kept";
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices.all.size() >= 2; }, 30'000));
    ASSERT_EQ(notices.all.size(), 2);
    EXPECT_FALSE(notices.all[1].isError);
    // The notice of the return names the 7 events that were dropped.
    EXPECT_TRUE(notices.all[1].text.contains(QString::number(Recorded - Bound)))
        << "the drops are counted: " << notices.all[1].text.toStdString();
}

// Several nodes on one database: each takes its ids from the database, so
// nothing collides and each node's events keep their order.
TEST(PostgresNodes, SeveralWritersShareOneDatabase) {
    const QString url = freshDatabase();
    ASSERT_FALSE(url.isEmpty());
    constexpr int Nodes = 3;
    constexpr int PerNode = 2000;
    const auto stationOf = [](int node) { return QStringLiteral("%1_10.0.1.%1").arg(node + 1); };
    {
        std::vector<std::unique_ptr<PostgresHistory>> nodes;
        for (int i = 0; i < Nodes; ++i) {
            nodes.push_back(std::make_unique<PostgresHistory>());
            ASSERT_TRUE(nodes.back()->open(SharedServer().options(url)));
        }
        std::vector<std::thread> writers;
        for (int i = 0; i < Nodes; ++i)
            writers.emplace_back([&, i] {
                for (int n = 0; n < PerNode; ++n) {
                    // Every node also writes one shared station: its key is
                    // added by whoever comes first, once.
                    nodes[std::size_t(i)]->record(event(n, stationOf(i)));
                    // n = 0, 100, …, 1900 gives 20 shared events per node, 60 for three nodes.
                    if (n % 100 == 0)
                        nodes[std::size_t(i)]->record(event(n, QStringLiteral("0_shared")));
                }
            });
        // After the threads are joined, each node flushes. The end of the block then destroys the
        // nodes, and so closes them, before the reader opens.
        for (std::thread& w : writers)
            w.join();
        for (auto& node : nodes)
            node->flush();
    }
    PostgresHistory reader;
    ASSERT_TRUE(reader.open(SharedServer().options(url)));
    for (int i = 0; i < Nodes; ++i) {
        QList<Event> expected;
        for (int n = 0; n < PerNode; ++n)
            expected.append(event(n, stationOf(i)));
        // Each node's 2000 events come back in the order that node recorded them, whatever order
        // the three writers took in the database.
        EXPECT_EQ(stored(reader, stationOf(i)), expected) << "node " << i;
    }
    EXPECT_EQ(stored(reader, QStringLiteral("0_shared")).size(), Nodes * PerNode / 100);
    QObject context;
    std::optional<QStringList> stations;
    reader.stations(&context, [&](QStringList s, const QString&) { stations = s; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return stations.has_value(); }, 30'000));
    // Three node stations and the shared one: the shared key was added once even though three
    // writers raced to add it.
    EXPECT_EQ(stations->size(), Nodes + 1);
}

// A node that stops without writing its stations' ends: when a station
// connects through another node, its open visit is closed first by one
// Disconnected row with the unclean-end detail; a visit that was closed
// gets none, and neither does a station's first connection.
TEST(PostgresNodes, AVisitLeftOpenIsClosedWhenTheStationConnectsAgain) {
    const QString url = freshDatabase();
    ASSERT_FALSE(url.isEmpty());
    // left connects and never ends, closed connects and ends, and fresh is first seen by the
    // survivor.
    const QString left = QStringLiteral("1_10.0.2.1"), closed = QStringLiteral("1_10.0.2.2"),
                  fresh = QStringLiteral("1_10.0.2.3");
    const auto at = [](qint64 ms, const QString& station, EventKind kind, const char* address,
                       const QString& detail = {}) {
        // Connection rows carry no input name and a value of -1.
        return Event{T0 + ms, station, QString::fromLatin1(address), kind, {}, -1, detail};
    };
    {
        // gone writes Connected for left and no Disconnected; that visit stays open when the block
        // destroys it.
        PostgresHistory gone;
        ASSERT_TRUE(gone.open(SharedServer().options(url)));
        gone.record(at(0, left, EventKind::Connected, "10.0.2.1:1000"));
        gone.record(at(0, closed, EventKind::Connected, "10.0.2.2:1000"));
        gone.record(at(50, closed, EventKind::Disconnected, "10.0.2.2:1000"));
        gone.flush();
    }
    PostgresHistory survivor;
    ASSERT_TRUE(survivor.open(SharedServer().options(url)));
    survivor.record(at(100, left, EventKind::Connected, "10.0.2.1:2000"));
    survivor.record(at(100, closed, EventKind::Connected, "10.0.2.2:2000"));
    survivor.record(at(100, fresh, EventKind::Connected, "10.0.2.3:2000"));
    survivor.record(at(200, fresh, EventKind::Disconnected, "10.0.2.3:2000"));
    // Once more: the marker is written once, not for every later batch.
    survivor.flush();
    // A second batch after the flush checks that the marker row is not written again.
    survivor.record(at(300, left, EventKind::InputChanged, "10.0.2.1:2000"));
    survivor.flush();
    // The marker takes the time of the new connection (100) and the old address (port 1000), and
    // it comes before the new Connected.
    const QList<Event> expectedLeft{
        at(0, left, EventKind::Connected, "10.0.2.1:1000"),
        at(100, left, EventKind::Disconnected, "10.0.2.1:1000", history::UncleanEndDetail()),
        at(100, left, EventKind::Connected, "10.0.2.1:2000"),
        at(300, left, EventKind::InputChanged, "10.0.2.1:2000")};
    EXPECT_EQ(stored(survivor, left), expectedLeft);
    // Connected, Disconnected, Connected: a visit that was closed gets no marker.
    EXPECT_EQ(stored(survivor, closed).size(), 3);
    // Connected and Disconnected only: a first connection gets no marker.
    EXPECT_EQ(stored(survivor, fresh).size(), 2);
}

// A database that a newer Brantle set up is left alone: the history is off,
// with the reason, and nothing is buffered for it.
TEST(PostgresSchema, ANewerSchemaIsRefusedAndLeftAsItIs) {
    const QString url = freshDatabase();
    ASSERT_FALSE(url.isEmpty());
    const history::PostgresOptions options = SharedServer().options(url);
    {
        // A connection name of its own keeps this setup apart from the default connection.
        const QString name = QStringLiteral("brantle-test-newer");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(options.host);
            db.setPort(options.port);
            db.setUserName(options.user);
            db.setPassword(options.password);
            db.setDatabaseName(options.database);
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE schema_version (version integer NOT "
                                              "NULL)")));
            // One version above this program's schema.
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO schema_version VALUES (%1)")
                                   .arg(history::HistorySchemaVersion + 1)));
        }
        QSqlDatabase::removeDatabase(name);
    }
    testsupport::ExpectedMessage refused(
        QtWarningMsg, QRegularExpression(QStringLiteral("newer Brantle \\(history schema version %1")
                                             .arg(history::HistorySchemaVersion + 1)));
    PostgresHistory backend;
    QStringList errors;
    // Told from the writer's thread, taken on this one.
    QObject::connect(&backend, &PostgresHistory::error, &backend,
                     [&](const QString& message) { errors.append(message); });
    ASSERT_TRUE(backend.open(options));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 30'000));
    EXPECT_FALSE(backend.isActive());
    // record() does nothing once the history is off, so nothing is buffered.
    backend.record(event(0));
    EXPECT_EQ(backend.pendingCount(), 0);
    EXPECT_EQ(refused.count(), 1);
    // The refusal is told once, even though the writer would otherwise go on trying.
    EXPECT_EQ(errors.size(), 1);
}
