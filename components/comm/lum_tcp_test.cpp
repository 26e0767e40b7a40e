/*
 * Checks the TCP component end to end against real loopback sockets. A fixture starts a server on
 * a port the system picks, installs every event handler so that each event appends one line to a
 * shared log, and tests compare that log, or a slice of it, with the exact sequence they expect.
 * Stations are `Peer` sockets driven by the test, and `RunUntil` runs the event loop until a
 * condition holds. Some tests act from inside a handler (the `onData` hook or a replaced handler)
 * to check how the component queues events, defers removals and delays its own deletion while
 * application code is still running.
 */
#include "comm/lum_tcp.h"

#include "comm_test_support.h"
#include "toolkit/form_definition.h"
#include "toolkit/test_printers.h"
#include "toolkit/tick_clock.h"
#include "utils/lum_utils.h"

#include <QPointer>
#include <QStringList>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

using commtest::Peer;
using commtest::RunUntil;

namespace {

// A component listening on an ephemeral port, with every event written
// into one log. Stations are named by their port.
class TcpFixture : public ::testing::Test {
protected:
    // The handlers are installed before the server starts so that events from the start are seen
    // too. The log is then cleared, so each test begins with an empty log. Port 0 lets the system
    // choose a free port, and `ServerPort` then reports the port that was actually bound.
    void SetUp() override {
        tcp = new VLumTcp;
        tcp->setObjectName(QStringLiteral("VLumTcp1"));
        record();
        tcp->SetServerPort(0);
        ASSERT_TRUE(tcp->StartServer());
        port = tcp->ServerPort();
        ASSERT_GT(port, 0);
        log.clear();
    }

    // `tcp` is a `QPointer`, so it is already null when a test has made the component delete
    // itself. The event loop then runs for a short while with a condition that never holds, so
    // that deferred deletions happen before the check that no client record is still alive.
    void TearDown() override {
        if (tcp)
            tcp->Free2();
        RunUntil([] { return false; }, 20);
        EXPECT_EQ(0, VLumTcpClient::LiveCount());
    }

    // With the default settings the main channel arrives as null and is logged as "main". A client
    // record is named by its `Port`, which the tests compare with the station's local port, so a
    // station bound to 40000 shows up as "add 40000". Any other object, such as the component
    // itself, is logged as "self".
    static QString Name(QObject* channel) {
        if (!channel)
            return QStringLiteral("main");
        if (auto* c = qobject_cast<VLumTcpClient*>(channel))
            return QString::number(c->Port);
        return QStringLiteral("self");
    }

    void record() {
        // The record reference is expected to arrive null, and the handler leaves it that way.
        tcp->OnCreateClient = [this](VLumTcp*, VLumTcpClient*& client, bool asClient) {
            EXPECT_EQ(nullptr, client);
            log << (asClient ? QStringLiteral("create client") : QStringLiteral("create station"));
        };
        // Informational notices also come through this event (code 1 for "Connected from ...",
        // code 3 for "Connecting to ..."), so expected logs include them as error lines.
        tcp->OnError = [this](VLumTcp*, VLumTcpClient*& client, const QString& desc, int code) {
            log << QStringLiteral("error %1 %2 %3").arg(code).arg(client ? Name(client) : QStringLiteral("nil"), desc);
        };
        tcp->OnClientChange = [this](VLumTcp*, VLumTcpClient* client, VLumItemOperation op) {
            log << QStringLiteral("%1 %2").arg(op == vlioAdd ? QStringLiteral("add") : QStringLiteral("remove"), Name(client));
            // On removal the record has already lost its socket but still reports its address and
            // port. The fixture keeps the last removed pair so a test can check it.
            if (op == vlioRemove) {
                EXPECT_EQ(nullptr, client->Socket());
                removedAddress = client->RemoteAddress();
                removedPort = client->RemotePort();
            }
        };
        // States are logged as plain integers. The tests rely on 2 after a station is added and 1
        // after it is removed.
        tcp->OnStateChange = [this](QObject*, TCommState state) {
            log << QStringLiteral("state %1").arg(int(state));
        };
        tcp->OnAdvancedStateChange = [this](VLumCommunicationComponent*, QObject* channel,
                                            TCommState state) {
            log << QStringLiteral("astate %1 %2").arg(Name(channel)).arg(int(state));
        };
        tcp->OnReceiveData = [this](VLumCommunicationComponent*, const void* bytes,
                                    std::uint16_t count) {
            // Bytes from the plain receive event are collected separately. In the
            // outgoing-connection test, the same bytes also reach the advanced event under the
            // name "main".
            mainData.append(static_cast<const char*>(bytes), count);
        };
        tcp->OnAdvancedReceiveData = [this](VLumCommunicationComponent*, QObject* channel,
                                            const void* bytes, std::uint16_t count) {
            // Bytes are never handed over in pieces larger than this, which keeps the count within
            // its 16-bit parameter.
            EXPECT_LE(count, 60000);
            received[Name(channel)].append(static_cast<const char*>(bytes), count);
            log << QStringLiteral("data %1 %2").arg(Name(channel)).arg(count);
            // The hook runs after the "data" line is logged, so anything the hook logs appears
            // after it.
            if (onData)
                onData(channel, QByteArray(static_cast<const char*>(bytes), count));
        };
    }

