/*
 * Holds one contract that every history backend must pass, run once for each backend factory as a
 * parameterized test. Each test opens a backend on storage of its own, records events through the
 * sink and checks the answers of the query. Every answer goes through wait, which runs this
 * thread's event loop until done is called. It also checks that done ran after the call had
 * returned, and on this thread.
 */
#include "history/history_contract.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

// Readable failures: texts as texts, not as arrays of 2-byte objects.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace history::contract {

namespace {

// These are millisecond counts, the unit of currentMSecsSinceEpoch. Forever as an end bound takes
// in every time below the largest qint64.
constexpr qint64 Hour = 3'600'000;
constexpr qint64 Day = 24 * Hour;
constexpr qint64 Forever = std::numeric_limits<qint64>::max();

// Recent enough that no retention prunes it, old enough to be in the past.
const qint64 T0 = QDateTime::currentMSecsSinceEpoch() - Day;

// Every event gets the same fixed text after the station, and by default is an input change of X0
// to 1, so tests spell out only what they vary.
Event event(qint64 t, const QString& station, EventKind kind = EventKind::InputChanged,
            const QString& element = QStringLiteral("X0"), int value = 1,
            const QString& detail = {}) {
    return Event{t, station, QStringLiteral("10.0.0.7:40001"), kind, element, value, detail};
}

template <typename T> struct Answer {
    T value{};
    QString error;
};

// Asks on this thread and waits for the answer, checking on the way that it
// comes later, on this thread.
template <typename T, typename Ask> Answer<T> wait(Ask&& ask) {
    // The context lives only for this call, so a callback that comes after a timeout finds it
    // destroyed.
    QObject context;
    std::optional<Answer<T>> answer;
    bool returned = false;
    bool answeredWithinCall = false;
    QThread* answeredOn = nullptr;
    ask(&context, [&](T value, const QString& error) {
        // Here returned is still false while ask is running, so an answer given synchronously
        // inside the call sets this flag.
        answeredWithinCall = !returned;
        answeredOn = QThread::currentThread();
        answer = Answer<T>{std::move(value), error};
    });
    returned = true;
    // qWaitFor runs this thread's event loop while it polls, which is what lets the queued answer
    // arrive. After ten seconds the test fails and a default Answer is returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10'000)) << "no answer";
    EXPECT_FALSE(answeredWithinCall) << "answered before the call returned";
    EXPECT_EQ(answeredOn, QThread::currentThread());
    return answer.value_or(Answer<T>{});
}

Answer<QList<Event>> eventsOf(HistoryQuery& q, const QString& station, qint64 from, qint64 to) {
    return wait<QList<Event>>(
        [&](QObject* c, auto done) { q.events(station, from, to, c, std::move(done)); });
}

QList<Event> allOf(HistoryQuery& q, const QString& station = {}) {
    const auto answer = eventsOf(q, station, 0, Forever);
    EXPECT_TRUE(answer.error.isEmpty()) << answer.error.toStdString();
    return answer.value;
}

QStringList stationsOf(HistoryQuery& q) {
    const auto answer =
        wait<QStringList>([&](QObject* c, auto done) { q.stations(c, std::move(done)); });
    EXPECT_TRUE(answer.error.isEmpty()) << answer.error.toStdString();
    return answer.value;
}

QList<qint64> timesOf(const QList<Event>& events) {
    QList<qint64> times;
    for (const Event& e : events)
        times.append(e.timeMs);
    return times;
}

// The order every query promises: by time, and in recording order within
// a millisecond.
QList<Event> inQueryOrder(QList<Event> events) {
    // A stable sort by time alone keeps events of one millisecond in their order in the list,
    // which is the order the tests record them in.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.timeMs < b.timeMs; });
    return events;
}

const QString A = QStringLiteral("1_10.0.0.7");
const QString B = QStringLiteral("2_10.0.0.8");

} // namespace

std::string FactoryName(const testing::TestParamInfo<BackendFactory>& info) {
    return info.param.name;
}

// Each test gets fresh storage, and open() may be called on it several times within one test to
// reopen the same store.
void HistoryContract::SetUp() {
    m_storage = GetParam().freshStorage();
    ASSERT_FALSE(m_storage.isEmpty());
}

// Returns null on failure after a non-fatal check, so callers that need the backend stop with
// ASSERT_TRUE.
std::unique_ptr<HistoryBackend> HistoryContract::open(int retentionDays) {
    auto backend = GetParam().open(m_storage, retentionDays);
    EXPECT_NE(backend, nullptr) << "cannot open " << m_storage.toStdString();
    return backend;
}

