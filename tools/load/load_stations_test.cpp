// The load library against a server played by the test: a station that the
// server drops connects again after the pause, and the gaps between its
// readings are timed, not across a reconnection.

#include "load_stations.h"
#include "station_frames.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

// Sends a reading of the inputs and waits for the station's reply.
void ask(QTcpSocket& station) {
    station.readAll();
    station.write(stationframes::InGetRequest);
    ASSERT_TRUE(QTest::qWaitFor([&] { return station.bytesAvailable() > 0; }, 5000));
}

} // namespace

TEST(LoadStations, ADroppedStationComesBackAfterThePauseAndItsLateReadingIsCounted) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    plcload::Options options;
    options.port = server.serverPort();
    options.stations = 1;
    options.reconnectAfterMs = 400;
    options.lateAfterMs = 200;
    std::atomic<bool> stop{false};
    plcload::Figures figures;
    std::thread load([&] {
        plcload::Stations stations(options);
        stations.Run(stop);
        figures = stations.Counts();
    });

    ASSERT_TRUE(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> first(server.nextPendingConnection());
    ask(*first); // the first reading: no gap yet
    ask(*first); // at once: on time
    QTest::qWait(350);
    ask(*first); // after 350 ms: late
    first->abort();
    QElapsedTimer away;
    away.start();

    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000));
    const qint64 pause = away.elapsed();
    std::unique_ptr<QTcpSocket> second(server.nextPendingConnection());
    // Its first reading on the new connection starts afresh: 400 ms and
    // more since the last one, and still no gap.
    ask(*second);
    stop = true;
    load.join();

    EXPECT_GE(pause, 350) << "the station came back before its pause";
    EXPECT_EQ(figures.connected, 2);
    EXPECT_EQ(figures.closed, 1);
    EXPECT_EQ(figures.open, 1);
    EXPECT_EQ(figures.gaps, 2u);
    EXPECT_EQ(figures.lateGaps, 1u);
    EXPECT_EQ(figures.timedStations, 1);
    EXPECT_EQ(figures.lateStations, 1);
    EXPECT_GE(figures.longestGapMs, 350);
}
