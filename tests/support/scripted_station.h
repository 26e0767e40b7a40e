#pragma once

// A PLC station played by a test over a real socket on loopback: connects,
// keeps what it gets, and sends what the test tells it to.

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

namespace stationframes {

class ScriptedStation {
public:
    // from: the local address to connect from (empty: the system's choice).
    explicit ScriptedStation(quint16 port, const QString& from = {}) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        if (!from.isEmpty())
            socket.bind(QHostAddress(from));
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    bool waitConnected() { return socket.waitForConnected(3000); }
    // The next count bytes, or what came within the time.
    QByteArray take(qsizetype count, int timeoutMs = 5000) {
        (void)QTest::qWaitFor([&] { return received.size() - consumed >= count; }, timeoutMs);
        QByteArray out = received.mid(consumed, count);
        consumed += out.size();
        return out;
    }
    // Nothing more arrives for a while.
    bool nothingMore(int ms = 300) {
        QTest::qWait(ms);
        return received.size() == consumed;
    }
    void send(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }

    QTcpSocket socket;
    QByteArray received;
    qsizetype consumed = 0;
};

} // namespace stationframes
