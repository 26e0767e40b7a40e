// The recorder between a real controller and a real history file: stations
// played by the test on loopback sockets, the file read back afterwards.

#include "history/recorder/station_history_recorder.h"

#include "controller/station_controller.h"
#include "controller/station_key.h"
#include "terminal/term_kind.h"
#include "test_messages.h"
#include "toolkit/tick_clock.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

#include "tests/support/scripted_station.h"
#include "tests/support/station_frames.h"

using history::Event;
using history::EventKind;
using history::HistoryStore;

namespace {

using stationframes::InGetRequest;
using stationframes::OutGetRequest;
// Shorthand for the station frame builder, so that the tests read as s.send(reply(code, data)).
constexpr auto reply = stationframes::Reply;
using Station = stationframes::ScriptedStation;

// What a stored event must be; a time of 0 is checked against a window.
struct Expected {
    // Kind, element, value and detail are compared exactly; an empty element or detail stands for
    // a row that carries none, such as Connected or Disconnected.
    EventKind kind;
    const char* element;
    int value;
    const char* detail;
    qint64 timeMs;
};

// Each test builds a real controller, a recorder writing to a file in a temporary directory, and a
// tick clock that moves only when the test adds to now.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("history.sqlite"));
        // Reply timeouts and resend pauses follow this clock, so a test makes a send time out by
        // adding the timeout to now instead of waiting. Stored event times are wall-clock times,
        // which is why they are checked against a window.
        toolkit::SetTickClock([this] { return now.load(); });
    }
    void TearDown() override {
        // The scripted stations go first and the recorder before the controller it follows. The
        // recorder's destructor closes the visits still open, and its store writes what is queued.
        // The tick clock is reset last so that no later test reads this fixture's now.
        stations.clear();
        recorder.reset();
        controller.reset();
        toolkit::SetTickClock({});
    }

    // The recorder is opened before the controller starts. So follow() finds no station yet, and
    // every connection reaches the recorder through the snapshot stream.
    void start(bool fleet, int replyTimeoutMs) {
        TStationControllerSettings s;
        // Port 0 lets the system pick a free port; connect() reads it back from the controller.
        s.ServerPort = 0;
        s.ReplyTimeoutMs = replyTimeoutMs;
        s.Fleet = fleet;
        controller = std::make_unique<TStationController>(s);
        QObject::connect(
            controller.get(), &TStationController::commandResult, [this](const TCommandResult& r) {
                // Indexed by the action's value, so the order of these names must follow
                // TCommandAction's. Entries such as "OutGet ok" are what waitFinished() counts.
                static const char* const names[] = {"InGet", "OutGet", "OutSet"};
                finished.append(QLatin1String(names[int(r.request.action)]) +
                                (r.ok ? QStringLiteral(" ok") : QStringLiteral(" failed")));
            });
        recorder = std::make_unique<TStationHistoryRecorder>(controller.get());
        history::StoreOptions options;
        options.path = path;
        // A short batch interval and busy timeout make queued events reach the file quickly and a
        // locked file be found within a short time.
        options.batchIntervalMs = 20;
        options.busyTimeoutMs = 100;
        // On failure the store's last error is printed.
        ASSERT_TRUE(recorder->Open(options)) << recorder->Store().lastError().toStdString();
        ASSERT_TRUE(controller->Start());
    }
    // Each station is held by a unique_ptr, so the returned reference stays valid when later
    // connections grow the vector. The wait ends once the controller counts exactly one more
    // station.
    Station& connect(const char* from = "127.0.0.1") {
        const int before = controller->StationCount();
        stations.push_back(std::make_unique<Station>(quint16(controller->Tcp()->ServerPort()),
                                                     QString::fromLatin1(from)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller->StationCount() == before + 1; }));
        return *stations.back();
    }
    // Counts are cumulative over the whole test: the second successful OutGet needs count 2, not
    // 1.
    bool waitFinished(const QString& what, int count = 1) {
        return QTest::qWaitFor([&] { return finished.count(what) >= count; }, 10000);
    }
    // Delivers the station snapshots of this event-loop turn, which the
    // controller hands out once the turn is over.
    void streamed() { QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall); }
    // The Left snapshot is posted with the removal, so streamed() must run before the file is
    // read. Otherwise the Disconnected row and any pending failures are missing.
    void leaves(Station& s) {
        QSignalSpy removed(controller.get(), &TStationController::stationRemoved);
        s.socket.abort();
        ASSERT_TRUE(removed.wait());
        streamed();
    }
    // A null station gives id 0, which the recorder treats as a classic command sent to every
    // station.
    void switchOutput(TStationLink* station, int n, int value, TCommandOrigin origin,
                      const QString& user = {}) {
        TCommandRequest request;
        request.station = station ? station->Id() : 0;
        request.action = TCommandAction::SwitchOutput;
        request.output = n;
        request.value = value != 0;
        request.origin = origin;
        request.user = user;
        controller->Request(request);
    }
    QList<Event> stored(const QString& station) {
        // Events are written in batches on the store's thread, so a flush is needed before reading
        // the file back.
        recorder->Store().flush();
        QString error;
        const QList<Event> events =
            HistoryStore::Read(path, station, 0, std::numeric_limits<qint64>::max(), &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return events;
    }
    // Compares kinds, elements, values and details in order; times must
    // match where given, lie within [from, to] and never go back.
    static void expectEvents(const QList<Event>& got, const std::vector<Expected>& want,
                             const QString& station, qint64 from, qint64 to) {
        // An assertion rather than an expectation, so that a short list stops the loop before it
        // indexes past the end.
        ASSERT_EQ(got.size(), qsizetype(want.size()));
        qint64 last = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const Event& e = got[qsizetype(i)];
            const Expected& w = want[i];
            SCOPED_TRACE(testing::Message()
                         << "event " << i << " " << history::EventKindName(e.kind).toStdString()
                         << " " << e.element.toStdString() << " " << e.detail.toStdString());
            EXPECT_EQ(e.station, station);
            EXPECT_EQ(e.kind, w.kind);
            EXPECT_EQ(e.element, QLatin1String(w.element));
            EXPECT_EQ(e.value, w.value);
            EXPECT_EQ(e.detail, QLatin1String(w.detail));
            if (w.timeMs) {
                EXPECT_EQ(e.timeMs, w.timeMs);
            }
            EXPECT_GE(e.timeMs, from);
            EXPECT_LE(e.timeMs, to);
            // Events of one key must be stored in non-decreasing time order.
            EXPECT_GE(e.timeMs, last);
            last = e.timeMs;
        }
    }

    QTemporaryDir dir;
    QString path;
    // The tick clock starts at 1000, not 0.
    std::atomic<std::uint32_t> now{1000};
    std::unique_ptr<TStationController> controller;
    std::unique_ptr<TStationHistoryRecorder> recorder;
    std::vector<std::unique_ptr<Station>> stations;
    QStringList finished;
};

