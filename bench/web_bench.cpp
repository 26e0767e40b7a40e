// The web server's live socket with many stations: the real service
// (brantle --headless --web) polls N stations played by brantle-load with
// inputs that change at every reading, so that every poll is a change on
// the stream. Measured over a window of S seconds each:
//   1. the service's CPU time with nobody on the live socket;
//   2. with K WebSocket clients logged in: the bytes and messages each
//      receives per second, and the service's CPU time again.
// The clients are live sockets in this process, not browsers: ten real
// Chromium pages with 10,000 stations each do not fit on a small machine
// beside the service (bench/web_dashboard_bench.py measures one).
// CPU time is the service process's user + system time from /proc.
//
//   web_bench [stations=2000] [clients=4] [seconds=20]

#include "free_port.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// User + system seconds of process pid.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

void wait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void fail(const char* what) {
    std::fprintf(stderr, "web_bench: %s\n", what);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;

    QTemporaryDir dir;
    const QString users = dir.filePath(QStringLiteral("users"));
    QProcess add;
    add.start(QStringLiteral(BRANTLE_EXECUTABLE),
              {QStringLiteral("--add-user"), QStringLiteral("bench"), QStringLiteral("--role"),
               QStringLiteral("viewer"), QStringLiteral("--users"), users});
    add.write("bench-password\n");
    add.closeWriteChannel();
    if (!add.waitForFinished(30000) || add.exitCode() != 0)
        fail("cannot add the user");

    const quint16 port = testsupport::FreePort();
    const quint16 webPort = testsupport::FreePort();
    QProcess service;
    service.setStandardOutputFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.path());
    service.setProcessEnvironment(env);
    service.start(QStringLiteral(BRANTLE_EXECUTABLE),
                  {QStringLiteral("--headless"), QStringLiteral("--port"), QString::number(port),
                   QStringLiteral("--web"), QStringLiteral("127.0.0.1:%1").arg(webPort),
                   QStringLiteral("--web-users"), users, QStringLiteral("--no-history"),
                   QStringLiteral("--log-folder"), QStringLiteral("none")});
    if (!service.waitForStarted())
        fail("cannot start the service");
    wait(1000);
    QProcess load;
    load.setStandardOutputFile(QProcess::nullDevice());
    load.start(QStringLiteral(BRANTLE_LOAD),
               {QStringLiteral("--port"), QString::number(port), QStringLiteral("--stations"),
                QString::number(stations), QStringLiteral("--changing-inputs")});

    QNetworkAccessManager net;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(webPort);
    auto call = [&](QNetworkReply* reply) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        return reply;
    };
    QNetworkRequest login(QUrl(base + QStringLiteral("/api/login")));
    login.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* loggedIn =
        call(net.post(login, R"({"user":"bench","password":"bench-password"})"));
    const QByteArray cookie = loggedIn->rawHeader("Set-Cookie").split(';').first();
    if (cookie.isEmpty())
        fail("cannot log in");

    // Every station connected and read once.
    int connected = 0;
    for (int tries = 0; tries < 240 && connected < stations; ++tries) {
        wait(500);
        QNetworkRequest list(QUrl(base + QStringLiteral("/api/stations")));
        list.setRawHeader("Cookie", cookie);
        const QByteArray body = call(net.get(list))->readAll();
        connected = int(QJsonDocument::fromJson(body)
                            .object()
                            .value(QStringLiteral("stations"))
                            .toArray()
                            .size());
    }
    std::printf("stations connected: %d of %d\n", connected, stations);

    const qint64 pid = service.processId();
    double cpu0 = cpuSeconds(pid);
    wait(seconds * 1000);
    const double idleCpu = (cpuSeconds(pid) - cpu0) / seconds;

    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<qint64> bytes(std::size_t(clients), 0), messages(std::size_t(clients), 0);
    for (int i = 0; i < clients; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [&, i](const QString& m) {
            bytes[std::size_t(i)] += m.toUtf8().size();
            ++messages[std::size_t(i)];
        });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(webPort)));
        request.setRawHeader("Cookie", cookie);
        socket->open(request);
        sockets.push_back(std::move(socket));
    }
    wait(3000); // the first, full message
    std::fill(bytes.begin(), bytes.end(), 0);
    std::fill(messages.begin(), messages.end(), 0);
    cpu0 = cpuSeconds(pid);
    wait(seconds * 1000);
    const double liveCpu = (cpuSeconds(pid) - cpu0) / seconds;
    // A service that ended has no CPU time to read: its figures would be nonsense.
    if (service.state() != QProcess::Running)
        fail("the service ended during the measurement");
    for (int i = 0; i < clients; ++i)
        std::printf("client %d: %.0f bytes/s, %.1f messages/s\n", i,
                    double(bytes[std::size_t(i)]) / seconds,
                    double(messages[std::size_t(i)]) / seconds);
    std::printf("service CPU, no live client: %.1f %%\n", idleCpu * 100);
    std::printf("service CPU, %d live clients: %.1f %%\n", clients, liveCpu * 100);

    sockets.clear();
    load.terminate();
    load.waitForFinished(10000);
    service.terminate();
    service.waitForFinished(10000);
    return 0;
}
