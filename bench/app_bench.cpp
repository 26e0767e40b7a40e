// Commands per second through the whole main window (command cycle, terminal
// output, sockets) against one simulator station that answers at once, and
// the bare exchange of the same frames over loopback without the window.
//
// Usage: app_bench PATH_TO_brantle-plc-sim [COMMANDS]
// Prints both rates and their ratio. Runs on the offscreen platform.

#include "app/main_window/form_main.h"
#include "comm/lum_tcp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>
#include <memory>

namespace {

QByteArray outSetRequest(int n, int v) {
    TCmdOutSet cmd;
    cmd.Element = {QByteArrayLiteral("Y"), n};
    cmd.Value = v;
    cmd.BuildRequest();
    return cmd.Request;
}

bool spin(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

std::unique_ptr<QProcess> startSimulator(const QString& program, quint16 port) {
    auto sim = std::make_unique<QProcess>();
    sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim->setStandardOutputFile(QProcess::nullDevice());
    sim->start(program, {QStringLiteral("--port"), QString::number(port), QStringLiteral("--quiet"),
                         QStringLiteral("--retry"), QStringLiteral("100")});
    return sim;
}

// One request, then wait for the reply's ETX, as a plain loop on a QTcpSocket.
double bareRate(const QString& simProgram, int commands) {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    auto sim = startSimulator(simProgram, server.serverPort());
    if (!server.waitForNewConnection(10000))
        return 0;
    QTcpSocket* s = server.nextPendingConnection();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < commands; ++i) {
        s->write(outSetRequest(i % 4, i & 1));
        s->flush();
        QByteArray got;
        while (!got.contains('\x03')) {
            if (!s->waitForReadyRead(5000))
                return 0;
            got += s->readAll();
        }
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    sim->kill();
    sim->waitForFinished();
    return commands / seconds;
}

double windowRate(const QString& simProgram, int commands) {
    TfrmMain window({0, 10000});
    window.show();
    auto sim = startSimulator(simProgram, static_cast<quint16>(window.VLumTcp1->ServerPort()));
    // The first station triggers an actualization; let it finish first.
    if (!spin(
            [&] {
                return window.VLumTcp1->ClientCount() == 1 &&
                       window.btnActualizationNow->isEnabled() && window.Cycle().QueueCount() == 0;
            },
            10000))
        return 0;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < commands; ++i) {
        TCommandRequest request;
        request.action = TCommandAction::SwitchOutput;
        request.output = i % 4;
        request.value = (i & 1) != 0;
        request.origin = TCommandOrigin::Panel;
        window.queueCommand(request);
    }
    if (!spin([&] { return window.Cycle().QueueCount() == 0; }, 600000))
        return 0;
    const double seconds = t.nsecsElapsed() / 1e9;
    sim->kill();
    sim->waitForFinished();
    return commands / seconds;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_brantle-plc-sim [COMMANDS]\n", argv[0]);
        return 2;
    }
    const QString sim = QString::fromLocal8Bit(argv[1]);
    const int commands = argc > 2 ? std::atoi(argv[2]) : 10000;
    const double bare = bareRate(sim, commands);
    const double through = windowRate(sim, commands);
    std::printf("commands: %d\n", commands);
    std::printf("bare exchange:      %10.0f commands/s\n", bare);
    std::printf("through the window: %10.0f commands/s\n", through);
    std::printf("ratio bare/window:  %10.2f\n", through > 0 ? bare / through : 0.0);
    return bare > 0 && through > 0 ? 0 : 1;
}
