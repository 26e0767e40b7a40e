#pragma once

// A station wired to a serial port, shown to the main window the way the TCP
// component shows its stations: it comes (the port opened), goes (the port
// failed or the line hung up), delivers bytes and takes requests. A port
// that is not open is tried again every RetryMs.

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

class QCommandLineParser;
class TStationController;
class TVLSComm32;

class TSerialStation : public QObject {
    Q_OBJECT
public:
    static constexpr int RetryMs = 2000;

    TSerialStation(const QString& device, int baud, QObject* parent = nullptr);
    ~TSerialStation() override;

    void Open();
    bool IsOpen() const { return m_open; }
    void Send(const char* data, int count);
    // "/dev/ttyUSB0 at 19200 Bd"
    QString Description() const;
    QString Device() const { return m_device; }
    int Baud() const { return m_baud; }
    TVLSComm32* Port() const { return m_port; }

    std::function<void(const char* bytes, std::uint16_t count)> OnData;
    std::function<void(bool open)> OnStationChange;
    // A line for the traffic terminal; error selects its colours.
    std::function<void(const QString& text, bool error)> OnNote;

private:
    void lineLost(const QString& reason);
    void note(const QString& text, bool error);

    TVLSComm32* m_port;
    QTimer m_retry;
    QString m_device;
    int m_baud;
    QString m_lastError;
    bool m_open = false;
};

// The station on device as one more station of controller, for a front end
// without a window: its traffic and notes are the controller's lines, tagged
// with the station, and it leaves the controller's stations when the
// returned object is destroyed, so that the history and a broker see the
// line close. The port is opened from the event loop, once the controller
// has started.
std::unique_ptr<QObject> AttachSerialStation(TStationController& controller, const QString& device,
                                             int baud);

// The command-line options of the serial mode: --serial DEVICE, --baud N.
void AddSerialOptions(QCommandLineParser& parser);
// Reads them; false with a message when --baud is not a speed the serial
// component can set, or is given without --serial.
bool ReadSerialOptions(const QCommandLineParser& parser, QString& device, int& baud,
                       QString& error);
