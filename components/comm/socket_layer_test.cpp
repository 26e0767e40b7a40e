/*
 * Exercises the socket layer end to end on the loopback interface: the errno-to-code mapping, the
 * per-thread error hook, what a listening socket reports for accepted connections, reads, blocked
 * sends and closes, the connecting socket's connect and lookup errors, and listen-address parsing
 * and peer naming. Recorder turns one socket's notifications into a text log the tests compare,
 * with optional callbacks that let a test act inside a notification. HookScope swaps the calling
 * thread's hook in and back out. Sockets are made with new and ended with Dispose, and the event
 * loop is run so that notifications and deferred frees happen before the checks.
 */
#include "comm/socket_layer.h"

#include "comm_test_support.h"
#include "toolkit/error_handler.h"
#include "toolkit/test_printers.h"
#include "utils/lum_utils.h"

#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <QtEndian>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using commtest::Peer;
using commtest::RunUntil;
using namespace sockets;

namespace {

// Codes the recording hook received, in call order; each HookScope clears it, so a test sees only
// its own calls.
std::vector<int> g_hookCodes;
void recordingHook(int code) {
    g_hookCodes.push_back(code);
}

// Installs a hook (or none) for the test's duration.
class HookScope {
public:
    // The previous hook is kept from the same call that installs the new one, so the destructor
    // can restore exactly what the thread had before.
    explicit HookScope(SocketErrorHook hook) : m_previous(SetSocketErrorHook(hook)) {
        g_hookCodes.clear();
    }
    ~HookScope() { SetSocketErrorHook(m_previous); }

private:
    SocketErrorHook m_previous;
};

// The notifications of one listening or connecting socket, as text.
struct Recorder {
    QStringList log;
    std::function<void(ConnectionSocket*)> onConnect, onRead, onDisconnect;
    // What the error handler writes back into the code: 0, the default, leaves the error handled,
    // while a non-zero value makes the layer raise ESocketError with it.
    int leaveCode = 0;

    SocketEvents events() {
        SocketEvents e;
        // Each handler appends its word before calling the test's callback, so the log keeps the
        // order in which the layer raised the notifications even when a callback acts on the
        // socket.
        e.OnConnect = [this](QObject* sender, ConnectionSocket* s) {
            EXPECT_NE(nullptr, sender);
            log << QStringLiteral("connect");
            if (onConnect)
                onConnect(s);
        };
        e.OnRead = [this](QObject*, ConnectionSocket* s) {
            log << QStringLiteral("read");
            if (onRead)
                onRead(s);
        };
        e.OnWrite = [this](QObject*, ConnectionSocket*) { log << QStringLiteral("write"); };
        e.OnDisconnect = [this](QObject*, ConnectionSocket* s) {
            log << QStringLiteral("disconnect");
            if (onDisconnect)
                onDisconnect(s);
        };
        // Logged as kind then code; a refused connect, for example, is "error 3 10061", since
        // eeConnect is 3.
        e.OnError = [this](QObject*, ConnectionSocket*, TErrorEvent kind, int& code) {
            log << QStringLiteral("error %1 %2").arg(int(kind)).arg(code);
            code = leaveCode;
        };
        return e;
    }
};

TEST(SocketCodes, SystemErrorsMapToTheComponentsNumbering) {
    const struct {
        int err;
        int code;
    } cases[] = {
        {EAGAIN, 10035},       {EADDRINUSE, 10048}, {EINVAL, 10022},     {ECONNABORTED, 10053},
        {ECONNRESET, 10054},   {EPIPE, 10058},      {ETIMEDOUT, 10060},  {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065}, {EACCES, 10013},     {ENOTCONN, 10057},   {ENOENT, ENOENT},
    };
    // Codes with a socket meaning become the Windows Sockets numbers; ENOENT has none and must
    // come back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(c.code, CodeFromErrno(c.err)) << c.err;
}

TEST(SocketErrorHook, IsPerThreadAndReturnsThePreviousHook) {
    HookScope scope(&recordingHook);
    // Setting the same hook again returns it as the previous one, which shows the scope installed
    // it; the new thread sees nullptr, so hooks do not carry over between threads.
    EXPECT_EQ(&recordingHook, SetSocketErrorHook(&recordingHook));
    SocketErrorHook seenElsewhere = &recordingHook;
    std::thread([&] { seenElsewhere = SetSocketErrorHook(nullptr); }).join();
    EXPECT_EQ(nullptr, seenElsewhere);
}

TEST(SocketErrorHook, AFailedListenGoesToTheHookAsBindThenListenFailure) {
    // The occupant holds a port, so binding that port again fails with 10048.
    commtest::Listener occupant(true);
    HookScope scope(&recordingHook);
    ServerSocket* server = new ServerSocket(SocketEvents{});
    server->SetPort(occupant.port());
    server->Activate();
    EXPECT_FALSE(server->Active());
    // With a hook installed, Activate does not raise: the hook gets the bind's code, then 10022
    // for the listen that cannot follow.
    EXPECT_EQ((std::vector<int>{10048, 10022}), g_hookCodes);

    g_hookCodes.clear();
    // 70000 is above the highest port, 65535, and only 10022 reaches the hook.
    server->SetPort(70000);
    server->Activate();
    EXPECT_FALSE(server->Active());
    EXPECT_EQ((std::vector<int>{10022}), g_hookCodes);
    // Dispose takes the place of delete, whose destructor is private.
    server->Dispose();
}

TEST(SocketErrorHook, WithoutAHookAFailedListenRaisesTheSocketError) {
    commtest::Listener occupant(true);
    // With no hook on this thread, the same bind failure raises ESocketError, whose text names the
    // code, the system's message and the bind call.
    HookScope scope(nullptr);
    ServerSocket* server = new ServerSocket(SocketEvents{});
    server->SetPort(occupant.port());
    try {
        server->Activate();
        ADD_FAILURE() << "no error raised";
    } catch (const ESocketError& e) {
        EXPECT_EQ(QStringLiteral("Windows socket error: %1 (10048), on API 'bind'")
                      .arg(SystemErrorText(10048)),
                  QString::fromUtf8(e.what()));
    }
    server->Dispose();
}

class ServerFixture : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port; LocalPort reports the one chosen, and the tests
    // connect to it.
    void SetUp() override {
        server = new ServerSocket(recorder.events());
        server->SetPort(0);
        server->Activate();
        ASSERT_TRUE(server->Active());
        port = server->LocalPort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        server->Dispose();
        // Running the loop after Dispose lets deferred frees finish before the next test.
        commtest::RunFor(10);
    }

