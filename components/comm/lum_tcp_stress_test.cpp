// Many stations coming and going at once while the application sends to
// all of them and sometimes runs a nested event loop inside a handler.

#include "comm/lum_tcp.h"

#include "comm_test_support.h"

#include <QTest>
#include <QTimer>
#include <QtEndian>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <sys/socket.h>
#include <tuple>
#include <vector>

using commtest::Peer;

namespace {

constexpr int StationCount = 200;
constexpr int MaxConnecting = 4; // the listen backlog is 5

// What a station sends: its number, then random bytes.
QByteArray stationBytes(int id, std::mt19937& random) {
    QByteArray bytes(4 + static_cast<int>(random() % 30000), Qt::Uninitialized);
    qToLittleEndian<quint32>(static_cast<quint32>(id), bytes.data());
    for (qsizetype i = 4; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(random());
    return bytes;
}

struct Station {
    enum Phase { Waiting, Running, Closing, Done };
    int id = 0;
    Peer peer;
    QByteArray toSend;
    qsizetype offered = 0;
    Phase phase = Waiting;
    bool resets = false; // ends with a reset instead of an orderly close
    bool reads = true;   // reads while running (else only when closing)
    qsizetype resetAt = 0;
    // The application's messages to a station are consecutive 64-bit
    // counters from 0; anything else is a lost, doubled or reordered byte.
    quint64 nextCounter = 0;
    qsizetype checked = 0;
    bool streamBroken = false;

    void checkStream() {
        while (peer.received.size() - checked >= 8) {
            const quint64 value = qFromLittleEndian<quint64>(peer.received.constData() + checked);
            if (value != nextCounter)
                streamBroken = true;
            ++nextCounter;
            checked += 8;
        }
    }
};

// The application's view of one record.
struct Incoming {
    QByteArray bytes;
    quint64 nextCounter = 0;
};

TEST(VLumTcpStress, StationsComeAndGoWithoutLosingOrCorruptingAByte) {
    std::mt19937 random(20240611);
    auto* tcp = new VLumTcp;
    tcp->SetServerPort(0);
    ASSERT_TRUE(tcp->StartServer());
    const int port = tcp->ServerPort();

    std::map<VLumTcpClient*, Incoming> live;
    std::map<int, QByteArray> delivered; // by station number, after removal
    int added = 0, removed = 0, nestedLoops = 0, nesting = 0, errors = 0, refusedSends = 0,
        maxQueued = 0;
    qsizetype maxPending = 0;

    const auto sendCounters = [&](VLumTcpClient* client, int count) {
        Incoming& in = live[client];
        QByteArray message(count * 8, Qt::Uninitialized);
        for (int i = 0; i < count; ++i)
            qToLittleEndian<quint64>(in.nextCounter + static_cast<quint64>(i),
                                     message.data() + i * 8);
        // Refused once the station has gone; then nothing was taken.
        if (tcp->SendToClient(client, message))
            in.nextCounter += static_cast<quint64>(count);
        else
            ++refusedSends;
    };

    tcp->OnClientChange = [&](VLumTcp*, VLumTcpClient* client, VLumItemOperation op) {
        if (op == vlioAdd) {
            ++added;
            live[client];
            // A small system buffer, so that output for stations that do not
            // read backs up in the component.
            client->Socket()->SetOption(SOL_SOCKET, SO_SNDBUF, 4096);
            return;
        }
        ++removed;
        auto it = live.find(client);
        ASSERT_NE(it, live.end());
        if (it->second.bytes.size() >= 4) {
            const int id =
                static_cast<int>(qFromLittleEndian<quint32>(it->second.bytes.constData()));
            EXPECT_EQ(0u, delivered.count(id));
            delivered[id] = it->second.bytes;
        }
        live.erase(it);
    };
    tcp->OnError = [&](VLumTcp*, VLumTcpClient*&, const QString&, int code) {
        if (code != 1)
            ++errors;
    };
    tcp->OnAdvancedReceiveData = [&](VLumCommunicationComponent*, QObject* channel,
                                     const void* bytes, std::uint16_t count) {
        auto* client = qobject_cast<VLumTcpClient*>(channel);
        ASSERT_NE(nullptr, client);
        ASSERT_TRUE(live.count(client));
        live[client].bytes.append(static_cast<const char*>(bytes), count);
        // Reply now and then, and sometimes let the event loop run inside
        // the handler so that socket events pile up in the queue.
        if (random() % 8 == 0)
            sendCounters(client, 1 + static_cast<int>(random() % 4));
        if (nesting == 0 && random() % 25 == 0) {
            ++nesting;
            ++nestedLoops;
            commtest::RunFor(2);
            maxQueued = std::max(maxQueued, tcp->PendingEventCount());
            --nesting;
        }
    };

    QTimer broadcast;
    broadcast.setInterval(2);
    QObject::connect(&broadcast, &QTimer::timeout, [&] {
        // A failing send removes its station at once, so the list can
        // shrink under the loop.
        for (int i = 0; i < tcp->ClientCount(); ++i) {
            VLumTcpClient* client = tcp->GetClient(i);
            maxPending = std::max(maxPending, client->PendingOutputSize());
            sendCounters(client, 1 + static_cast<int>(random() % 200));
        }
    });
    broadcast.start();

    std::vector<std::unique_ptr<Station>> stations;
    for (int id = 0; id < StationCount; ++id) {
        auto s = std::make_unique<Station>();
        s->id = id;
        s->toSend = stationBytes(id, random);
        s->resets = random() % 4 == 0;
        s->reads = random() % 3 != 0;
        s->resetAt = static_cast<qsizetype>(random() % static_cast<unsigned>(s->toSend.size()));
        stations.push_back(std::move(s));
    }

    int started = 0, done = 0;
    bool connectFailed = false;
    // One pass of every station per event-loop turn, for at most a minute;
    // the count below tells whether they all finished.
    std::ignore = QTest::qWaitFor(
        [&] {
            if (connectFailed)
                return true;
            if (started < StationCount && started - added < MaxConnecting && random() % 2 == 0) {
                Station& s = *stations[static_cast<std::size_t>(started++)];
                // A station that does not read takes little, so that output
                // for it backs up in the component, however quickly the
                // event loop hands the component its write events.
                connectFailed = connectFailed || !s.peer.Connect(port, false, s.reads ? 0 : 2048);
                s.phase = Station::Running;
            }
            for (auto& sp : stations) {
                Station& s = *sp;
                switch (s.phase) {
                case Station::Waiting:
                case Station::Done:
                    break;
                case Station::Running:
                    if (s.offered < s.toSend.size() && random() % 3 == 0) {
                        const qsizetype piece =
                            std::min<qsizetype>(s.toSend.size() - s.offered, 1 + random() % 4000);
                        s.peer.Send(s.toSend.mid(s.offered, piece));
                        s.offered += piece;
                    } else {
                        s.peer.Flush();
                    }
                    if (s.reads) {
                        s.peer.Read();
                        s.checkStream();
                    }
                    if (s.resets && s.offered > 0 && s.offered >= s.resetAt &&
                        s.peer.OutboxEmpty()) {
                        s.peer.Reset();
                        s.phase = Station::Done;
                        ++done;
                    } else if (s.offered == s.toSend.size() && s.peer.OutboxEmpty()) {
                        // Orderly close: no more bytes from here, then read
                        // until the component has closed its end too.
                        ::shutdown(s.peer.fd(), SHUT_WR);
                        s.phase = Station::Closing;
                    }
                    break;
                case Station::Closing:
                    s.peer.Read();
                    s.checkStream();
                    if (s.peer.closedByRemote) {
                        s.peer.Close();
                        s.phase = Station::Done;
                        ++done;
                    }
                    break;
                }
            }
            return done == StationCount;
        },
        60000);
    ASSERT_FALSE(connectFailed);
    ASSERT_EQ(StationCount, done) << "stations still running after a minute";
    ASSERT_TRUE(commtest::RunUntil([&] { return tcp->ClientCount() == 0; }));
    broadcast.stop();
    tcp->Free2();
    commtest::RunFor(20);

    EXPECT_EQ(0, VLumTcpClient::LiveCount());
    // A station reset before it was accepted may never be seen at all.
    EXPECT_EQ(added, removed);
    EXPECT_EQ(0, errors);
    EXPECT_GT(nestedLoops, 0);
    EXPECT_GT(maxPending, 0);
    ::testing::Test::RecordProperty("nestedLoops", nestedLoops);
    ::testing::Test::RecordProperty("maxQueuedEvents", maxQueued);
    ::testing::Test::RecordProperty("maxPendingOutput", static_cast<int>(maxPending));
    ::testing::Test::RecordProperty("refusedSends", refusedSends);

    int orderly = 0;
    for (const auto& sp : stations) {
        const Station& s = *sp;
        EXPECT_FALSE(s.streamBroken) << "station " << s.id;
        const auto it = delivered.find(s.id);
        if (s.resets) {
            // A reset may cut the stream short, never change it.
            if (it != delivered.end()) {
                EXPECT_TRUE(s.toSend.startsWith(it->second)) << "station " << s.id;
            }
            continue;
        }
        ++orderly;
        ASSERT_NE(it, delivered.end()) << "station " << s.id;
        EXPECT_EQ(s.toSend.size(), it->second.size()) << "station " << s.id;
        EXPECT_TRUE(s.toSend == it->second) << "station " << s.id;
    }
    EXPECT_GT(orderly, StationCount / 2);
    EXPECT_GE(added, orderly);
}

} // namespace
