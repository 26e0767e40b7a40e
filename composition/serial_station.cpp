/*
 * Puts a serial port behind the controller as one more line station. TSerialStation opens the port
 * through TVLSComm32, retries every RetryMs while that fails, and turns received bytes, errors,
 * hang-ups and failures into its OnData, OnNote and OnStationChange callbacks.
 * ControllerSerialStation registers the line with the controller, passes those callbacks on with
 * its link, and gives the controller a sender that writes only while the port is open. The
 * command-line helpers read --serial and --baud and accept only speeds that rateOf finds.
 */
#include "serial_station.h"

#include "controller/station_controller.h"
#include "serial/termios_settings.h"
#include "serial/vlscomm32.h"
#include "terminal/term_kind.h"

#include <QCommandLineParser>
#include <QPointer>
#include <optional>

namespace {

// Walks every rate up to _460800 and returns the one whose value equals baud and whose termios
// constant is not B0; 19200 finds its rate, 1000 finds none and gives nullopt.
std::optional<TVLSComm32::TBaudRate> rateOf(int baud) {
    for (int i = 0; i <= static_cast<int>(TVLSComm32::TBaudRate::_460800); ++i) {
        const auto rate = static_cast<TVLSComm32::TBaudRate>(i);
        if (TVLSComm32::BaudRateValue(rate) == static_cast<std::uint32_t>(baud) &&
            vlscomm::SpeedConstant(static_cast<std::uint32_t>(baud)) != B0)
            return rate;
    }
    return std::nullopt;
}

class ControllerSerialStation final : public QObject {
public:
    ControllerSerialStation(TStationController& controller, const QString& device, int baud)
        : m_controller(&controller), m_serial(new TSerialStation(device, baud, this)) {
        // The controller keeps the record, and so this sender, after the
        // port is gone.
        m_link = controller.AddLineStation(
            device, [serial = QPointer<TSerialStation>(m_serial)](const char* data, int count) {
                // The sender holds a guarded pointer to the port, so once the station is destroyed
                // it reports false instead of writing.
                if (!serial || !serial->IsOpen())
                    return false;
                serial->Send(data, count);
                return true;
            });
        // The controller may be destroyed first; its guarded pointer then reads null and each
        // callback does nothing.
        m_serial->OnData = [this](const char* bytes, std::uint16_t count) {
            if (m_controller)
                m_controller->LineStationReceived(m_link, bytes, count);
        };
        m_serial->OnStationChange = [this](bool open) {
            if (m_controller)
                m_controller->LineStationChanged(m_link, open);
        };
        m_serial->OnNote = [this](const QString& text, bool error) {
            if (m_controller)
                m_controller->AddTerminalLine(text, error ? tkError : tkInfo, m_link);
        };
        // Like a station connecting, opening the line starts an
        // actualization, which needs the controller's settled cycle.
        QTimer::singleShot(0, m_serial, &TSerialStation::Open);
    }
    // OnStationChange is cleared so that only this destructor reports the close; when the line was
    // open, the controller is told once.
    ~ControllerSerialStation() override {
        m_serial->OnStationChange = nullptr;
        if (!m_controller || !m_serial->IsOpen())
            return;
        m_controller->AddTerminalLine(QStringLiteral("Serial port ") + m_serial->Description() +
                                          QStringLiteral(" closed."),
                                      tkInfo, m_link);
        m_controller->LineStationChanged(m_link, false);
    }

private:
    QPointer<TStationController> m_controller;
    TSerialStation* m_serial;
    TStationLink* m_link = nullptr;
};

} // namespace

std::unique_ptr<QObject> AttachSerialStation(TStationController& controller, const QString& device,
                                             int baud) {
    return std::make_unique<ControllerSerialStation>(controller, device, baud);
}