    // Connects a station and waits until the component has it.
    void connectStation(Peer& peer) {
        // The count is taken before connecting, so the wait is for exactly one more listed station
        // and not just any station.
        const int before = tcp->ClientCount();
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == before + 1; }));
    }

    // Lines are returned in log order, so tests can count or compare them.
    QStringList matching(const QString& prefix) const {
        QStringList out;
        for (const QString& line : log)
            if (line.startsWith(prefix))
                out << line;
        return out;
    }

    // `received` is keyed by `Name`. `removedAddress` and `removedPort` are overwritten on each
    // removal.
    QPointer<VLumTcp> tcp;
    int port = 0;
    QStringList log;
    std::map<QString, QByteArray> received;
    QByteArray mainData;
    std::function<void(QObject*, const QByteArray&)> onData;
    std::uint32_t removedAddress = 0;
    std::uint16_t removedPort = 0;
};

TEST_F(TcpFixture, StationsAreListedInOrderOfArrivalAndMoveUpWhenOneLeaves) {
    Peer first, second;
    connectStation(first);
    connectStation(second);
    const QString a = QString::number(first.LocalPort());
    const QString b = QString::number(second.LocalPort());

    // Each arrival produces the same four lines, in this order: create, the connection notice,
    // add, then the station's state.
    EXPECT_EQ((QStringList{QStringLiteral("create station"),
                           QStringLiteral("error 1 %1 Connected from 127.0.0.1:%1").arg(a),
                           QStringLiteral("add ") + a, QStringLiteral("astate %1 2").arg(a),
                           QStringLiteral("create station"),
                           QStringLiteral("error 1 %1 Connected from 127.0.0.1:%1").arg(b),
                           QStringLiteral("add ") + b, QStringLiteral("astate %1 2").arg(b)}),
              log);
    ASSERT_EQ(2, tcp->ClientCount());
    EXPECT_EQ(first.LocalPort(), tcp->GetClient(0)->RemotePort());
    EXPECT_EQ(0x7F000001u, tcp->GetClient(0)->RemoteAddress());
    EXPECT_EQ(second.LocalPort(), tcp->GetClient(1)->RemotePort());
    // Indexes outside 0..`ClientCount()-1`, including negative ones, yield null instead of a
    // record.
    EXPECT_EQ(nullptr, tcp->GetClient(2));
    EXPECT_EQ(nullptr, tcp->GetClient(-1));
    EXPECT_FALSE(tcp->GetClient(0)->IsOutgoing);
    EXPECT_EQ(QStringLiteral("VLumTcp1"), tcp->GetClient(0)->OwnerName());

    log.clear();
    first.Close();
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 1; }));
    EXPECT_EQ((QStringList{QStringLiteral("remove ") + a, QStringLiteral("astate %1 1").arg(a)}), log);
    // The removed record answers from its stored address and port.
    EXPECT_EQ(0x7F000001u, removedAddress);
    EXPECT_EQ(a.toInt(), removedPort);
    // After the first station leaves, the second one moves up to index 0.
    EXPECT_EQ(second.LocalPort(), tcp->GetClient(0)->RemotePort());
    EXPECT_EQ(nullptr, tcp->GetClient(tcp->ClientCount()));
}