TEST_F(RecorderTest, AFleetStationVisitIsStoredInOrderWithItsTimes) {
    const qint64 begin = QDateTime::currentMSecsSinceEpoch();
    start(true, 50);
    Station& s = connect();
    TStationLink* link = controller->Stations().front();
    // The Connected row carries this time even though the key is only known after the first valid
    // reply.
    const qint64 connectedAt = link->ConnectedSince();
    const QString address = link->AddressText();

    // First actualization: the starting levels.
    ASSERT_EQ(s.take(15), InGetRequest);
    // Stored below as X0 1, X1 0, X2 1, X3 0: every level is unknown at first, so all four are
    // written.
    s.send(reply("44", "1010"));
    ASSERT_EQ(s.take(15), OutGetRequest);
    // Read once the OutGet request arrives, that is, after the InGet reply was judged.
    const qint64 firstInputs = link->InputsReadAt();
    s.send(reply("44", "0000"));
    ASSERT_TRUE(waitFinished(QStringLiteral("OutGet ok")));
    const qint64 firstOutputs = link->OutputsReadAt();

    // The inputs change twice; the outputs stay.
    qint64 changed[2] = {};
    // "1110" turns only X1 on, and "0110" then turns only X0 off. Each round therefore stores
    // exactly one InputChanged row, and the unchanged outputs "0000" store nothing.
    const char* inputs[2] = {"1110", "0110"};
    for (int round = 0; round < 2; ++round) {
        controller->Actualize(link);
        ASSERT_EQ(s.take(15), InGetRequest);
        s.send(reply("44", inputs[round]));
        ASSERT_EQ(s.take(15), OutGetRequest);
        changed[round] = link->InputsReadAt();
        s.send(reply("44", "0000"));
        // The first actualization already counted one "OutGet ok", so round r waits for 2 + r.
        ASSERT_TRUE(waitFinished(QStringLiteral("OutGet ok"), 2 + round));
    }

    // A broker client switches Y1 on.
    switchOutput(link, 1, 1, TCommandOrigin::Mqtt);
    // Only the first eight of the sixteen bytes are compared.
    ASSERT_EQ(s.take(16).left(8), QByteArray("\x02"
                                             "0145"
                                             "01Y"));
    s.send(reply("45", ""));
    ASSERT_TRUE(waitFinished(QStringLiteral("OutSet ok")));

    // The station goes silent: ten sends of InGet, then it fails.
    controller->Actualize(link);
    // Each send is followed by one reply timeout (50) on the tick clock, so the next send goes
    // out. After MaxSends sends the command fails, which the detail below gives as 10 sends.
    for (int send = 0; send < TCommandCycle::MaxSends; ++send) {
        ASSERT_EQ(s.take(15), InGetRequest) << "send " << send;
        now += 50;
    }
    ASSERT_TRUE(waitFinished(QStringLiteral("InGet failed")));
    // The last send's reply may still come for two reply times; the next
    // request waits until then.
    now += 2 * 50;
    ASSERT_EQ(s.take(15), OutGetRequest);

    // It leaves while its OutGet waits.
    leaves(s);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();

    // Only the numbered key exists; no unknown-key visit was stored.
    EXPECT_EQ(HistoryStore::Stations(path), QStringList{QStringLiteral("1_127.0.0.1")});
    const QList<Event> events = stored(QStringLiteral("1_127.0.0.1"));
    expectEvents(events,
                 {
                     {EventKind::Connected, "", -1, "", connectedAt},
                     {EventKind::InputChanged, "X0", 1, "", firstInputs},
                     {EventKind::InputChanged, "X1", 0, "", firstInputs},
                     {EventKind::InputChanged, "X2", 1, "", firstInputs},
                     {EventKind::InputChanged, "X3", 0, "", firstInputs},
                     {EventKind::OutputChanged, "Y0", 0, "", firstOutputs},
                     {EventKind::OutputChanged, "Y1", 0, "", firstOutputs},
                     {EventKind::OutputChanged, "Y2", 0, "", firstOutputs},
                     {EventKind::OutputChanged, "Y3", 0, "", firstOutputs},
                     {EventKind::InputChanged, "X1", 1, "", changed[0]},
                     {EventKind::InputChanged, "X0", 0, "", changed[1]},
                     {EventKind::OutputSwitched, "Y1", 1, "on by mqtt", 0},
                     {EventKind::OutputChanged, "Y1", 1, "", 0},
                     {EventKind::CommandFailed, "", -1, "InGet: no reply after 10 sends", 0},
                     {EventKind::CommandFailed, "", -1, "OutGet: station disconnected", 0},
                     {EventKind::Disconnected, "", -1, "", 0},
                 },
                 QStringLiteral("1_127.0.0.1"), begin, end);
    ASSERT_EQ(events.size(), 16);
    // Both rows come from one commandOutcome call with a single time.
    EXPECT_EQ(events[11].timeMs, events[12].timeMs) << "a switch is the output's new level";
    for (const Event& e : events)
        EXPECT_EQ(e.address, address);
}

