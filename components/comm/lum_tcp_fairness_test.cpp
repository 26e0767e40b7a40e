// The TCP component under many connections at once: the listen queue, and
// one connection's flood against another connection's few bytes.

#include "comm/comm_test_support.h"
#include "comm/lum_tcp.h"

#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using commtest::Peer;
using commtest::RunUntil;

namespace {

// One OnAdvancedReceiveData call: the channel it came from and its byte count.
struct Delivery {
    QObject* channel;
    int count;
};

class Fairness : public ::testing::Test {
protected:
    void SetUp() override {
        tcp = new VLumTcp;
        tcp->OnAdvancedReceiveData = [this](VLumCommunicationComponent*, QObject* channel,
                                            const void*, std::uint16_t count) {
            deliveries.push_back({channel, count});
        };
        // Port 0 lets the system pick a free port; ServerPort() then reads back the bound port,
        // which the peers connect to.
        tcp->SetServerPort(0);
        ASSERT_TRUE(tcp->StartServer());
        port = tcp->ServerPort();
    }
    // The component is released through Free2, never deleted directly.
    void TearDown() override { tcp->Free2(); }

    VLumTcp* tcp = nullptr;
    int port = 0;
    std::vector<Delivery> deliveries;
};

TEST_F(Fairness, ManyStationsConnectingAtOnceAreAllQueuedByTheSystem) {
    QFile somaxconn(QStringLiteral("/proc/sys/net/core/somaxconn"));
    ASSERT_TRUE(somaxconn.open(QIODevice::ReadOnly));
    // The backlog the socket layer reports must equal the system's somaxconn value.
    EXPECT_EQ(sockets::ServerSocket::SystemListenBacklog(), somaxconn.readAll().trimmed().toInt());

    // Nothing accepts while these connect: the system completes each
    // handshake only while the listen queue has room.
    constexpr int Stations = 100;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < Stations; ++i) {
        peers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(peers.back()->Connect(port, false));
    }
    std::vector<pollfd> fds;
    for (const auto& p : peers)
        fds.push_back({p->fd(), POLLOUT, 0});
    int connected = 0;
    // A peer becomes writable (POLLOUT) once its handshake completed. Each 10 ms round recounts
    // from zero, for at most 100 rounds.
    for (int round = 0; round < 100 && connected < Stations; ++round) {
        ::poll(fds.data(), fds.size(), 10);
        connected = 0;
        for (const pollfd& f : fds)
            connected += (f.revents & POLLOUT) ? 1 : 0;
    }
    EXPECT_EQ(connected, Stations);
    // Only after every handshake completed must the component accept all 100 as stations.
    EXPECT_TRUE(RunUntil([&] { return tcp->ClientCount() == Stations; }));
}

TEST_F(Fairness, AFloodingConnectionGivesWayToTheOthersAfterEachDelivery) {
    Peer flood, station;
    ASSERT_TRUE(flood.Connect(port));
    ASSERT_TRUE(station.Connect(port));
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 2; }));
    // Stations are listed in order of arrival, so the flood, which connected first, is index 0.
    QObject* floodChannel = tcp->GetClient(0);
    QObject* stationChannel = tcp->GetClient(1);

    // Room in the system for much more than one delivery, so that one read
    // notification finds a lot waiting.
    qobject_cast<VLumTcpClient*>(floodChannel)->Socket()->SetOption(SOL_SOCKET, SO_RCVBUF, 4 << 20);
    const QByteArray big(600000, 'f');
    flood.Send(big);
    station.Send(QByteArray("\x02"
                            "0144001107B\x03"));
    qsizetype floodBytes = 0;
    int floodDeliveriesBefore = -1;
    ASSERT_TRUE(RunUntil([&] {
        flood.Flush();
        // Each delivery is removed once counted, so repeated checks never count it twice.
        for (; !deliveries.empty(); deliveries.erase(deliveries.begin())) {
            if (deliveries.front().channel == floodChannel)
                floodBytes += deliveries.front().count;
            else if (deliveries.front().channel == stationChannel && floodDeliveriesBefore < 0)
                floodDeliveriesBefore = static_cast<int>(floodBytes / 60000);
        }
        // Done once all 600000 flood bytes arrived and the station's delivery was seen.
        return floodBytes == big.size() && floodDeliveriesBefore >= 0;
    }));
    // Fewer than 180000 flood bytes may precede the station's reply.
    EXPECT_LE(floodDeliveriesBefore, 2) << "the station's reply waited for the flood";
}

} // namespace