TEST_P(HistoryContract, RecordedEventsComeBackWholeAndInTimeOrder) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // Out of time order, two in one millisecond, every field in use,
    // texts that need care (quotes, commas, line breaks, non-ASCII).
    const QList<Event> recorded{
        event(T0 + 500, A, EventKind::OutputSwitched, QStringLiteral("Y1"), 0,
              QStringLiteral("OutSet: \"no\", later\nagain")),
        event(T0, A, EventKind::Connected, {}, -1, {}),
        event(T0 + 100, B, EventKind::Connected, {}, -1, {}),
        event(T0 + 200, A, EventKind::InputChanged, QStringLiteral("X2"), 1),
        event(T0 + 200, A, EventKind::InputChanged, QStringLiteral("X0"), 0),
        event(T0 + 300, B, EventKind::CommandFailed, {}, -1, QStringLiteral("InGet: žádná")),
        event(T0 + 900, A, EventKind::Disconnected, {}, -1, QStringLiteral("station number")),
        event(T0 + 950, B, EventKind::AlarmAcknowledged, QStringLiteral("offline"), 2,
              QStringLiteral("acknowledged by mqtt (jana)")),
    };
    for (const Event& e : recorded)
        backend->record(e);

    const auto ofStation = [&](const QString& station) {
        QList<Event> events;
        for (const Event& e : recorded)
            if (station.isEmpty() || e.station == station)
                events.append(e);
        // The expected answer comes from the recorded list itself, filtered by station and put in
        // query order. For example, A's two events at T0+200 stay X2 and then X0.
        return inQueryOrder(events);
    };
    const struct {
        const char* what;
        QString station;
    } cases[] = {{"one station", A}, {"the other", B}, {"all stations", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(allOf(*backend, c.station), ofStation(c.station));
    }
    const auto unknown = eventsOf(*backend, QStringLiteral("9_10.9.9.9"), 0, Forever);
    EXPECT_TRUE(unknown.value.isEmpty());
    EXPECT_TRUE(unknown.error.isEmpty()) << "a station without events is no error";
}

TEST_P(HistoryContract, ARangeHoldsItsStartAndNotItsEnd) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // A's times lie on both sides of the bounds below, and B's event at T0+5 falls inside several
    // of the ranges, so a leaking station filter would show it.
    for (const qint64 t : {T0, T0 + 1, T0 + 10, T0 + 11})
        backend->record(event(t, A));
    backend->record(event(T0 + 5, B));

    // Each case is a range [from, to). For example, [T0+1, T0+10) keeps T0+1 and drops T0+10, and
    // a range with from >= to is empty, not an error.
    const struct {
        qint64 from, to;
        QList<qint64> times;
    } cases[] = {
        {T0, T0 + 11, {T0, T0 + 1, T0 + 10}},
        {T0 + 1, T0 + 10, {T0 + 1}},
        {T0 + 1, T0 + 2, {T0 + 1}},
        {T0 + 11, T0 + 12, {T0 + 11}},
        {T0, T0, {}},
        {T0 + 10, T0 + 1, {}},
        {T0 + 12, Forever, {}},
        {0, T0, {}},
        {0, Forever, {T0, T0 + 1, T0 + 10, T0 + 11}},
    };
    for (const auto& c : cases) {
        // Prints the range relative to T0, such as [T0+1, T0+10), because absolute times change
        // with every run.
        SCOPED_TRACE(testing::Message()
                     << "[T0" << std::showpos << c.from - T0 << ", T0" << c.to - T0 << ")");
        const auto answer = eventsOf(*backend, A, c.from, c.to);
        EXPECT_TRUE(answer.error.isEmpty()) << answer.error.toStdString();
        EXPECT_EQ(timesOf(answer.value), c.times);
    }
}

TEST_P(HistoryContract, StationsAreListedOnceEachAndSorted) {
    auto backend = open();
    ASSERT_TRUE(backend);
    EXPECT_EQ(stationsOf(*backend), QStringList{}) << "empty storage";
    for (const QString& s : {B, A, B, QStringLiteral("?_10.0.0.9"), A})
        backend->record(event(T0, s));
    EXPECT_EQ(stationsOf(*backend), (QStringList{A, B, QStringLiteral("?_10.0.0.9")}));
}