TEST_F(RecorderTest, AConnectionThatNeverAnswersIsStoredUnderTheUnknownKeyWhenItLeaves) {
    const qint64 begin = QDateTime::currentMSecsSinceEpoch();
    start(true, 50);
    Station& s = connect("127.0.0.3");
    // The unknown-key visit will still start at this time, not when the connection leaves.
    const qint64 connectedAt = controller->Stations().front()->ConnectedSince();
    for (int send = 0; send < TCommandCycle::MaxSends; ++send) {
        ASSERT_EQ(s.take(15), InGetRequest) << "send " << send;
        now += 50;
    }
    ASSERT_TRUE(waitFinished(QStringLiteral("InGet failed")));
    // The last send's reply may still come for two reply times; the next
    // request waits until then.
    now += 2 * 50;
    ASSERT_EQ(s.take(15), OutGetRequest);
    recorder->Store().flush();
    // The failure waits in the visit's early list, which holds up to 32 events, until a key is
    // known or the connection leaves.
    EXPECT_TRUE(HistoryStore::Stations(path).isEmpty()) << "nothing before the visit ends";

    // On leaving, finish() joins "?_<ip>" at the connection time, stores the early events under it
    // and then records the Disconnected row with "no valid reply".
    leaves(s);
    const QString key = station_key::Unknown(QStringLiteral("127.0.0.3"));
    EXPECT_EQ(key, QStringLiteral("?_127.0.0.3"));
    expectEvents(stored(key),
                 {
                     {EventKind::Connected, "", -1, "", connectedAt},
                     {EventKind::CommandFailed, "", -1, "InGet: no reply after 10 sends", 0},
                     {EventKind::CommandFailed, "", -1, "OutGet: station disconnected", 0},
                     {EventKind::Disconnected, "", -1, "no valid reply", 0},
                 },
                 key, begin, QDateTime::currentMSecsSinceEpoch());
}