    Recorder recorder;
    ServerSocket* server = nullptr;
    int port = 0;
};

TEST_F(ServerFixture, CloseRaisesTheDisconnectBeforeItReturnsWhileTheInputCanStillBeRead) {
    ConnectionSocket* accepted = nullptr;
    recorder.onConnect = [&](ConnectionSocket* s) { accepted = s; };
    Peer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(RunUntil([&] { return accepted != nullptr; }));
    EXPECT_TRUE(accepted->Connected());
    EXPECT_EQ(peer.LocalPort(), accepted->RemotePort());
    EXPECT_EQ(QStringLiteral("127.0.0.1"), accepted->RemoteAddress());
    EXPECT_EQ(qToBigEndian(0x7F000001u), accepted->PeerAddressNetworkOrder());
    ASSERT_EQ(1u, server->Connections().size());

    peer.Send("abc");
    ASSERT_TRUE(RunUntil([&] { return recorder.log.contains(QStringLiteral("read")); }));
    QByteArray drained;
    // The disconnect handler drains whatever is still pending; since Close raises that
    // notification before it returns, drained is filled by the time Close is back.
    recorder.onDisconnect = [&](ConnectionSocket* s) {
        drained.resize(static_cast<int>(s->ReceiveLength()));
        EXPECT_EQ(drained.size(), s->ReceiveBuf(drained.data(), static_cast<int>(drained.size())));
    };
    // The reference keeps accepted valid after Close removes it from the server's list.
    SocketRef keep(accepted);
    accepted->Close();
    EXPECT_EQ(QByteArray("abc"), drained);
    EXPECT_EQ((QStringList{QStringLiteral("connect"), QStringLiteral("read"),
                           QStringLiteral("disconnect")}),
              recorder.log);
    EXPECT_TRUE(server->Connections().empty());
    EXPECT_FALSE(accepted->Connected());
    commtest::RunFor(20);
    // Running the loop afterwards must add nothing: the log stays at three entries.
    EXPECT_EQ(3, recorder.log.size()); // no second disconnect
}