// Stations leave in waves, in shuffled order, with new ones arriving between
// the waves: after each wave exactly the closed ones are gone and the rest
// are listed in their order of arrival, still reachable.
TEST_F(TcpFixture, ManyStationsLeavingInAnyOrderLeaveTheOthersListedInOrder) {
    // A fixed seed makes the shuffle, and so the order of leaving, the same on every run.
    std::mt19937 random(5700);
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<int> arrived; // ports, in order of arrival
    std::set<int> closed;
    const auto arrive = [&](int count) {
        // The stations that left are gone first, so that each arrival is
        // seen as one more.
        const auto live = std::count_if(arrived.begin(), arrived.end(),
                                        [&](int p) { return !closed.count(p); });
        // `connectStation` waits for one more than the current count, so the removals from the
        // last wave must be finished first or that count would be wrong.
        ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == int(live); }));
        for (int k = 0; k < count; ++k) {
            peers.push_back(std::make_unique<Peer>());
            connectStation(*peers.back());
            arrived.push_back(peers.back()->LocalPort());
        }
    };
    const auto leave = [&](int count) {
        std::vector<Peer*> open;
        // Only peers that are still open can be closed. The resize below caps the wave at the
        // number still open, so `leave(peers.size())` closes all of them.
        for (const auto& peer : peers)
            if (peer->open())
                open.push_back(peer.get());
        std::shuffle(open.begin(), open.end(), random);
        open.resize(std::min<std::size_t>(open.size(), std::size_t(count)));
        for (Peer* peer : open) {
            // The port is recorded before `Close`, because `check` compares these ports with the
            // ones in the "remove" log lines.
            closed.insert(peer->LocalPort());
            peer->Close();
        }
    };
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        std::vector<int> expected;
        for (int p : arrived)
            if (!closed.count(p))
                expected.push_back(p);
        ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == int(expected.size()); }))
            << tcp->ClientCount() << " listed, " << expected.size() << " expected";
        std::vector<int> listed;
        for (int i = 0; i < tcp->ClientCount(); ++i)
            listed.push_back(tcp->GetClient(i)->RemotePort());
        EXPECT_EQ(expected, listed);
        std::set<int> removed;
        // The log is never cleared in this test, so this set collects removals from every wave so
        // far. `mid(7)` skips the text "remove " to get the port.
        for (const QString& line : matching(QStringLiteral("remove ")))
            removed.insert(line.mid(7).toInt());
        EXPECT_EQ(closed, removed);
        // Every listed station still takes output.
        for (int i = 0; i < tcp->ClientCount(); ++i)
            EXPECT_TRUE(tcp->SendToClient(tcp->GetClient(i), QByteArrayLiteral("x")));
    };

    arrive(40);
    leave(7); // a few holes
    check("after a few left");
    leave(20); // more than half the list
    arrive(5);
    check("after most left and some came");
    leave(3);
    arrive(2);
    leave(4);
    check("after small waves");
    leave(int(peers.size()));
    check("after all left");
    arrive(3);
    check("after new ones came to an empty list");
}

TEST_F(TcpFixture, ReceivedBytesArriveInOrderInPiecesThatFitTheEvent) {
    Peer station;
    connectStation(station);
    // 300000 bytes is far more than one event's 60000-byte limit, so the data has to arrive in
    // several pieces whose order is checked.
    QByteArray sent(300000, Qt::Uninitialized);
    std::mt19937 random(7);
    for (char& c : sent)
        c = static_cast<char>(random());
    station.Send(sent);
    const QString name = QString::number(station.LocalPort());
    ASSERT_TRUE(RunUntil([&] {
        // A `Peer` can hold back what the socket will not take yet. Flushing on each turn keeps
        // pushing the rest while the component reads.
        station.Flush();
        return received[name].size() >= sent.size();
    }));
    EXPECT_EQ(sent, received[name]);
}

TEST_F(TcpFixture, AStationClosingDuringAReceiveHandlerDeliversItsLastBytesBeforeItsRemoval) {
    Peer station;
    connectStation(station);
    const QString name = QString::number(station.LocalPort());
    bool nested = false;
    onData = [&](QObject*, const QByteArray& bytes) {
        if (bytes != "head" || nested)
            return;
        nested = true;
        // While the application is still inside this handler, the station
        // sends its last bytes and goes away.
        station.Send("tail");
        station.Close();
        // The station's last data and its closing queue up in the component rather than being
        // delivered inside the running handler. The station is therefore still listed, which the
        // next line checks.
        EXPECT_TRUE(RunUntil([&] { return tcp->PendingEventCount() >= 2; }));
        EXPECT_EQ(1, tcp->ClientCount());
        log << QStringLiteral("handler done");
    };
    station.Send("head");
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 0; }));
    // The slice starts at the first four-byte data line. The "tail" bytes, and only then the
    // removal, come after the handler has returned.
    EXPECT_EQ((QStringList{QStringLiteral("data %1 4").arg(name), QStringLiteral("handler done"),
                           QStringLiteral("data %1 4").arg(name), QStringLiteral("remove ") + name,
                           QStringLiteral("astate %1 1").arg(name)}),
              log.mid(log.indexOf(QStringLiteral("data %1 4").arg(name))));
    EXPECT_EQ(QByteArray("headtail"), received[name]);
    EXPECT_EQ(0, tcp->PendingEventCount());
}