TEST_P(HistoryContract, AnExportWritesTheEventsOfItsRangeAsCsv) {
    auto backend = open();
    ASSERT_TRUE(backend);
    const QList<Event> recorded{
        event(T0, A, EventKind::Connected, {}, -1),
        event(T0 + 10, A, EventKind::OutputSwitched, QStringLiteral("Y0"), 1,
              QStringLiteral("on, \"now\"")),
        event(T0 + 10, B),
        event(T0 + 20, A, EventKind::InputChanged, QStringLiteral("X3"), 0),
    };
    for (const Event& e : recorded)
        backend->record(e);

    StationNames named;
    named.names.insert(A, QStringLiteral("Pump station North"));
    // Only A is named, so the last case mixes named and unnamed stations in one file.
    named.labels[A].insert(QStringLiteral("Y0"), QStringLiteral("Pump 1, main"));

    QTemporaryDir dir;
    const struct {
        const char* what;
        QString station;
        qint64 from, to;
        QList<int> rows; // indexes into recorded
        StationNames names;
    } cases[] = {
        {"one station, its start and not its end", A, T0, T0 + 20, {0, 1}, {}},
        {"all stations", {}, T0 + 10, Forever, {1, 2, 3}, {}},
        {"nothing in range", A, T0 + 21, Forever, {}, {}},
        {"all stations, one of them named", {}, T0, Forever, {0, 1, 2, 3}, named},
    };
    // Every case writes to the same file name, so an export must replace the earlier file;
    // appending would fail the exact comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = dir.filePath(QStringLiteral("export.csv"));
        const auto answer = wait<qint64>([&](QObject* ctx, auto done) {
            backend->exportCsv(c.station, c.from, c.to, file, ctx, std::move(done), c.names);
        });
        EXPECT_TRUE(answer.error.isEmpty()) << answer.error.toStdString();
        EXPECT_EQ(answer.value, c.rows.size());
        // Rows are built with CsvHeader and CsvLine, so this checks which events are written and
        // in what order.
        QByteArray expected = CsvHeader();
        for (const int i : c.rows)
            expected += CsvLine(recorded[i], c.names);
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), expected);
    }

    // A folder that does not exist cannot hold the file. The answer must carry an error, and
    // nothing may be left at the path.
    const QString nowhere = dir.filePath(QStringLiteral("no/such/folder/export.csv"));
    const auto failed = wait<qint64>([&](QObject* ctx, auto done) {
        backend->exportCsv(A, 0, Forever, nowhere, ctx, std::move(done));
    });
    EXPECT_FALSE(failed.error.isEmpty()) << "a file that cannot be written is an error";
    EXPECT_FALSE(QFile::exists(nowhere));
}

// The store is seeded with retention 0 and then reopened with ever shorter retentions. Pruning
// happens on opening, and nothing is added back, so the cases must go from keeping the most to
// keeping the least.
TEST_P(HistoryContract, EventsOlderThanTheRetentionAreGoneAfterOpening) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString old = QStringLiteral("5_10.0.0.5"); // a station with old events only
    {
        auto seeding = open(0);
        ASSERT_TRUE(seeding);
        seeding->record(event(now - 40 * Day, old));
        seeding->record(event(now - 31 * Day, A));
        seeding->record(event(now - 29 * Day, A));
        seeding->record(event(now - Hour, B));
    }
    const struct {
        int days;
        QList<qint64> times;
        QStringList stations;
    } cases[] = {
        // Keeping everything prunes nothing, even after a long time.
        {0, {now - 40 * Day, now - 31 * Day, now - 29 * Day, now - Hour}, {A, B, old}},
        {35, {now - 31 * Day, now - 29 * Day, now - Hour}, {A, B}},
        {30, {now - 29 * Day, now - Hour}, {A, B}},
        {1, {now - Hour}, {B}},
    };
    // For example, 30 days drops the event at now-31 days and keeps the one at now-29 days. The
    // station that had only old events leaves the list once they are pruned.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.days << " days");
        auto backend = open(c.days);
        ASSERT_TRUE(backend);
        EXPECT_EQ(timesOf(allOf(*backend)), c.times);
        EXPECT_EQ(stationsOf(*backend), c.stations);
    }
}