TEST_F(ServerFixture, ARemoteCloseIsADisconnectAndTheSocketIsFreedWhenNoLongerHeld) {
    // held keeps the socket alive past its disconnect; watch, a QPointer, turns null once the
    // socket is freed.
    SocketRef held;
    QPointer<ConnectionSocket> watch;
    recorder.onConnect = [&](ConnectionSocket* s) {
        held = SocketRef(s);
        watch = s;
    };
    Peer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(RunUntil([&] { return held.get() != nullptr; }));
    peer.Send("last");
    peer.Close();
    QByteArray drained;
    recorder.onDisconnect = [&](ConnectionSocket* s) {
        drained.resize(static_cast<int>(s->ReceiveLength()));
        s->ReceiveBuf(drained.data(), static_cast<int>(drained.size()));
    };
    ASSERT_TRUE(RunUntil([&] { return recorder.log.contains(QStringLiteral("disconnect")); }));
    EXPECT_FALSE(recorder.log.join(u' ').contains(QStringLiteral("error")));
    // The read notification's handler took nothing; the input is still
    // there at the disconnect.
    EXPECT_EQ(QByteArray("last"), drained);
    commtest::RunFor(20);
    EXPECT_FALSE(watch.isNull());
    EXPECT_FALSE(held->Connected());
    // After the disconnect the peer address reads as zero.
    EXPECT_EQ(0u, held->PeerAddressNetworkOrder());
    held = SocketRef();
    commtest::RunFor(20);
    EXPECT_TRUE(watch.isNull());
}

TEST_F(ServerFixture, ASendThatWouldBlockAsksForAWriteNotification) {
    ConnectionSocket* accepted = nullptr;
    recorder.onConnect = [&](ConnectionSocket* s) { accepted = s; };
    Peer peer;
    ASSERT_TRUE(peer.Connect(port, true, 65536));
    ASSERT_TRUE(RunUntil([&] { return accepted != nullptr; }));
    // A fixed send buffer lets the system refuse more once the peer stops reading, so the loop
    // below reaches a blocked send.
    ASSERT_TRUE(accepted->SetOption(SOL_SOCKET, SO_SNDBUF, 65536));
    QByteArray chunk(65536, 'x');
    qint64 taken = 0;
    int result = 0;
    // Up to 1000 sends of 64 KiB bounds the loop; it stops at the first -1, and taken sums what
    // the system accepted.
    for (int i = 0; i < 1000 && result >= 0; ++i) {
        result = accepted->SendBuf(chunk.constData(), static_cast<int>(chunk.size()));
        if (result > 0)
            taken += result;
    }
    ASSERT_EQ(-1, result);
    // A blocked send only arms the write notification; it must not arrive until the peer reads and
    // the socket can take more.
    EXPECT_FALSE(recorder.log.contains(QStringLiteral("write")));
    ASSERT_TRUE(RunUntil([&] {
        peer.Read();
        return recorder.log.contains(QStringLiteral("write"));
    }));
    // The peer must in the end receive exactly taken bytes, so the send that returned -1 queued
    // nothing.
    ASSERT_TRUE(RunUntil([&] {
        peer.Read();
        return peer.received.size() == taken;
    }));
}

TEST(ClientSocketErrors, ACodeLeftByTheHandlerRaisesAnAsynchronousSocketError) {
    Recorder recorder;
    // Leaving 10061 set after the handler makes the layer raise "Asynchronous socket error 10061",
    // which reaches the error presenter installed here.
    recorder.leaveCode = 10061;
    QStringList shown;
    auto previous = toolkit::SetErrorPresenter([&](const QString& m) { shown << m; });
    ClientSocket* client = new ClientSocket(recorder.events());
    client->SetHost(QStringLiteral("127.0.0.1"));
    client->SetPort(commtest::ClosedPort());
    client->Activate();
    // Activate only starts the attempt; the refusal is reported once the event loop runs.
    EXPECT_TRUE(recorder.log.isEmpty()); // nothing happens before the event loop runs
    ASSERT_TRUE(RunUntil([&] { return !shown.isEmpty(); }));
    toolkit::SetErrorPresenter(previous);
    EXPECT_EQ(QStringList{QStringLiteral("error 3 10061")}, recorder.log);
    EXPECT_EQ(QStringList{QStringLiteral("Asynchronous socket error 10061")}, shown);
    EXPECT_FALSE(client->Connection()->Connected());
    // The attempt's handle is still open, so closing reports a disconnect.
    client->Deactivate();
    EXPECT_EQ(QStringLiteral("disconnect"), recorder.log.last());
    client->Dispose();
}

TEST(ClientSocketErrors, AnUnknownHostIsALookupError) {
    Recorder recorder;
    ClientSocket* client = new ClientSocket(recorder.events());
    client->SetHost(QString()); // fails in the lookup without asking any name server
    client->SetPort(1);
    client->Activate();
    ASSERT_TRUE(RunUntil([&] { return !recorder.log.isEmpty(); }));
    // eeLookup is 6 and 11001 is the name-not-known code.
    EXPECT_EQ(QStringList{QStringLiteral("error 6 11001")}, recorder.log);
    client->Dispose();
}