TEST_F(TcpFixture, Free2InsideAReceiveHandlerWaitsForTheHandlerAndTheQueue) {
    Peer station;
    connectStation(station);
    const QString name = QString::number(station.LocalPort());
    bool aliveAfterFree2 = false;
    onData = [&](QObject*, const QByteArray& bytes) {
        if (bytes != "bye")
            return;
        station.Send("!");
        station.Close();
        RunUntil([&] { return tcp->PendingEventCount() >= 2; });
        // `Free2` is called while the component is inside its own event. The component must stay
        // alive with the station listed until the handler returns and its queue is empty, and only
        // then delete itself, which turns `tcp` null.
        tcp->Free2();
        aliveAfterFree2 = !tcp.isNull() && tcp->ClientCount() == 1;
        log << QStringLiteral("handler done");
    };
    station.Send("bye");
    ASSERT_TRUE(RunUntil([&] { return tcp.isNull(); }));
    EXPECT_TRUE(aliveAfterFree2);
    // The queued input and the removal were still delivered before the
    // component went away.
    const int done = log.indexOf(QStringLiteral("handler done"));
    ASSERT_GE(done, 0);
    EXPECT_EQ((QStringList{QStringLiteral("data %1 1").arg(name), QStringLiteral("remove ") + name,
                           QStringLiteral("astate %1 1").arg(name)}),
              log.mid(done + 1));
    EXPECT_EQ(QByteArray("bye!"), received[name]);
}

TEST_F(TcpFixture, Free2FromAConnectionHandlerWaitsUntilTheConnectionIsHandled) {
    // This replaces the fixture's handler. On the add, `Free2` is requested before the add has
    // even finished, yet the component is still alive for the remove that follows.
    tcp->OnClientChange = [this](VLumTcp* sender, VLumTcpClient*, VLumItemOperation op) {
        if (op == vlioAdd)
            sender->Free2();
        log << QStringLiteral("change %1 alive %2").arg(int(op)).arg(!tcp.isNull());
    };
    Peer station;
    ASSERT_TRUE(station.Connect(port));
    ASSERT_TRUE(RunUntil([&] { return tcp.isNull(); }));
    // `mid(2)` skips the "create station" line and the connection notice. Here op 1 is the add and
    // op 3 is the removal.
    EXPECT_EQ((QStringList{QStringLiteral("change 1 alive 1"), QStringLiteral("astate %1 2")
                                                                   .arg(station.LocalPort()),
                           QStringLiteral("change 3 alive 1"),
                           QStringLiteral("astate %1 1").arg(station.LocalPort())}),
              log.mid(2));
    // The component deleted itself without leaving the connection open, so the station sees its
    // end closed.
    ASSERT_TRUE(RunUntil([&] {
        station.Read();
        return station.closedByRemote;
    }));
}

TEST_F(TcpFixture, StopServerInsideAHandlerRemovesEveryStationAndDropsTheirQueuedInput) {
    Peer a, b, c;
    connectStation(a);
    connectStation(b);
    connectStation(c);
    bool stopped = false;
    onData = [&](QObject*, const QByteArray& bytes) {
        if (bytes != "go" || stopped)
            return;
        // Input of the other stations arrives while this handler runs.
        b.Send("bbb");
        c.Send("ccc");
        // The other stations' input must be queued before the server stops, so that the stop has
        // input to throw away.
        RunUntil([&] { return tcp->PendingEventCount() >= 2; });
        stopped = true;
        tcp->StopServer();
        // `StopServer` removes every station at once, even in the middle of a handler.
        EXPECT_EQ(0, tcp->ClientCount());
        log << QStringLiteral("handler done");
    };
    log.clear();
    a.Send("go");
    ASSERT_TRUE(RunUntil([&] { return stopped && tcp->PendingEventCount() == 0; }));
    const int done = log.indexOf(QStringLiteral("handler done"));
    ASSERT_GE(done, 0);
    // All three stations are removed, including `a`, whose handler was still running.
    EXPECT_EQ(3, matching(QStringLiteral("remove")).size());
    // Every station left at once; their input, taken off the sockets when
    // they were closed, has nowhere to go and each piece is reported.
    EXPECT_EQ((QStringList{QStringLiteral("error 2 nil Cached data came from unconnected socket"),
                           QStringLiteral("error 2 nil Cached data came from unconnected socket")}),
              log.mid(done + 1));
    EXPECT_FALSE(tcp->Listening());
}

