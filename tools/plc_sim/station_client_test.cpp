#include "station_client.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace plcsim {
namespace {

const QByteArray kInGetRequest =
    QByteArray::fromHex("02 30 31 34 34 30 34 58 30 30 30 30 34 37 03");
const QByteArray kInGetReply0110 = QByteArray::fromHex("02 30 31 34 34 30 30 31 31 30 42 44 03");

// A server on a free port of 127.0.0.1 standing in for Brantle.
class StationClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        station.setInputs({false, true, true, false});
        client.setRetryInterval(20);
    }

    // The next connection the client makes, or null. The event loop keeps
    // running meanwhile: the client's retry timer lives in it.
    QTcpSocket* accept() {
        (void)QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 3000);
        return server.nextPendingConnection();
    }

    // Sends a request and collects size bytes of answer (or what came in 3 s).
    QByteArray ask(QTcpSocket* peer, const QByteArray& request, qsizetype size) {
        peer->write(request);
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += peer->readAll();
                return got.size() >= size;
            },
            3000);
        return got;
    }

    QTcpServer server;
    SimulatedStation station;
    StationClient client{station};
};

TEST_F(StationClientTest, AnswersOverTcpAndReconnectsWhenDropped) {
    QSignalSpy sent(&client, &StationClient::sent);
    client.start(QStringLiteral("127.0.0.1"), server.serverPort());
    std::unique_ptr<QTcpSocket> peer(accept());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isConnected(); }, 3000));

    // Request cut in two on the wire, as a slow network would.
    peer->write(kInGetRequest.left(6));
    peer->flush();
    QTest::qWait(20);
    EXPECT_EQ(ask(peer.get(), kInGetRequest.mid(6), 13), kInGetReply0110);
    EXPECT_EQ(sent.size(), 1);

    QSignalSpy lost(&client, &StationClient::disconnected);
    peer->close();
    peer.reset(accept());
    ASSERT_TRUE(peer) << "no reconnect";
    EXPECT_EQ(lost.size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isConnected(); }, 3000));
    EXPECT_EQ(ask(peer.get(), kInGetRequest, 13), kInGetReply0110);
}

TEST_F(StationClientTest, WritesDelayedPiecesInOrder) {
    station.faults().replyDelayMs = 30;
    station.faults().splitSize = 5;
    station.faults().splitDelayMs = 10;
    QSignalSpy sent(&client, &StationClient::sent);
    client.start(QStringLiteral("127.0.0.1"), server.serverPort());
    std::unique_ptr<QTcpSocket> peer(accept());
    ASSERT_TRUE(peer);

    // Two requests back to back: the second answer queues behind the first.
    EXPECT_EQ(ask(peer.get(), kInGetRequest + kInGetRequest, 26),
              kInGetReply0110 + kInGetReply0110);
    EXPECT_EQ(client.pendingWrites(), 0);
    EXPECT_EQ(sent.size(), 6); // 13 bytes in 5-byte pieces, twice
}

TEST_F(StationClientTest, GivesUpWithOnceWhenNobodyListens) {
    const quint16 port = server.serverPort();
    server.close();
    client.setReconnect(false);
    QSignalSpy finished(&client, &StationClient::finished);
    client.start(QStringLiteral("127.0.0.1"), port);
    EXPECT_TRUE(finished.wait(3000));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.stateText(), u"not connected");
}

} // namespace
} // namespace plcsim
