// A station that names itself in its first bytes: what is taken as its
// greeting, what is still read as frames, how long and how much is held back
// for it, and the number its first request carries.

#include "station_controller.h"
#include "tests/support/scripted_station.h"
#include "tests/support/station_frames.h"
#include "toolkit/tick_clock.h"

#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

namespace {

using stationframes::WithChecksum;

class StationGreetingTest : public ::testing::Test {
protected:
    void SetUp() override { toolkit::SetTickClock([this] { return now.load(); }); }
    void TearDown() override { toolkit::SetTickClock({}); }

    std::atomic<std::uint32_t> now{1000};
};

// The station list names station 4711 number 3; every other station keeps 1.
TEST_F(StationGreetingTest, TheGreetingNamesTheStationAndEverythingElseIsReadAsFrames) {
    struct Case {
        const char* name;
        QByteArray first;  // sent at once
        int waitMs;        // tick-clock time that passes then
        QByteArray second; // sent after that, before the first request is looked for
        const char* key;
        const char* number; // what the requests carry
    };
    const QByteArray filler(300, 'x');
    const Case cases[] = {
        {"a whole greeting", "ID:4711\r\n", 0, {}, "id:4711", "03"},
        {"a greeting in pieces", "ID:47", 0, "11\r\n", "id:4711", "03"},
        {"a greeting of a station the list does not name", "ID:88\r\n", 0, {}, "id:88", "01"},
        {"no greeting: polled when the wait is over", {}, 10000, {}, "1_127.0.0.1", "01"},
        {"bytes that cannot begin a greeting", "HELLO\r\n", 0, {}, "1_127.0.0.1", "01"},
        {"a greeting that never ends is cut at the size limit", "ID:" + filler, 0, "\r\n", "1_127.0.0.1", "01"},
        {"the rest of a greeting after the time is up", "ID:47", 10000, "11\r\n", "1_127.0.0.1", "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStationControllerSettings settings;
        settings.ServerPort = 0;
        settings.Fleet = true;
        settings.ReplyTimeoutMs = 60000;
        settings.Greeting = QStringLiteral("ID:(\\w+)\\r\\n");
        TStationController controller(settings);
        controller.SetProfileSource([](const QString&, const QString& identity) {
            TStationProfile profile;
            if (identity == QStringLiteral("4711")) {
                profile.number = 3;
                profile.listed = true;
            }
            return profile;
        });
        TStationSnapshot last;
        QObject::connect(&controller, &TStationController::stationChanged,
                         [&last](const TStationSnapshot& s) { last = s; });
        ASSERT_TRUE(controller.Start());
        stationframes::ScriptedStation station(controller.Tcp()->ServerPort());
        ASSERT_TRUE(station.waitConnected());
        if (!c.first.isEmpty())
            station.send(c.first);
        if (c.waitMs) {
            EXPECT_TRUE(station.nothingMore(100)) << "a request before the wait is over";
        }
        now += std::uint32_t(c.waitMs);
        if (!c.second.isEmpty()) {
            QTest::qWait(50);
            station.send(c.second);
        }
        // The scheduler looks at the clock at least once a second.
        const QByteArray number(c.number);
        ASSERT_EQ(station.take(15, 3000), WithChecksum("\x02" + number + "4404X0000"));
        station.send(WithChecksum("\x02" + number + "440" + "1010"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return last.inputsReadAt != 0; }, 3000));
        EXPECT_EQ(last.key, QLatin1String(c.key));
        EXPECT_EQ(last.inputs[0], 1);
        EXPECT_EQ(last.inputs[2], 1);
        // The next request is answered too: nothing of the greeting is
        // counted against it.
        ASSERT_EQ(station.take(15), WithChecksum("\x02" + number + "4404Y0000"));
        station.send(WithChecksum("\x02" + number + "440" + "0001"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return last.outputsReadAt != 0; }, 3000));
        EXPECT_EQ(last.outputs[3], 1);
        EXPECT_EQ(last.badFrames, 0u);
    }
}

} // namespace