TEST_F(TcpFixture, OutputForAStationThatDoesNotReadWaitsAndLeavesInOrder) {
    Peer station;
    // Small system buffers on both ends, so that the backlog builds up in
    // the component quickly (but not below two segments, or the
    // connection crawls on window probes once the station reads).
    ASSERT_TRUE(station.Connect(port, true, 256 * 1024));
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 1; }));
    VLumTcpClient* client = tcp->GetClient(0);
    // The component's send buffer for this record is reduced too, so output backs up in the
    // component.
    ASSERT_TRUE(client->Socket()->SetOption(SOL_SOCKET, SO_SNDBUF, 65536));

    QByteArray expected;
    std::mt19937 random(11);
    bool sawPending = false;
    // About 3000 pieces of up to 2999 bytes each. The short loop runs every 500 pieces let part of
    // the backlog go out while more is being added.
    for (int i = 0; i < 3000; ++i) {
        QByteArray piece(static_cast<int>(random() % 3000), Qt::Uninitialized);
        for (char& c : piece)
            c = static_cast<char>(random());
        ASSERT_TRUE(tcp->SendToClient(client, piece));
        expected += piece;
        sawPending = sawPending || client->PendingOutputSize() > 0;
        if (i % 500 == 0)
            commtest::RunFor(2);
    }
    EXPECT_TRUE(sawPending);
    EXPECT_GT(client->PendingOutputSize(), 0);
    ASSERT_TRUE(RunUntil([&] {
        station.Read();
        return station.received.size() >= expected.size();
    }, 20000)) << station.received.size() << " of " << expected.size() << ", pending "
               << client->PendingOutputSize();
    // After everything expected has arrived, the loop runs a little longer and the station reads
    // again. The exact size check then catches any byte that was sent twice.
    commtest::RunFor(20);
    station.Read();
    EXPECT_EQ(expected.size(), station.received.size());
    EXPECT_TRUE(expected == station.received);
    EXPECT_EQ(0, client->PendingOutputSize());
}

TEST_F(TcpFixture, SendingNothingOrToRecordsNotListedIsRefused) {
    Peer station;
    connectStation(station);
    VLumTcpClient* client = tcp->GetClient(0);
    // An empty send to a listed record counts as success.
    EXPECT_TRUE(tcp->SendToClient(client, "", 0));

    // This record belongs to the component but was never listed, so sends to it are refused.
    VLumTcpClient stranger(tcp);
    QObject other;
    log.clear();
    EXPECT_FALSE(tcp->SendToClient(&stranger, "x", 1));
    EXPECT_FALSE(tcp->SendToClient(&other, "x", 1));
    // Server-only use: there is no main channel to carry anything.
    EXPECT_FALSE(tcp->SendString("x"));
    EXPECT_FALSE(tcp->SendToClient(nullptr, "x", 1));
    const QString strangerName = QString::number(stranger.Port);
    // The record gets its own code 4 error. The other three refusals together produce a single
    // code 5 line with no record.
    EXPECT_EQ((QStringList{QStringLiteral("error 4 %1 Writing to non-existing Client").arg(strangerName),
                           QStringLiteral("error 5 nil Writing to non-existing Client")}),
              log);
    commtest::RunFor(20);
    station.Read();
    EXPECT_TRUE(station.received.isEmpty());
}

TEST_F(TcpFixture, AResetStationIsRemovedLikeAClosedOneWithoutAnError) {
    Peer idle, busy;
    connectStation(idle);
    connectStation(busy);
    const QString a = QString::number(idle.LocalPort());
    const QString b = QString::number(busy.LocalPort());
    // The record pointer is kept so the test can go on sending to it after the reset.
    VLumTcpClient* busyRecord = tcp->GetClient(1);
    log.clear();

    idle.Reset();
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 1; }));

    // The other one is reset while the application keeps sending to it.
    busy.Reset();
    bool refused = false;
    // Sending keeps going until the record is gone. At least one send must be refused after the
    // reset, and there are at most 100 short rounds of the event loop.
    for (int i = 0; i < 100 && tcp->ClientCount() == 1; ++i) {
        if (!tcp->SendToClient(busyRecord, "data", 4))
            refused = true;
        commtest::RunFor(1);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(0, tcp->ClientCount());
    // Neither reset produces an error line, only the same removal and state lines as an orderly
    // close.
    EXPECT_EQ((QStringList{QStringLiteral("remove ") + a, QStringLiteral("astate %1 1").arg(a),
                           QStringLiteral("remove ") + b, QStringLiteral("astate %1 1").arg(b)}),
              log);
}

TEST_F(TcpFixture, APortInUseOrANegativePortDoesNotListen) {
    // The listener holds the port, so the component cannot bind it.
    commtest::Listener occupant(true);
    tcp->SetServerPort(occupant.port());
    EXPECT_FALSE(tcp->StartServer());
    EXPECT_FALSE(tcp->Listening());
    // The failed start keeps both the wish to listen and the chosen port. A port of -1 below
    // clears that wish.
    EXPECT_TRUE(tcp->ServerWanted());
    EXPECT_EQ(occupant.port(), tcp->ServerPort());

    tcp->SetServerPort(-1);
    EXPECT_FALSE(tcp->StartServer());
    EXPECT_FALSE(tcp->Listening());
    EXPECT_FALSE(tcp->ServerWanted());
    Peer station;
    // By now nothing accepts on the port bound in `SetUp`.
    EXPECT_FALSE(station.Connect(port));
    EXPECT_TRUE(matching(QStringLiteral("state")).isEmpty());
}

