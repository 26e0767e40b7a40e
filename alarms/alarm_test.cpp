// Alarm states, the engine that drives them from the station stream, and
// the list model with its flood grouping.

#include "alarm.h"
#include "alarm_engine.h"
#include "alarm_model.h"

#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace alarms {

namespace {

using S = AlarmState;

// Each operation maps to one Alarm call in the loop below.
enum class Op { Raise, Clear, Ack, Shelve, Unshelve, Offline, Online };

// expect is the state after the step. changed is what the call should return, and it defaults to
// true.
struct Step {
    Op op;
    // Compared through StateName, so a failure prints readable state names.
    S expect;
    bool changed = true;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Each case drives a fresh Alarm through its steps. For example, in the last case: raise gives
// unacknowledged; going offline leaves it standing and returns false; clearing gives returned;
// acknowledging then gives suppressed.
TEST(AlarmStates, FollowTheirConditionAndTheOperator) {
    const Case cases[] = {
        {"raise", {{Op::Raise, S::Unacknowledged}}},
        {"acknowledge, then return",
         {{Op::Raise, S::Unacknowledged}, {Op::Ack, S::Acknowledged}, {Op::Clear, S::Normal}}},
        {"return before acknowledge",
         {{Op::Raise, S::Unacknowledged},
          {Op::Clear, S::ReturnedUnacknowledged},
          {Op::Ack, S::Normal}}},
        {"raised again before acknowledge",
         {{Op::Raise, S::Unacknowledged},
          {Op::Clear, S::ReturnedUnacknowledged},
          {Op::Raise, S::Unacknowledged}}},
        {"nothing to acknowledge", {{Op::Ack, S::Normal, false}}},
        {"acknowledged twice",
         {{Op::Raise, S::Unacknowledged}, {Op::Ack, S::Acknowledged}, {Op::Ack, S::Acknowledged, false}}},
        {"shelved while raised, comes back raised",
         {{Op::Raise, S::Unacknowledged},
          {Op::Shelve, S::Shelved},
          {Op::Clear, S::Shelved, false},
          {Op::Raise, S::Shelved, false},
          {Op::Unshelve, S::Unacknowledged}}},
        {"shelved, returns meanwhile, comes back normal",
         {{Op::Raise, S::Unacknowledged}, {Op::Shelve, S::Shelved}, {Op::Clear, S::Shelved, false},
          {Op::Unshelve, S::Normal}}},
        {"not raised while suppressed, raised when it ends",
         {{Op::Offline, S::Suppressed},
          {Op::Raise, S::Suppressed, false},
          {Op::Online, S::Unacknowledged}}},
        {"suppression ends with the condition gone",
         {{Op::Offline, S::Suppressed}, {Op::Raise, S::Suppressed, false},
          {Op::Clear, S::Suppressed, false}, {Op::Online, S::Normal}}},
        {"a standing alarm stays while its station is offline",
         {{Op::Raise, S::Unacknowledged},
          {Op::Offline, S::Unacknowledged, false},
          {Op::Clear, S::ReturnedUnacknowledged},
          {Op::Ack, S::Suppressed}}},
    };
    for (const Case& c : cases) {
        Alarm alarm;
        // Time starts at 1000 and advances 10 per step, so the times recorded by the calls are
        // known.
        qint64 now = 1000;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            now += 10;
            bool changed = false;
            switch (step.op) {
            case Op::Raise:
                changed = alarm.SetActive(true, now);
                break;
            case Op::Clear:
                changed = alarm.SetActive(false, now);
                break;
            case Op::Ack:
                changed = alarm.Acknowledge(QStringLiteral("panel"), now);
                break;
            case Op::Shelve:
                // Shelved until 500 ms ahead. No case reaches that time, so only Unshelve ends a
                // shelve here.
                changed = alarm.Shelve(QStringLiteral("panel"), QStringLiteral("repair"), now + 500, now);
                break;
            case Op::Unshelve:
                changed = alarm.Unshelve(now);
                break;
            case Op::Offline:
                changed = alarm.SetSuppressed(true, now);
                break;
            case Op::Online:
                changed = alarm.SetSuppressed(false, now);
                break;
            }
            // Failures name the case and the step index, so one table row can be found among many.
            EXPECT_EQ(StateName(alarm.state), StateName(step.expect)) << c.name << ", step " << i;
            EXPECT_EQ(changed, step.changed) << c.name << ", step " << i;
        }
    }
}

// The engine, fed through the controller's own stream signal and results.
class AlarmEngineTest : public ::testing::Test {
protected:
    // One station with two rules: X2 at priority 1 and X0 at priority 3. It goes offline after 60
    // s without replies, and 2 failed commands raise its commands alarm.
    void SetUp() override {
        QFile file(dir.filePath(QStringLiteral("stations.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"stations": [
          {"address": "10.0.0.1", "name": "North", "offline_after_s": 60, "failed_commands": 2,
           "alarms": [{"element": "X2", "value": 1, "priority": 1, "text": "Flood"},
                      {"element": "X0", "value": 1, "priority": 3, "text": "Door open"}]}]})");
        file.close();
        ASSERT_TRUE(list.Open(file.fileName()));
        engine = std::make_unique<AlarmEngine>(&controller, &list);
        // The engine reads time from now, so tests move time by changing the field and calling
        // Tick.
        engine->SetClock([this] { return now; });
    }