// Classic commands go to every station: the answering one owns the outcome,
// and one that nobody answers fails for each.
TEST_F(RecorderTest, ClassicOutcomesBelongToTheStationThatAnsweredOrToAll) {
    const qint64 begin = QDateTime::currentMSecsSinceEpoch();
    // Classic mode, with a longer reply timeout of 250.
    start(false, 250);
    Station& a = connect("127.0.0.1");
    ASSERT_EQ(a.take(15), InGetRequest);
    a.send(reply("44", "0001"));
    ASSERT_EQ(a.take(15), OutGetRequest);
    a.send(reply("44", "1000"));
    ASSERT_TRUE(waitFinished(QStringLiteral("OutGet ok")));
    // B has answered nothing yet, so its visit has no key and stores nothing.
    Station& b = connect("127.0.0.2");

    // Station 0 sends the switch to both connections.
    switchOutput(nullptr, 2, 1, TCommandOrigin::Web, QStringLiteral("jana"));
    ASSERT_EQ(a.take(16).size(), 16);
    ASSERT_EQ(b.take(16).size(), 16);
    // Only B answers. Its reply gives the recorder B's key, so B is rekeyed with its connection
    // time, and B alone owns the switch's outcome; A gets no row for it.
    b.send(reply("45", ""));
    ASSERT_TRUE(waitFinished(QStringLiteral("OutSet ok")));

    // A's reply to the switch may still come for two reply times; past
    // them, the actualization goes to both.
    now += 2 * 250;
    // Neither station answers. A failed command that nobody answered is recorded as CommandFailed
    // for every visit.
    controller->Actualize(nullptr);
    ASSERT_TRUE(waitFinished(QStringLiteral("InGet failed"))) << "nobody answers";
    const qint64 bConnectedAt = controller->Stations().at(1)->ConnectedSince();
    // Delivers any pending snapshots before the recorder ends.
    streamed();
    // The recorder's end closes the visits still open and writes what it queued.
    recorder.reset();
    const QList<Event> aEvents = HistoryStore::Read(path, QStringLiteral("1_127.0.0.1"), 0,
                                                    std::numeric_limits<qint64>::max());
    const QList<Event> bEvents = HistoryStore::Read(path, QStringLiteral("1_127.0.0.2"), 0,
                                                    std::numeric_limits<qint64>::max());
    const qint64 closed = QDateTime::currentMSecsSinceEpoch();
    expectEvents(aEvents,
                 {
                     {EventKind::Connected, "", -1, "", 0},
                     {EventKind::InputChanged, "X0", 0, "", 0},
                     {EventKind::InputChanged, "X1", 0, "", 0},
                     {EventKind::InputChanged, "X2", 0, "", 0},
                     {EventKind::InputChanged, "X3", 1, "", 0},
                     {EventKind::OutputChanged, "Y0", 1, "", 0},
                     {EventKind::OutputChanged, "Y1", 0, "", 0},
                     {EventKind::OutputChanged, "Y2", 0, "", 0},
                     {EventKind::OutputChanged, "Y3", 0, "", 0},
                     {EventKind::CommandFailed, "", -1, "InGet: no reply after 10 sends", 0},
                     {EventKind::Disconnected, "", -1, "history closed", 0},
                 },
                 QStringLiteral("1_127.0.0.1"), begin, closed);
    // B showed its number with its answer to the switch; its visit starts
    // when it connected.
    expectEvents(bEvents,
                 {
                     {EventKind::Connected, "", -1, "", bConnectedAt},
                     {EventKind::OutputSwitched, "Y2", 1, "on by web (jana)", 0},
                     {EventKind::OutputChanged, "Y2", 1, "", 0},
                     {EventKind::CommandFailed, "", -1, "InGet: no reply after 10 sends", 0},
                     {EventKind::Disconnected, "", -1, "history closed", 0},
                 },
                 QStringLiteral("1_127.0.0.2"), begin, closed);
}