TEST_F(TcpFixture, StartServerReportsTheMainChannelStateAndStopServerClosesEveryStation) {
    tcp->StopServer();
    log.clear();
    ASSERT_TRUE(tcp->StartServer());
    // Even without an outgoing connection, starting the server reports the main channel's state,
    // through both the plain and the advanced state event.
    EXPECT_EQ((QStringList{QStringLiteral("state 1"), QStringLiteral("astate main 1")}), log);
    // The restart may bind a different port, so it is read again.
    port = tcp->ServerPort();
    Peer a, b;
    connectStation(a);
    connectStation(b);
    log.clear();
    tcp->StopServer();
    EXPECT_EQ(0, tcp->ClientCount());
    // Two lines for each station: its removal and its state.
    EXPECT_EQ(4, log.size());
    EXPECT_EQ(2, matching(QStringLiteral("remove")).size());
    ASSERT_TRUE(RunUntil([&] {
        a.Read();
        b.Read();
        return a.closedByRemote && b.closedByRemote;
    }));
}

TEST_F(TcpFixture, TheOutgoingConnectionIsTheMainChannel) {
    commtest::Listener server;
    // The ":port" at the end is split off into `ClientPort`.
    tcp->SetClientHost(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    EXPECT_EQ(QStringLiteral("127.0.0.1"), tcp->ClientHost());
    EXPECT_EQ(server.port(), tcp->ClientPort());
    ASSERT_TRUE(tcp->StartClient());
    EXPECT_TRUE(tcp->ClientWanted());
    // Starting reports a record being created and a code 3 notice, before anything is connected.
    EXPECT_EQ((QStringList{QStringLiteral("create client"),
                           QStringLiteral("error 3 %1 Connecting to 127.0.0.1").arg(server.port())}),
              log);
    log.clear();
    ASSERT_TRUE(RunUntil([&] { return tcp->IsConnected(); }));
    EXPECT_EQ(CommStateConnected, tcp->GetState());
    // The outgoing connection is logged as an "add" but does not appear among the listed stations.
    EXPECT_EQ(0, tcp->ClientCount());

    Peer remote(server.Accept());
    ASSERT_TRUE(remote.open());
    const QString local = QString::number(remote.LocalPort());
    EXPECT_EQ((QStringList{QStringLiteral("error 1 %1 Connected to 127.0.0.1").arg(local),
                           QStringLiteral("add ") + local, QStringLiteral("state 2"),
                           QStringLiteral("astate main 2")}),
              log);

    // `SendString` goes out on the outgoing connection, which is the main channel.
    EXPECT_TRUE(tcp->SendString("hello"));
    remote.Send("world");
    ASSERT_TRUE(RunUntil([&] {
        remote.Read();
        return remote.received == "hello" && mainData == "world";
    }));
    EXPECT_EQ(QByteArray("world"), received[QStringLiteral("main")]);

    log.clear();
    tcp->StopClient();
    EXPECT_FALSE(tcp->ClientWanted());
    EXPECT_EQ(CommStateDisconnected, tcp->GetState());
    // `StopClient` removes the outgoing record and reports the main state right away, without
    // running the event loop.
    EXPECT_EQ((QStringList{QStringLiteral("remove ") + local, QStringLiteral("state 1"),
                           QStringLiteral("astate main 1")}),
              log);
}

TEST_F(TcpFixture, AnOutgoingConnectionThatIsRefusedReportsFailureWithoutChangingTheState) {
    const int closed = commtest::ClosedPort();
    tcp->SetClientHost(QStringLiteral("127.0.0.1"));
    tcp->SetClientPort(closed);
    EXPECT_EQ(0, tcp->RetryIntervalInForce());
    // A fixed tick clock lets `LastAttempt` be compared exactly. It is put back before the event
    // loop runs.
    toolkit::SetTickClock([] { return 0xFFFFFF00u; });
    ASSERT_TRUE(tcp->StartClient());
    toolkit::SetTickClock(nullptr);
    EXPECT_EQ(0xFFFFFF00u, tcp->LastAttempt());
    // The retry interval is 0 before any attempt and 20000 once `StartClient` has made one.
    EXPECT_EQ(20000, tcp->RetryIntervalInForce());
    log.clear();
    ASSERT_TRUE(RunUntil([&] { return !matching(QStringLiteral("state 0")).isEmpty(); }));
    // The refused attempt shows up as a code 1 line carrying the system's text for that error,
    // followed by the main state.
    EXPECT_EQ((QStringList{QStringLiteral("error 1 %1 %2").arg(closed).arg(SystemErrorText(10061)),
                           QStringLiteral("state 0"), QStringLiteral("astate main 0")}),
              log);
    EXPECT_EQ(CommStateDisconnected, tcp->GetState());
    EXPECT_FALSE(tcp->IsConnected());
}

TEST_F(TcpFixture, StartClientWithoutAPortDoesNothing) {
    // Without a ":number" the host sets no port, so there is no port to connect to. Nothing starts
    // and nothing is logged.
    tcp->SetClientHost(QStringLiteral("somewhere"));
    EXPECT_FALSE(tcp->StartClient());
    EXPECT_FALSE(tcp->ClientWanted());
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(TcpFixture, KeepAliveAndReceiveBufferApplyToTheOutgoingConnectionOnly) {
    commtest::Listener server;
    // These values are in milliseconds and reach the socket in seconds, as the checks below show:
    // 5000 becomes 5 and 1500 becomes 2.
    tcp->SetKeepAliveTime(5000);
    tcp->SetKeepAliveInterval(1500);
    tcp->SetClientHost(QStringLiteral("127.0.0.1"));
    tcp->SetClientPort(server.port());
    sockets::ConnectionSocket* outgoing = nullptr;
    // This replaces the fixture's handler and only catches the socket of the outgoing record.
    tcp->OnClientChange = [&](VLumTcp*, VLumTcpClient* c, VLumItemOperation op) {
        if (c->IsOutgoing && op == vlioAdd)
            outgoing = c->Socket();
    };
    ASSERT_TRUE(tcp->StartClient());
    Peer station;
    connectStation(station);
    const auto option = [](sockets::ConnectionSocket* s, int level, int name) {
        int value = -1;
        EXPECT_TRUE(s->GetOption(level, name, value));
        return value;
    };
    ASSERT_TRUE(RunUntil([&] { return outgoing != nullptr; }));
    EXPECT_EQ(1, option(outgoing, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(5, option(outgoing, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(2, option(outgoing, IPPROTO_TCP, TCP_KEEPINTVL));
    // The system doubles what it is given for its own bookkeeping.
    EXPECT_EQ(2 * 8192, option(outgoing, SOL_SOCKET, SO_RCVBUF));
    // The accepted station gets no keep-alive.
    EXPECT_EQ(0, option(tcp->GetClient(0)->Socket(), SOL_SOCKET, SO_KEEPALIVE));
}

TEST(VLumTcpClientHost, AColonAndANumberAtTheEndSetThePort) {
    struct Case {
        const char16_t* value;
        int portBefore;
        const char16_t* host;
        // The last colon splits the text, but only when something comes before it and only digits
        // come after it. Otherwise the whole text is the host and the port keeps its old value. An
        // empty text also resets the port to 0.
        int port;
    } cases[] = {
        {u"plc.example:1234", 7, u"plc.example", 1234},
        {u"plc.example:abc", 7, u"plc.example:abc", 7},
        {u"a:5", 7, u"a", 5},
        {u"a:", 7, u"a:", 7},
        {u":5", 7, u":5", 7},
        {u"host:", 7, u"host:", 7},
        {u":host", 7, u":host", 7},
        {u"host:-1", 7, u"host:-1", 7},
        {u"h:1:2", 7, u"h:1", 2},
        {u"10.0.0.1:502", 7, u"10.0.0.1", 502},
        {u"", 7, u"", 0},
    };
    for (const Case& c : cases) {
        VLumTcp tcp;
        tcp.SetClientPort(c.portBefore);
        tcp.SetClientHost(QString::fromUtf16(c.value));
        EXPECT_EQ(QString::fromUtf16(c.host), tcp.ClientHost()) << QString::fromUtf16(c.value).toStdString();
        EXPECT_EQ(c.port, tcp.ClientPort()) << QString::fromUtf16(c.value).toStdString();
    }
}

TEST(VLumTcpSettingsText, ReadsHostClientPortAndServerPort) {
    struct Case {
        const char16_t* text;
        const char16_t* host;
        int clientPort;
        int serverPort;
        const char16_t* written;
    } cases[] = {
        {u"10.1.2.3:502 5700", u"10.1.2.3", 502, 5700, u"10.1.2.3:502 5700"},
        {u"plc:502", u"plc", 502, -1, u"plc:502"},
        {u"plc", u"plc", 9, -1, u"plc:9"},
        {u":77", u"", 77, -1, u":77"},
        {u"plc:1   4000", u"plc", 1, 4000, u"plc:1 4000"},
        {u"plc:x 4000", u"plc", 9, -1, u"plc:9"},
    };
    for (const Case& c : cases) {
        VLumTcp tcp;
        tcp.SetClientHost(QStringLiteral("old"));
        tcp.SetClientPort(9);
        tcp.SetConfigAsString(QString::fromUtf16(c.text));
        const std::string label = QString::fromUtf16(c.text).toStdString();
        EXPECT_EQ(QString::fromUtf16(c.host), tcp.ClientHost()) << label;
        EXPECT_EQ(c.clientPort, tcp.ClientPort()) << label;
        EXPECT_EQ(c.serverPort, tcp.ServerPort()) << label;
        EXPECT_EQ(QString::fromUtf16(c.written), tcp.GetConfigAsString()) << label;
    }
}

TEST_F(TcpFixture, TheSettingsTextNamesTheBoundPortWhileListening) {
    tcp->SetClientHost(QStringLiteral("10.0.0.9:502"));
    // While listening, the text names the port that was actually bound, not the 0 that was asked
    // for.
    EXPECT_EQ(QStringLiteral("10.0.0.9:502 %1").arg(port), tcp->GetConfigAsString());
    // A text without a server port leaves the listening server and its port alone.
    tcp->SetConfigAsString(QStringLiteral("plc:503"));
    EXPECT_EQ(port, tcp->ServerPort());
    EXPECT_TRUE(tcp->Listening());
}

TEST_F(TcpFixture, StartCommSucceedsWhenEitherSideStarts) {
    commtest::Listener server;
    commtest::Listener occupant(true);
    tcp->SetServerPort(occupant.port());
    tcp->SetClientHost(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    // The server cannot bind the occupied port, yet starting succeeds because the outgoing
    // connection starts.
    EXPECT_TRUE(tcp->StartComm());
    EXPECT_FALSE(tcp->Listening());
    EXPECT_TRUE(tcp->ClientWanted());
    tcp->StopComm();

    tcp->SetServerPort(0);
    tcp->SetClientHost(QString());
    EXPECT_TRUE(tcp->StartComm());
    EXPECT_TRUE(tcp->Listening());
    EXPECT_FALSE(tcp->ClientWanted());

    // In design mode nothing starts.
    tcp->setDesignMode(true);
    EXPECT_FALSE(tcp->StartComm());
    tcp->setDesignMode(false);
}

TEST(VLumTcpDefinition, StoresWhatDiffersFromTheDefaultsAndReadsHostBeforePort) {
    QObject form;
    form.setObjectName(QStringLiteral("frmMain"));
    auto* tcp = new VLumTcp(&form);
    tcp->setObjectName(QStringLiteral("VLumTcp1"));
    // A server port still at its default is not written.
    EXPECT_FALSE(toolkit::WriteDefinition(&form).contains(QStringLiteral("ServerPort")));
    tcp->SetServerPort(5700);
    tcp->SetClientHost(QStringLiteral("plc:502"));
    tcp->SetTreatMainChannelAsNil(false);
    const QString text = toolkit::WriteDefinition(&form);
    EXPECT_TRUE(text.contains(QStringLiteral("ServerPort = 5700"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("TreatMainChannelAsNil"))) << text.toStdString();

    QObject copy;
    copy.setObjectName(QStringLiteral("frmMain"));
    // Reading matches by form and component names, so the copy uses the same names.
    auto* other = new VLumTcp(&copy);
    other->setObjectName(QStringLiteral("VLumTcp1"));
    ASSERT_TRUE(toolkit::ReadDefinition(&copy, text));
    EXPECT_EQ(5700, other->ServerPort());
    EXPECT_EQ(QStringLiteral("plc"), other->ClientHost());
    EXPECT_EQ(502, other->ClientPort());
    EXPECT_FALSE(other->TreatMainChannelAsNil());
}

TEST_F(TcpFixture, TheMainChannelCanBeAddressedAsTheComponentItself) {
    commtest::Listener server;
    // With this setting the main channel is given as the component itself instead of null.
    tcp->SetTreatMainChannelAsNil(false);
    QObject* channel = nullptr;
    tcp->OnAdvancedReceiveData = [&](VLumCommunicationComponent*, QObject* ch, const void* b,
                                     std::uint16_t n) {
        channel = ch;
        // Reply on the channel the bytes came from.
        tcp->SendToChannel(ch, b, n);
    };
    tcp->SetClientHost(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    ASSERT_TRUE(tcp->StartClient());
    ASSERT_TRUE(RunUntil([&] { return tcp->IsConnected(); }));
    Peer remote(server.Accept());
    remote.Send("echo");
    ASSERT_TRUE(RunUntil([&] {
        remote.Read();
        return remote.received == "echo";
    }));
    EXPECT_EQ(tcp.data(), channel);
}

} // namespace
