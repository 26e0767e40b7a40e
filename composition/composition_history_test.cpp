// The composition picks the history's storage from its options and hands
// the front ends (the timeline, the web API) the same interfaces for either.

#include "composition.h"
#include "controller/station_controller.h"
#include "history/history_postgres.h"
#include "history/history_store.h"
#include "history/postgres_test_server.h"
#include "history/recorder/station_history_recorder.h"
#include "pty_station.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

using history::testing::SharedServer;

namespace {

// Stops the shared database server once after all tests have run.
class ServerEnvironment : public testing::Environment {
public:
    void TearDown() override { SharedServer().stop(); }
};
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new ServerEnvironment);

enum class Storage { SqliteFile, Postgresql };

struct Case {
    const char* name;
    Storage storage;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CompositionHistory : public testing::TestWithParam<Case> {
protected:
    // The --history value and password file the command line would give.
    void options(TCompositionOptions& o) {
        if (GetParam().storage == Storage::SqliteFile) {
            o.HistoryFile = m_dir.filePath(QStringLiteral("history.sqlite"));
            return;
        }
        QString error;
        // An empty URL means no database could be prepared. ASSERT inside a helper leaves only the
        // helper, which is why the test checks HasFatalFailure afterwards.
        o.HistoryFile = SharedServer().freshDatabase(&error);
        ASSERT_FALSE(o.HistoryFile.isEmpty()) << error.toStdString();
        o.HistoryPasswordFile = m_dir.filePath(QStringLiteral("password"));
        QFile file(o.HistoryPasswordFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The password is written with a trailing newline, as a file written by hand would have.
        file.write(SharedServer().password().toUtf8() + '\n');
    }

    QTemporaryDir m_dir;
};

QList<history::Event> eventsOf(history::HistoryQuery& query, const QString& station) {
    QObject context;
    std::optional<QList<history::Event>> answer;
    // Asks for every event from time 0 to the largest time. The context object ends the callback
    // if it arrives after this function has returned.
    query.events(station, 0, std::numeric_limits<qint64>::max(), &context,
                 [&](QList<history::Event> events, const QString& error) {
                     EXPECT_TRUE(error.isEmpty()) << error.toStdString();
                     answer = std::move(events);
                 });
    // Waits up to 30 s for the asynchronous answer and gives an empty list on timeout.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30'000));
    return answer.value_or(QList<history::Event>{});
}

} // namespace

TEST_P(CompositionHistory, AStationsVisitIsStoredAndReadBackThroughTheQuery) {
    serialtest::PtyStation far;
    TCompositionOptions o;
    options(o);
    if (HasFatalFailure())
        return;
    o.Controller.ServerPort = 0;
    o.Controller.Fleet = true;
    // With the station list off there is no registry and no alarm engine, so only the history and
    // the serial station start.
    o.Stations = false;
    // The far side of the pseudo-terminal plays the station on the serial line.
    o.SerialDevice = far.pty.slavePath();
    QStringList lines; // outlives the composition, whose last lines it takes
    TComposition composition(o);
    QObject::connect(&composition.Controller(), &TStationController::terminalText,
                     [&](TStationLink*, const QString& text, int) { lines << text; });
    // Start(true) fails on the first maker error, and the collected lines explain which one it
    // was.
    ASSERT_TRUE(composition.Start(true)) << lines.join(u'\n').toStdString();
    ASSERT_NE(composition.History(), nullptr);
    history::HistoryService& store = composition.History()->Store();
    // qobject_cast checks that the options chose the expected concrete storage behind the same
    // service.
    if (GetParam().storage == Storage::Postgresql)
        EXPECT_NE(qobject_cast<history::PostgresHistory*>(&store), nullptr);
    else
        EXPECT_NE(qobject_cast<history::HistoryStore*>(&store), nullptr);
    ASSERT_TRUE(composition.Controller().Start());

    // The key joins "1_" and the device path with '/' replaced by '_', so /dev/pts/3 becomes
    // 1__dev_pts_3.
    QString key = QStringLiteral("1_") + far.pty.slavePath();
    key.replace(u'/', u'_');
    // What the timeline and the web API are handed: the query interface.
    history::HistoryQuery& query = store;
    QList<history::Event> events;
    // The recorder writes asynchronously, so the query is repeated until the visit shows up or 30
    // s pass.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            events = eventsOf(query, key);
            return !events.isEmpty();
        },
        30'000))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(events.front().kind, history::EventKind::Connected);
    // The store was never so full that it dropped an event.
    EXPECT_EQ(store.droppedCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storages, CompositionHistory,
                         testing::Values(Case{"SqliteFile", Storage::SqliteFile},
                                         Case{"Postgresql", Storage::Postgresql}),
                         [](const testing::TestParamInfo<Case>& info) {
                             // The test names end in the case's name, for example
                             // Storages/CompositionHistory.AStationsVisitIsStoredAndReadBackThroughTheQuery/SqliteFile.
                             return std::string(info.param.name);
                         });

// A database whose password cannot be read is refused at the start, and said.
TEST(CompositionHistoryRefusal, AnUnreadablePasswordFileEndsTheServicesStart) {
    QTemporaryDir dir;
    TCompositionOptions o;
    o.Controller.ServerPort = 0;
    o.Stations = false;
    // The URL parses, so it is the password file, not the address, that makes the history maker
    // refuse.
    o.HistoryFile = QStringLiteral("postgresql://brantle@127.0.0.1:1/history");
    o.HistoryPasswordFile = dir.filePath(QStringLiteral("missing"));
    QStringList lines; // outlives the composition, whose last lines it takes
    TComposition composition(o);
    QObject::connect(&composition.Controller(), &TStationController::terminalText,
                     [&](TStationLink*, const QString& text, int) { lines << text; });
    // The history refusal ends Start, and no recorder is made.
    EXPECT_FALSE(composition.Start(true));
    EXPECT_EQ(composition.History(), nullptr);
    ASSERT_FALSE(lines.isEmpty());
    // Start returns right after adding the refusal, so it is the last line, and its reason names
    // the password file.
    EXPECT_TRUE(lines.last().contains(QStringLiteral("password file"))) << lines.last().toStdString();
}