    // Character i of inputs sets input i; "1010" sets inputs 0 and 2. A Left flag marks the
    // station as no longer listed.
    TStationSnapshot station(const char* inputs, std::uint32_t changed = TStationSnapshot::Inputs,
                             TStationId id = 1, const QString& host = QStringLiteral("10.0.0.1")) {
        TStationSnapshot s;
        s.id = id;
        s.host = host;
        // Matches the key stateOf looks up.
        s.key = QStringLiteral("1_") + host;
        s.listed = !(changed & TStationSnapshot::Left);
        s.changed = changed;
        for (int i = 0; i < 4; ++i) {
            s.inputs[std::size_t(i)] = inputs[i] == '1';
            s.inputQuality[std::size_t(i)] = TValueQuality::Fresh;
        }
        // Each snapshot gets a new, increasing reply stamp.
        s.lastReplyAt = ++replies;
        return s;
    }
    QString stateOf(const char* element) const {
        const Alarm* a = engine->Find(QStringLiteral("1_10.0.0.1"), QLatin1String(element));
        // "none" separates an element with no rule from one in the normal state.
        return a ? StateName(a->state) : QStringLiteral("none");
    }

    QTemporaryDir dir;
    registry::StationRegistry list;
    TStationController controller;
    std::unique_ptr<AlarmEngine> engine;
    qint64 now = 1'000'000;
    qint64 replies = 0;
};

TEST_F(AlarmEngineTest, ElementOfflineAndCommandAlarmsFollowTheStation) {
    QList<AlarmEvent> events;
    QObject::connect(engine.get(), &AlarmEngine::alarmChanged,
                     [&events](const AlarmEvent& e) { events << e; });
    // Joining with inputs 0 and 2 set raises both ruled elements. X1 has no rule, and the offline
    // alarm exists but is normal.
    emit controller.stationChanged(station("1010", TStationSnapshot::Joined | TStationSnapshot::Inputs));
    EXPECT_EQ(stateOf("X2"), QStringLiteral("unacknowledged"));
    EXPECT_EQ(stateOf("X0"), QStringLiteral("unacknowledged"));
    EXPECT_EQ(stateOf("X1"), QStringLiteral("none")) << "no rule, no alarm";
    EXPECT_EQ(stateOf("offline"), QStringLiteral("normal"));
    // Most urgent first.
    std::vector<Alarm> all = engine->Alarms();
    // Only standing alarms are compared. X2 comes first because its priority 1 is more urgent than
    // X0's 3.
    std::erase_if(all, [](const Alarm& a) { return !IsStanding(a.state); });
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].element, QStringLiteral("X2"));
    EXPECT_EQ(all[0].station, QStringLiteral("North"));
    EXPECT_EQ(all[1].element, QStringLiteral("X0"));

    AlarmRequest ack;
    ack.key = QStringLiteral("1_10.0.0.1");
    ack.element = QStringLiteral("X2");
    ack.origin = TCommandOrigin::Mqtt;
    ack.user = QStringLiteral("jana");
    // The recorded acknowledger combines the origin with the user; a second request on the same
    // alarm fails.
    ASSERT_TRUE(engine->Request(ack).ok);
    EXPECT_EQ(stateOf("X2"), QStringLiteral("acknowledged"));
    EXPECT_EQ(engine->Find(QStringLiteral("1_10.0.0.1"), QStringLiteral("X2"))->by,
              QStringLiteral("mqtt (jana)"));
    EXPECT_EQ(events.back().kind, AlarmEvent::Kind::Acknowledged);
    EXPECT_FALSE(engine->Request(ack).ok) << "acknowledged already";

    // The door shuts before anybody acknowledged it.
    emit controller.stationChanged(station("0010"));
    // Input 0 drops before anyone acknowledges X0, so X0 becomes returned rather than normal.
    EXPECT_EQ(stateOf("X0"), QStringLiteral("returned-unacknowledged"));

    // Two failed commands in a row; a good one clears it.
    TCommandResult failed;
    failed.request.station = 1;
    failed.reason = TCmdFailure::NoReply;
    emit controller.commandResult(failed);
    // With a threshold of 2, one failure leaves the commands alarm normal, the second raises it,
    // and a success returns it unacknowledged.
    EXPECT_EQ(stateOf("commands"), QStringLiteral("normal"));
    emit controller.commandResult(failed);
    EXPECT_EQ(stateOf("commands"), QStringLiteral("unacknowledged"));
    TCommandResult good = failed;
    good.ok = true;
    emit controller.commandResult(good);
    EXPECT_EQ(stateOf("commands"), QStringLiteral("returned-unacknowledged"));

    // It leaves; a minute without a reply makes it offline, and a flood
    // reported meanwhile raises nothing new.
    emit controller.stationChanged(station("0010", TStationSnapshot::Left));
    // 59 s after leaving, the station is not yet offline. At 60 s, matching offline_after_s, it
    // is.
    now += 59'000;
    engine->Tick();
    EXPECT_EQ(stateOf("offline"), QStringLiteral("normal"));
    EXPECT_EQ(stateOf("X0"), QStringLiteral("returned-unacknowledged"));
    now += 1'000;
    engine->Tick();
    EXPECT_EQ(stateOf("offline"), QStringLiteral("unacknowledged"));
    AlarmRequest ackDoor = ack;
    ackDoor.element = QStringLiteral("X0");
    // Acknowledging the returned door while the station is offline leaves it suppressed, as in the
    // state table.
    ASSERT_TRUE(engine->Request(ackDoor).ok);
    EXPECT_EQ(stateOf("X0"), QStringLiteral("suppressed"));
    // Back, with the door open: raised again, and offline returns.
    now += 1'000;
    // Rejoining with input 0 set raises X0 again. The offline alarm was never acknowledged, so it
    // becomes returned.
    emit controller.stationChanged(station("1010", TStationSnapshot::Joined | TStationSnapshot::Inputs, 2));
    EXPECT_EQ(stateOf("offline"), QStringLiteral("returned-unacknowledged"));
    EXPECT_EQ(stateOf("X0"), QStringLiteral("unacknowledged"));

    // Shelved for ten seconds with who and why, then it runs out.
    AlarmRequest shelve{QStringLiteral("1_10.0.0.1"), QStringLiteral("X0"),
                        AlarmRequest::Action::Shelve, TCommandOrigin::Web, QStringLiteral("petr"),
                        10'000, QStringLiteral("sensor repair")};
    ASSERT_TRUE(engine->Request(shelve).ok);
    const Alarm* door = engine->Find(QStringLiteral("1_10.0.0.1"), QStringLiteral("X0"));
    EXPECT_EQ(StateName(door->state), QStringLiteral("shelved"));
    EXPECT_EQ(door->by, QStringLiteral("web (petr)"));
    EXPECT_EQ(door->shelvedWhy, QStringLiteral("sensor repair"));
    // A 10 000 ms shelve still holds at 9 999 ms and ends at exactly 10 000. The door is still
    // open, so X0 comes back unacknowledged.
    now += 9'999;
    engine->Tick();
    EXPECT_EQ(stateOf("X0"), QStringLiteral("shelved"));
    now += 1;
    engine->Tick();
    EXPECT_EQ(stateOf("X0"), QStringLiteral("unacknowledged"));

    const AlarmSummary summary = engine->Summary();
    // The counts are X0 unacknowledged, X2 still acknowledged, and offline and commands returned.
    EXPECT_EQ(summary.byState[std::size_t(S::Unacknowledged)], 1);
    EXPECT_EQ(summary.byState[std::size_t(S::Acknowledged)], 1);
    EXPECT_EQ(summary.byState[std::size_t(S::ReturnedUnacknowledged)], 2);
    EXPECT_EQ(summary.standingByPriority[0], 1);
    EXPECT_EQ(summary.standingByPriority[2], 2);
}

