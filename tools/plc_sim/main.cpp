// brantle-plc-sim: a PLC station that talks to Brantle over TCP or a serial line, for trying
// the server without hardware and for provoking its error handling.

#include "serial_link.h"
#include "sim_console.h"
#include "simulated_station.h"
#include "station_client.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QTime>
#include <QTimer>
#include <functional>
#include <memory>
#include <type_traits>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <unistd.h>
#else
#include <iostream>
#include <string>
#include <thread>
#endif

using namespace plcsim;

namespace {

// One stream on stdout is shared by print and printPlain, so time-stamped events and console
// answers come out in the order they were written.
QTextStream& output() {
    static QTextStream out(stdout);
    return out;
}

void print(const QString& text) {
    const QString stamp = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    // The stamp is taken once before splitting, so every line of a multi-line text carries the
    // same time, e.g. "12:03:04.567  " before each line.
    for (const QString& line : text.split(u'\n'))
        output() << stamp << "  " << line << '\n';
    output().flush();
}

// Answers to typed commands: no time stamps, they are not events.
void printPlain(const QString& text) {
    output() << text << '\n';
    output().flush();
}

// Shows the bytes twice: HexDump, then between bars each byte 0x20..0x7E as itself and any other
// byte as '.', so 0x02 'A' 0x03 shows as "|.A.|".
QString traffic(const char* direction, const QByteArray& bytes) {
    QString shown;
    for (char c : bytes)
        shown.append(c >= 0x20 && c < 0x7F ? QChar(QLatin1Char(c)) : QChar(u'.'));
    return QStringLiteral("%1 %2  |%3|").arg(QLatin1String(direction), HexDump(bytes), shown);
}

// Hands every complete line typed on standard input to onLine. Stops quietly
// at end of input, so the simulator also runs with input from /dev/null.
void watchStandardInput(QCoreApplication& app, std::function<void(const QString&)> onLine) {
#ifdef Q_OS_UNIX
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    auto buffer = std::make_shared<QByteArray>();
    // A read may bring part of a line or several lines, so bytes gather in the shared buffer and
    // only complete lines are handed on; a trailing partial line waits for the next read.
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [=] {
        char block[512];
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        // At end of input (0) or on a read error the notifier is switched off, since a stdin at
        // end of file would keep reporting itself readable.
        if (n <= 0) {
            notifier->setEnabled(false);
            return;
        }
        buffer->append(block, n);
        qsizetype eol;
        while ((eol = buffer->indexOf('\n')) >= 0) {
            onLine(QString::fromLocal8Bit(buffer->left(eol)));
            // Removing through the newline leaves the next line at the front; the newline itself
            // never reaches onLine.
            buffer->remove(0, eol + 1);
        }
    });
#else
    // No portable readiness notification for a console handle: a reader
    // thread posts the lines to the event loop and is left to die with the
    // process.
    std::thread([&app, onLine] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromLocal8Bit(line.data(), qsizetype(line.size()));
            // Queued, so onLine runs on the event loop's thread and not on this reader thread.
            QMetaObject::invokeMethod(
                &app, [onLine, text] { onLine(text); }, Qt::QueuedConnection);
        }
    }).detach();
#endif
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brantle-plc-sim"));

    QCommandLineParser parser;
    AddOptions(parser);
    parser.process(app);
    SimConfig config;
    QString error;
    if (!ReadOptions(parser, config, error)) {
        QTextStream(stderr) << "brantle-plc-sim: " << error << '\n';
        return 2;
    }

    SimulatedStation station(config.station);
    station.setInputs(config.inputs);
    station.faults() = config.faults;
    // Warnings are printed even with --quiet; other station log lines only without it.
    station.onLog = [&config](const QString& text, bool warning) {
        if (warning || !config.quiet)
            print(text);
    };

    StationClient client(station);
    client.setGreeting(config.greeting);
    SerialLink serial(station);
    // Both links are built, but only the one chosen here is wired and started: a serial device
    // given means the serial line, otherwise TCP.
    const bool onSerial = !config.serialDevice.isEmpty();
    bool everConnected = false;
    // Both links report the same way.
    const auto wire = [&](auto& link) {
        using Link = std::remove_reference_t<decltype(link)>;
        link.setReconnect(!config.once);
        link.setRetryInterval(config.retryMs);
        QObject::connect(&link, &Link::note, &app, print);
        QObject::connect(&link, &Link::connected, &app, [&] { everConnected = true; });
        // The exit code is 1 when the link finished without ever having connected, and 0
        // otherwise.
        QObject::connect(&link, &Link::finished, &app, [&] { app.exit(everConnected ? 0 : 1); });
        if (!config.quiet) {
            QObject::connect(&link, &Link::received, &app,
                             [](const QByteArray& b) { print(traffic("rx", b)); });
            QObject::connect(&link, &Link::sent, &app,
                             [](const QByteArray& b) { print(traffic("tx", b)); });
        }
    };
    if (onSerial)
        wire(serial);
    else
        wire(client);

    QTimer toggleTimer;
    int nextToggle = 0;
    QObject::connect(&toggleTimer, &QTimer::timeout, &app, [&] {
        station.toggleInput(nextToggle);
        if (!config.quiet)
            print(QStringLiteral("X%1 flipped, inputs X0..X3 = %2")
                      .arg(nextToggle)
                      .arg(station.inputsText()));
        // Walks X0 up to the last element and wraps; with four elements the flips go 0, 1, 2, 3,
        // 0, ...
        nextToggle = (nextToggle + 1) % SimulatedStation::kElements;
    });
    // Zero or less stops the timer; used at start-up and by the console's toggle-every command, so
    // the console's figure and the timer stay in step.
    const auto setToggle = [&toggleTimer](int ms) {
        if (ms > 0)
            toggleTimer.start(ms);
        else
            toggleTimer.stop();
    };
    setToggle(config.toggleEveryMs);

    Console console(station);
    console.toggleEveryMs = config.toggleEveryMs;
    console.onToggleEvery = setToggle;
    // Asked each time status is shown, so it reports the state of whichever link is in use at that
    // moment.
    console.connectionState = [&] { return onSerial ? serial.stateText() : client.stateText(); };
    watchStandardInput(app, [&](const QString& line) {
        const ConsoleResult result = console.execute(line);
        if (!result.text.isEmpty())
            printPlain(result.text);
        if (result.quit)
            app.quit();
    });

    print(QStringLiteral("station %1, inputs X0..X3 = %2, misbehaviour: %3; type help for commands")
              .arg(station.station())
              .arg(station.inputsText(), station.faults().describe()));
    if (onSerial)
        serial.start(config.serialDevice, config.baud);
    else
        client.start(config.host, config.port);
    const int rc = app.exec();
    // Both links are stopped, whichever of them was started.
    serial.stop();
    client.stop();
    return rc;
}