TSerialStation::TSerialStation(const QString& device, int baud, QObject* parent)
    : QObject(parent), m_port(new TVLSComm32(this)), m_device(device), m_baud(baud) {
    m_port->setObjectName(QStringLiteral("VLSComm321"));
    // Reopening is left to this class's own retry timer.
    m_port->SetAutoReconnect(false);
    // A speed that rateOf does not know falls back to 19200 Bd.
    m_port->SetBaudRate(rateOf(baud).value_or(TVLSComm32::TBaudRate::__19200));
    m_port->SetCommPort(device);
    // Single-shot: only a failed Open or a lost line starts it again, so the attempts never pile
    // up.
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryMs);
    connect(&m_retry, &QTimer::timeout, this, &TSerialStation::Open);

    m_port->OnReceiveData = [this](VLumCommunicationComponent*, const void* bytes,
                                   std::uint16_t count) {
        if (OnData)
            OnData(static_cast<const char*>(bytes), count);
    };
    m_port->OnError = [this](TVLSComm32*, int, const QString& text) {
        // A port that stays missing fails the same way every retry.
        if (text != m_lastError)
            note(QStringLiteral("SERIAL ERROR: ") + text, true);
        m_lastError = text;
    };
    // The owner decides what a hang-up means; here the station is gone until
    // the port opens again.
    m_port->OnRequestHangup = [this](QObject*) {
        // lineLost runs later from the event loop, not inside the port's own callback.
        QTimer::singleShot(0, this, [this] { lineLost(QStringLiteral("line hung up")); });
    };
    m_port->OnStateChange = [this](QObject*, TCommState state) {
        // Only the failure of an open line counts here; failures while opening already lead to the
        // retry.
        if (state == CommStateFailed && m_open)
            lineLost(QStringLiteral("port failed"));
    };
}

TSerialStation::~TSerialStation() {
    // Cleared before StopComm, so that a state change while stopping does not reach lineLost of an
    // object being destroyed.
    m_port->OnStateChange = nullptr;
    m_port->StopComm();
}

QString TSerialStation::Description() const {
    return QStringLiteral("%1 at %2 Bd").arg(m_device).arg(m_baud);
}

void TSerialStation::Open() {
    // Open does nothing on an open line; a failed StartComm arms the retry and leaves the line
    // closed.
    if (m_open)
        return;
    if (!m_port->StartComm()) {
        m_retry.start();
        return;
    }
    m_open = true;
    // Clearing the last error lets the first failure after this opening be written even if its
    // text repeats an earlier one.
    m_lastError.clear();
    note(QStringLiteral("Serial port ") + Description() + QStringLiteral(" opened."), false);
    if (OnStationChange)
        OnStationChange(true);
}

void TSerialStation::Send(const char* data, int count) {
    if (m_open)
        m_port->SendBuffer(data, count);
}

// The port is stopped and the retry armed in every case, but the line and OnStationChange(false)
// come only when the line was open, so repeated hang-ups give one report.
void TSerialStation::lineLost(const QString& reason) {
    m_port->StopComm();
    m_retry.start();
    if (!m_open)
        return;
    m_open = false;
    note(QStringLiteral("SERIAL ERROR: ") + m_device + QStringLiteral(": ") + reason, true);
    if (OnStationChange)
        OnStationChange(false);
}

void TSerialStation::note(const QString& text, bool error) {
    if (OnNote)
        OnNote(text, error);
}

void AddSerialOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {QStringLiteral("serial"),
         QStringLiteral("Also poll a station on this serial device: a path such as\n"
                        "/dev/ttyUSB0, or COMn for /dev/ttyS<n-1>."),
         QStringLiteral("device")},
        {QStringLiteral("baud"), QStringLiteral("Speed of the serial line (default 19200)."),
         QStringLiteral("n")},
    });
}

bool ReadSerialOptions(const QCommandLineParser& parser, QString& device, int& baud,
                       QString& error) {
    device = parser.value(QStringLiteral("serial"));
    baud = 19200;
    // Without --baud the speed is 19200 and any device, even an empty one, is accepted.
    if (!parser.isSet(QStringLiteral("baud")))
        return true;
    if (device.isEmpty()) {
        error = QStringLiteral("--baud goes with --serial");
        return false;
    }
    bool ok = false;
    baud = parser.value(QStringLiteral("baud")).toInt(&ok);
    // A value that is no number, e.g. "abc", or a speed rateOf does not know, e.g. 1000, gives the
    // message listing accepted speeds.
    if (!ok || !rateOf(baud)) {
        error = QStringLiteral("--baud wants one of 110, 300, 600, 1200, 2400, 4800, 9600, "
                               "19200, 38400, 57600, 115200, 230400, 460800");
        return false;
    }
    return true;
}