// Ten alarms in ten minutes are a list; the eleventh makes it a flood,
// grouped by cause.
TEST_F(AlarmEngineTest, AFloodIsGroupedByCause) {
    QFile file(list.Path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray json = R"({"stations": [)";
    // Forty stations, each with a Smoke rule on X1 and a 10 s offline limit.
    for (int i = 0; i < 40; ++i)
        json += (i ? "," : "") + QByteArray(R"({"address": "10.1.0.)") + QByteArray::number(i) +
                R"(", "offline_after_s": 10, "alarms": [{"element": "X1", "text": "Smoke"}]})";
    file.write(json + "]}");
    file.close();
    ASSERT_TRUE(list.Reload());
    // The model is built before the events and refreshed by hand, because its timer only fires in
    // an event loop.
    AlarmModel model(engine.get());
    for (int i = 0; i < 40; ++i)
        emit controller.stationChanged(station("0000", TStationSnapshot::Joined | TStationSnapshot::Inputs,
                                               TStationId(10 + i), QStringLiteral("10.1.0.%1").arg(i)));
    // Smoke at ten stations: a list of ten.
    for (int i = 0; i < 10; ++i)
        emit controller.stationChanged(station("0100", TStationSnapshot::Inputs, TStationId(10 + i),
                                               QStringLiteral("10.1.0.%1").arg(i)));
    model.Refresh();
    EXPECT_FALSE(model.Grouped());
    EXPECT_EQ(model.rowCount(), 10);
    EXPECT_EQ(model.data(model.index(0, AlarmModel::AlarmColumn)).toString(), QStringLiteral("Smoke"));
    // Every station goes silent.
    now += 10'000;
    engine->Tick();
    model.Refresh();
    ASSERT_TRUE(model.Grouped());
    ASSERT_EQ(model.rowCount(), 2);
    QStringList groups;
    for (int row = 0; row < 2; ++row)
        groups << model.data(model.index(row, AlarmModel::AlarmColumn)).toString();
    groups.sort();
    EXPECT_EQ(groups, (QStringList{QStringLiteral("Offline: 40 stations"), QStringLiteral("Smoke: 10 stations")}));
    // After sorting, Offline comes before Smoke, so if row 0's label sorts first then row 0 is
    // Offline, and otherwise row 1 is.
    const int offlineRow = groups.indexOf(
        model.data(model.index(0, AlarmModel::AlarmColumn)).toString()) == 0 ? 0 : 1;
    const QModelIndex group = model.index(offlineRow, 0);
    EXPECT_TRUE(model.data(group, AlarmModel::GroupRole).toBool());
    ASSERT_EQ(model.rowCount(group), 40);
    const QModelIndex child = model.index(3, AlarmModel::StateColumn, group);
    // The parent rebuilt from the child's internal id must equal the group index it came from.
    EXPECT_EQ(model.parent(child), group);
    EXPECT_EQ(model.data(child).toString(), QStringLiteral("unacknowledged"));
    EXPECT_EQ(model.data(child, AlarmModel::ElementRole).toString(), QStringLiteral("offline"));
    // Alarm rows under a group have no children.
    EXPECT_EQ(model.rowCount(child), 0);
}

} // namespace

} // namespace alarms
