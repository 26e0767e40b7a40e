// A station that names itself in its first bytes: what is taken as its
// greeting, what is still read as frames, and how long and how much is held
// back for it.

#include "station_controller.h"
#include "tests/support/scripted_station.h"
#include "tests/support/station_frames.h"
#include "toolkit/tick_clock.h"

#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

namespace {

using stationframes::Reply;

class StationGreetingTest : public ::testing::Test {
protected:
    void SetUp() override { toolkit::SetTickClock([this] { return now.load(); }); }
    void TearDown() override { toolkit::SetTickClock({}); }

    std::atomic<std::uint32_t> now{1000};
};

TEST_F(StationGreetingTest, TheGreetingNamesTheStationAndEverythingElseIsReadAsFrames) {
    struct Case {
        const char* name;
        QByteArray first;  // sent at once
        int waitMs;        // tick-clock time that passes before the rest
        QByteArray second; // sent then, before the reply
        const char* key;
    };
    const QByteArray filler(300, 'x');
    const Case cases[] = {
        {"greeting and reply in one piece", "ID:4711\r\n", 0, {}, "id:4711"},
        {"greeting in pieces", "ID:47", 0, "11\r\n", "id:4711"},
        {"no greeting: the reply begins at once", {}, 0, {}, "1_127.0.0.1"},
        {"bytes that cannot begin a greeting", "HELLO\r\n", 0, {}, "1_127.0.0.1"},
        {"a greeting that never ends is cut at the limit", "ID:" + filler, 0, "\r\n", "1_127.0.0.1"},
        {"the rest of a greeting after the time is up", "ID:47", 11000, "11\r\n", "1_127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStationControllerSettings settings;
        settings.ServerPort = 0;
        settings.Fleet = true;
        settings.ReplyTimeoutMs = 60000;
        settings.Greeting = QStringLiteral("ID:(\\w+)\\r\\n");
        TStationController controller(settings);
        TStationSnapshot last;
        QObject::connect(&controller, &TStationController::stationChanged,
                         [&last](const TStationSnapshot& s) { last = s; });
        ASSERT_TRUE(controller.Start());
        stationframes::ScriptedStation station(controller.Tcp()->ServerPort());
        ASSERT_TRUE(station.waitConnected());
        ASSERT_EQ(station.take(15), stationframes::InGetRequest);
        if (!c.first.isEmpty())
            station.send(c.first);
        QTest::qWait(50);
        now += std::uint32_t(c.waitMs);
        station.send(c.second + Reply("44", "1010"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return last.inputsReadAt != 0; }, 3000));
        EXPECT_EQ(last.key, QLatin1String(c.key));
        EXPECT_EQ(last.inputs[0], 1) << "the reply was read whole";
        EXPECT_EQ(last.inputs[2], 1);
        // The next request is answered too: nothing of the greeting is
        // counted against it.
        ASSERT_EQ(station.take(15), stationframes::OutGetRequest);
        station.send(Reply("44", "0001"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return last.outputsReadAt != 0; }, 3000));
        EXPECT_EQ(last.outputs[3], 1);
    }
}

} // namespace
