#pragma once

#include "simulated_station.h"

#include <QString>
#include <array>
#include <functional>

class QCommandLineParser;

namespace plcsim {

// Everything the simulator can be told at start.
struct SimConfig {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 5700;
    int station = 1;
    std::array<bool, SimulatedStation::kElements> inputs{};
    Faults faults;
    int toggleEveryMs = 0;
    int retryMs = 1000;
    bool once = false;
    bool quiet = false;
    // Sent first on every connection; empty: none.
    QByteArray greeting;
    // Non-empty: play the station on this serial device instead of over TCP.
    QString serialDevice;
    int baud = 19200;
};

// Declares the command-line options (help included) on parser.
void AddOptions(QCommandLineParser& parser);
// Reads the parsed options into config; false with a message on a bad value.
bool ReadOptions(const QCommandLineParser& parser, SimConfig& config, QString& error);

struct ConsoleResult {
    QString text; // what to print; may be empty
    bool quit = false;
};

// The commands typed on standard input while the simulator runs. Each changes
// the station at once; the next request sees the change.
class Console {
public:
    explicit Console(SimulatedStation& station) : m_station(station) {}

    ConsoleResult execute(const QString& line);
    static QString helpText();

    // Text for the status command about the connection; optional.
    std::function<QString()> connectionState;
    // Called by toggle-every with the new period (0 stops it).
    std::function<void(int ms)> onToggleEvery;
    // Current period of the input toggling, for status.
    int toggleEveryMs = 0;

private:
    QString status() const;

    SimulatedStation& m_station;
};

} // namespace plcsim