// A store that fails while the controller runs (here: another program holds
// the file locked) says so as an error line of the terminal, from the
// writer's thread to the controller's, and polling goes on.
TEST_F(RecorderTest, AStoreFailingLaterBecomesATerminalErrorLineAndPollingGoesOn) {
    start(true, 50);
    // A separately named connection holds an exclusive transaction, so the store's writes to this
    // file fail while the lock is held.
    QSqlDatabase other =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
    other.setDatabaseName(path);
    ASSERT_TRUE(other.open());
    {
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));

        QList<QString> errors;
        QObject::connect(controller.get(), &TStationController::terminalText,
                         [&](TStationLink* station, const QString& text, int kind) {
                             // Only the store's message counts here: an error line tied to no
                             // station that names the file.
                             if (kind == tkError && !station && text.contains(path))
                                 errors.append(text);
                         });
        // Exactly one warning matching "cannot be used" is expected while this object lives.
        testsupport::ExpectedMessage warned(QtWarningMsg,
                                            QRegularExpression(QStringLiteral("cannot be used")));
        Station& s = connect();
        ASSERT_EQ(s.take(15), InGetRequest);
        s.send(reply("44", "1010"));
        ASSERT_EQ(s.take(15), OutGetRequest);
        s.send(reply("44", "0000"));
        // The error comes from the writer's thread and reaches the terminal through a queued
        // connection, so the test waits for it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 10000));
        EXPECT_TRUE(errors.first().endsWith(QStringLiteral("without history.")))
            << errors.first().toStdString();
        EXPECT_EQ(warned.count(), 1);
        EXPECT_FALSE(recorder->Store().isActive());

        // After the error the recorder no longer follows the controller, yet the controller goes
        // on polling.
        controller->Actualize(controller->Stations().front());
        ASSERT_EQ(s.take(15), InGetRequest) << "the station is still polled";
        s.send(reply("44", "0110"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return finished.count(QStringLiteral("InGet ok")) == 2; }));
        EXPECT_EQ(errors.size(), 1) << "said once";
        // Rolled back before the connection is closed.
        lock.exec(QStringLiteral("ROLLBACK"));
    }
    other.close();
    // removeDatabase needs every QSqlDatabase handle for "locker" released first, so other is
    // reset beforehand.
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
}

} // namespace
