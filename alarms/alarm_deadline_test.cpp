// The engine's clock work: a tick looks only at the stations whose offline
// time has come and at the shelvings that end, so replies that move a
// station's time on, shelvings made longer and a clock set back must still
// give what looking at every station would.

#include "alarm.h"
#include "alarm_engine.h"

#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace alarms {

namespace {

class AlarmDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFile file(dir.filePath(QStringLiteral("stations.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"stations": [
          {"address": "10.0.0.1", "offline_after_s": 60},
          {"address": "10.0.0.2", "offline_after_s": 60},
          {"address": "10.0.0.3", "offline_after_s": 60,
           "alarms": [{"element": "X0", "value": 1, "text": "Door open"}]}]})");
        file.close();
        ASSERT_TRUE(list.Open(file.fileName()));
        engine = std::make_unique<AlarmEngine>(&controller, &list);
        engine->SetClock([this] { return now; });
    }

    // A valid reply from station n (10.0.0.n), with X0 as given.
    void reply(int n, bool x0 = false) {
        TStationSnapshot s;
        s.id = TStationId(n);
        s.host = QStringLiteral("10.0.0.%1").arg(n);
        s.key = QStringLiteral("1_") + s.host;
        s.listed = true;
        s.changed = TStationSnapshot::Inputs;
        s.inputs[0] = x0 ? 1 : 0;
        for (auto& q : s.inputQuality)
            q = TValueQuality::Fresh;
        s.lastReplyAt = ++replies;
        emit controller.stationChanged(s);
    }
    QString stateOf(int n, const char* element = "offline") const {
        const Alarm* a = engine->Find(QStringLiteral("1_10.0.0.%1").arg(n), QLatin1String(element));
        return a ? StateName(a->state) : QStringLiteral("none");
    }
    QStringList offline() const {
        return {stateOf(1), stateOf(2), stateOf(3)};
    }

    QTemporaryDir dir;
    registry::StationRegistry list;
    TStationController controller;
    std::unique_ptr<AlarmEngine> engine;
    qint64 now = 1'000'000;
    qint64 replies = 0;
};

const QString N = QStringLiteral("normal");
const QString U = QStringLiteral("unacknowledged");
const QString R = QStringLiteral("returned-unacknowledged");

TEST_F(AlarmDeadlineTest, RepliesMoveAStationsOfflineTimeAndAClockSetBackIsFollowed) {
    const qint64 start = now;
    for (int n = 1; n <= 3; ++n)
        reply(n);
    now = start + 30'000;
    reply(2);
    now = start + 45'000;
    TCommandResult ok;
    ok.ok = true;
    ok.request.station = 3;
    emit controller.commandResult(ok);

    now = start + 59'999;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{N, N, N}));
    now = start + 60'000;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{U, N, N}));
    now = start + 90'000;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{U, U, N}));
    now = start + 104'999;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{U, U, N}));
    now = start + 105'000;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{U, U, U}));

    // The clock goes back to before any of them was late: they are not now.
    now = start + 50'000;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{R, R, R}));
    // Station 1 replies meanwhile; forward again, the others are late.
    reply(1);
    now = start + 109'999;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{R, U, U}));
    now = start + 110'000;
    engine->Tick();
    EXPECT_EQ(offline(), (QStringList{U, U, U}));
}

TEST_F(AlarmDeadlineTest, AShelvingMadeLongerOrEndedByHandIsNotEndedByItsFirstTime) {
    reply(3, true);
    ASSERT_EQ(stateOf(3, "X0"), U);
    AlarmRequest shelve{QStringLiteral("1_10.0.0.3"), QStringLiteral("X0"),
                        AlarmRequest::Action::Shelve, TCommandOrigin::Panel, QString(), 10'000,
                        QStringLiteral("repair")};
    ASSERT_TRUE(engine->Request(shelve).ok);
    now += 5'000;
    reply(3, true);
    shelve.shelveForMs = 20'000; // until 25 s from the first
    ASSERT_TRUE(engine->Request(shelve).ok);
    now += 5'000;
    engine->Tick();
    EXPECT_EQ(stateOf(3, "X0"), QStringLiteral("shelved"));
    now += 14'999;
    engine->Tick();
    EXPECT_EQ(stateOf(3, "X0"), QStringLiteral("shelved"));
    now += 1;
    engine->Tick();
    EXPECT_EQ(stateOf(3, "X0"), U);

    // Shelved for 10 s, taken off by hand, shelved again for 30 s: the
    // first end leaves the second shelving alone.
    ASSERT_TRUE(engine->Request(shelve).ok);
    AlarmRequest unshelve = shelve;
    unshelve.action = AlarmRequest::Action::Unshelve;
    ASSERT_TRUE(engine->Request(unshelve).ok);
    shelve.shelveForMs = 30'000;
    reply(3, true);
    ASSERT_TRUE(engine->Request(shelve).ok);
    now += 20'000;
    reply(3, true);
    engine->Tick();
    EXPECT_EQ(stateOf(3, "X0"), QStringLiteral("shelved"));
    now += 10'000;
    engine->Tick();
    EXPECT_EQ(stateOf(3, "X0"), U);
}

} // namespace

} // namespace alarms