// Spaces around "*" are accepted; brackets are for IPv6 only; host names, trailing colons,
// unclosed brackets and octets above 255 give null. Protocol and strict equality are both checked
// so that Any, AnyIPv4 and AnyIPv6 stay apart.
TEST(ListenAddress, TextToTheAddressToBind) {
    const struct {
        const char* text;
        std::optional<QHostAddress> address;
    } cases[] = {
        {"", QHostAddress(QHostAddress::Any)},
        {"*", QHostAddress(QHostAddress::Any)},
        {" * ", QHostAddress(QHostAddress::Any)},
        {"0.0.0.0", QHostAddress(QHostAddress::AnyIPv4)},
        {"::", QHostAddress(QHostAddress::AnyIPv6)},
        {"127.0.0.1", QHostAddress(QHostAddress::LocalHost)},
        {"::1", QHostAddress(QHostAddress::LocalHostIPv6)},
        {"[::1]", QHostAddress(QHostAddress::LocalHostIPv6)},
        {"[127.0.0.1]", std::nullopt},
        {"localhost", std::nullopt},
        {"::1:5700:", std::nullopt},
        {"[::1", std::nullopt},
        {"300.1.1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<QHostAddress> got = ListenAddress(QString::fromLatin1(c.text));
        ASSERT_EQ(got.has_value(), c.address.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->protocol(), c.address->protocol()) << c.text;
            EXPECT_TRUE(got->isEqual(*c.address, QHostAddress::StrictConversion)) << c.text;
        }
    }
    // An IPv4-mapped IPv6 address is shown as its IPv4 address; any other IPv6 address is shown
    // unchanged.
    EXPECT_EQ(AddressText(QHostAddress(QStringLiteral("::ffff:10.1.2.3"))),
              QStringLiteral("10.1.2.3"));
    EXPECT_EQ(AddressText(QHostAddress(QStringLiteral("fd00::7"))), QStringLiteral("fd00::7"));
}

// By default one socket takes IPv4 and IPv6 peers, the IPv4 peer named as
// on an IPv4 socket; a listening address keeps the other peers out.
TEST(ListenAddress, PeersAreNamedByTheirOwnAddressOnADualStackSocket) {
    const struct {
        const char* listen;
        QHostAddress from;
        bool accepted;
        const char* named;
    } cases[] = {
        {"*", QHostAddress(QHostAddress::LocalHost), true, "127.0.0.1"},
        {"*", QHostAddress(QHostAddress::LocalHostIPv6), true, "::1"},
        {"::", QHostAddress(QHostAddress::LocalHostIPv6), true, "::1"},
        {"::", QHostAddress(QHostAddress::LocalHost), false, ""},
        {"::1", QHostAddress(QHostAddress::LocalHostIPv6), true, "::1"},
        {"127.0.0.1", QHostAddress(QHostAddress::LocalHost), true, "127.0.0.1"},
        {"127.0.0.1", QHostAddress(QHostAddress::LocalHostIPv6), false, ""},
    };
    for (const auto& c : cases) {
        const std::string row = std::string(c.listen) + " from " + c.from.toString().toStdString();
        Recorder recorder;
        QString named;
        // Starting at 1 tells a connect handler that never ran apart from the 0 an IPv6 peer
        // gives.
        std::uint32_t ipv4 = 1;
        recorder.onConnect = [&](ConnectionSocket* s) {
            named = s->RemoteAddress();
            ipv4 = s->PeerAddressNetworkOrder();
        };
        ServerSocket* server = new ServerSocket(recorder.events());
        server->SetAddress(*ListenAddress(QString::fromLatin1(c.listen)));
        server->SetPort(0);
        server->Activate();
        ASSERT_TRUE(server->Active()) << row;
        QTcpSocket peer;
        peer.connectToHost(c.from, quint16(server->LocalPort()));
        // Waits up to 3000 ms for either outcome: the server names the peer, or the client socket
        // reports an error such as a refusal. connected is false only on timeout.
        const bool connected = RunUntil(
            [&] {
                return !named.isEmpty() || peer.error() != QAbstractSocket::UnknownSocketError;
            },
            3000);
        EXPECT_EQ(!named.isEmpty(), c.accepted) << row << " " << peer.errorString().toStdString();
        EXPECT_TRUE(connected) << row;
        EXPECT_EQ(named, QLatin1String(c.named)) << row;
        if (c.accepted) {
            // An IPv4 peer's address comes in network order; an IPv6 peer has none and gives 0.
            EXPECT_EQ(ipv4, c.from.protocol() == QAbstractSocket::IPv4Protocol
                                ? qToBigEndian(c.from.toIPv4Address())
                                : 0u)
                << row;
        }
        // Each row ends its own peer and server and runs the loop, so that row's frees finish
        // before the next row's server binds.
        peer.abort();
        server->Dispose();
        commtest::RunFor(10);
    }
}

} // namespace