// Each writer records T0, T0+1, … for its own station, so the i-th event of a station must have
// time T0+i. An answer is correct only as an unbroken beginning of that sequence.
TEST_P(HistoryContract, QueriesWhileOtherThreadsWriteSeeWhatWasWrittenInOrder) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // The writers go on until the queries are done, so that every query
    // meets writes under way.
    constexpr int Rounds = 5;
    constexpr int MaxPerStation = 20'000;
    const QStringList stations{A, B};
    std::atomic<bool> stop{false};
    std::vector<int> written(std::size_t(stations.size()), 0);
    std::vector<std::thread> writers;
    for (qsizetype s = 0; s < stations.size(); ++s)
        writers.emplace_back([&, s] {
            int& n = written[std::size_t(s)];
            // The cap bounds the data when the queries take long.
            while (!stop.load() && n < MaxPerStation) {
                backend->record(event(T0 + n, stations[s], EventKind::InputChanged,
                                      QStringLiteral("X1"), n & 1));
                if (++n % 64 == 0)
                    std::this_thread::yield();
            }
        });

    // Each answer holds a beginning of what each thread wrote, in order,
    // never less than an earlier answer held.
    QHash<QString, qsizetype> seen;
    for (int round = 0; round < Rounds; ++round) {
        for (const QString& station : stations) {
            const QList<Event> events = allOf(*backend, station);
            // An answer may lag behind the writers, but it must never hold fewer events than the
            // previous answer for the same station.
            EXPECT_GE(events.size(), seen.value(station)) << station.toStdString();
            for (qsizetype i = 0; i < events.size(); ++i)
                if (events[i].timeMs != T0 + i) {
                    ADD_FAILURE() << station.toStdString() << " has " << events[i].timeMs - T0
                                  << " at " << i;
                    break;
                }
            seen[station] = events.size();
        }
    }
    // After join, every record() call has returned, so written counts all of a station's events
    // and the last query must return each of them.
    stop = true;
    for (std::thread& w : writers)
        w.join();
    for (qsizetype s = 0; s < stations.size(); ++s)
        EXPECT_EQ(allOf(*backend, stations[s]).size(), written[std::size_t(s)])
            << "a query sees everything recorded before it was asked";
}

TEST_P(HistoryContract, ReopenedStorageHasItsEventsAndTakesMore) {
    const QList<Event> first{event(T0, A), event(T0 + 1, B)};
    {
        auto backend = open();
        ASSERT_TRUE(backend);
        for (const Event& e : first)
            backend->record(e);
        // Destroyed with events possibly still queued: they are stored.
    }
    auto backend = open();
    ASSERT_TRUE(backend);
    EXPECT_EQ(allOf(*backend), first);
    // An event older than the stored ones, recorded after reopening, must come first in the answer
    // rather than last.
    backend->record(event(T0 - 1, A));
    EXPECT_EQ(timesOf(allOf(*backend, A)), (QList<qint64>{T0 - 1, T0}));
    EXPECT_EQ(stationsOf(*backend), (QStringList{A, B}));
}

TEST_P(HistoryContract, AnswersReachTheAskersThreadAndNeverAnAskerThatIsGone) {
    auto backend = open();
    ASSERT_TRUE(backend);
    backend->record(event(T0, A));

    // An asker on a thread of its own gets the answer there.
    QThread thread;
    thread.start();
    QObject asker;
    asker.moveToThread(&thread);
    std::atomic<QThread*> answeredOn{nullptr};
    std::atomic<int> rows{-1};
    // events() is called on the asker's own thread through a queued call, because replyFor
    // requires the context to belong to the calling thread.
    QMetaObject::invokeMethod(&asker, [&] {
        backend->events(A, 0, Forever, &asker, [&](QList<Event> events, const QString&) {
            rows = int(events.size());
            answeredOn = QThread::currentThread();
        });
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answeredOn.load() != nullptr; }, 10'000));
    EXPECT_EQ(answeredOn.load(), &thread);
    EXPECT_EQ(rows.load(), 1);
    thread.quit();
    thread.wait();

    // An asker destroyed before its answer never hears it.
    bool lateAnswer = false;
    {
        QObject gone;
        // Both questions are asked and gone is destroyed before this thread returns to its event
        // loop, so neither answer can have been delivered yet.
        backend->stations(&gone, [&](QStringList, const QString&) { lateAnswer = true; });
        backend->events(A, 0, Forever, &gone,
                        [&](QList<Event>, const QString&) { lateAnswer = true; });
    }
    // Waiting here runs the event loop and gives the earlier questions time to be answered;
    // processEvents then runs anything still queued.
    EXPECT_EQ(stationsOf(*backend), QStringList{A}) << "later questions are answered";
    QCoreApplication::processEvents();
    EXPECT_FALSE(lateAnswer);
}

} // namespace history::contract
