#pragma once

#include "paced_output.h"
#include "simulated_station.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>

class TVLSComm32;

namespace plcsim {

// The station wired to a serial line: opens the device, hands what arrives
// to the station and writes the station's answers back, each piece at the
// time the station asked for. A port that cannot be opened or that fails is
// tried again after a pause unless reopening is switched off.
class SerialLink : public QObject {
    Q_OBJECT
public:
    explicit SerialLink(SimulatedStation& station, QObject* parent = nullptr);
    ~SerialLink() override;

    void setReconnect(bool on) { m_reconnect = on; }
    void setRetryInterval(int ms) { m_retryTimer.setInterval(ms); }

    // baud must be one of the rates the serial component knows (19200,
    // 115200, ...); IsKnownBaudRate tells.
    void start(const QString& device, int baud);
    // Closes the port for good; finished() is not emitted.
    void stop();

    bool isConnected() const;
    QString stateText() const;
    static bool IsKnownBaudRate(int baud);

signals:
    void connected();
    void disconnected();
    // With reopening off: the port could not be opened or has failed.
    void finished();
    void received(const QByteArray& bytes);
    void sent(const QByteArray& bytes);
    void note(const QString& text);

private:
    void writeChunk(const QByteArray& bytes);
    void openNow();
    void lineLost(const QString& reason);

    SimulatedStation& m_station;
    std::unique_ptr<TVLSComm32> m_port;
    QTimer m_retryTimer;
    PacedOutput m_output{[this](const QByteArray& bytes) { writeChunk(bytes); }};
    QString m_device;
    QString m_lastFailure; // the port's own words for the last failure
    QString m_lastNote;    // of the last loss, to report a repeated one once
    int m_baud = 19200;
    bool m_running = false;
    bool m_open = false;
    bool m_reconnect = true;
};

} // namespace plcsim
