/*
 * Plays the simulated station on a serial port: bytes the port reports go to the station, and the
 * station's answer pieces leave through a PacedOutput that writes them to the port. start records
 * the device and the rate and calls openNow. A failed open, a port failure while running and a
 * hang-up all end in lineLost, which closes the port, drops unsent pieces and then either starts
 * the single-shot retry timer, whose timeout calls openNow again, or, with reopening off, stops
 * and emits finished. stop ends all of this without emitting anything.
 */
#include "serial_link.h"

#include "serial/vlscomm32.h"

#include <optional>

namespace plcsim {

namespace {

// Tries each enumerator from 0 through _460800 and returns the one whose rate in baud equals baud;
// 115200 finds its enumerator, 12345 gives nullopt.
std::optional<TVLSComm32::TBaudRate> rateOf(int baud) {
    for (int i = 0; i <= static_cast<int>(TVLSComm32::TBaudRate::_460800); ++i) {
        const auto rate = static_cast<TVLSComm32::TBaudRate>(i);
        if (TVLSComm32::BaudRateValue(rate) == static_cast<std::uint32_t>(baud))
            return rate;
    }
    return std::nullopt;
}

} // namespace

SerialLink::SerialLink(SimulatedStation& station, QObject* parent)
    : QObject(parent), m_station(station), m_port(std::make_unique<TVLSComm32>()) {
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(1000);
    connect(&m_retryTimer, &QTimer::timeout, this, &SerialLink::openNow);

    m_port->SetAutoReconnect(false);
    m_port->OnReceiveData = [this](VLumCommunicationComponent*, const void* bytes,
                                   std::uint16_t count) {
        const QByteArray data(static_cast<const char*>(bytes), count);
        emit received(data);
        m_output.add(m_station.receive(data));
    };
    // Keeps the port's own message, so the loss reported by the state change or by openNow can use
    // its words.
    m_port->OnError = [this](TVLSComm32*, int, const QString& text) { m_lastFailure = text; };
    // The far end went away (the other side of a pseudo-terminal pair closed,
    // a USB adapter was pulled): the line is given up and opened afresh.
    m_port->OnRequestHangup = [this](QObject*) {
        // Deferred through a zero timer, so lineLost, which stops the port, runs once the port's
        // callback has returned.
        QTimer::singleShot(0, this, [this] { lineLost(QStringLiteral("line hung up")); });
    };
    m_port->OnStateChange = [this](QObject*, TCommState state) {
        // Once stop has cleared m_running, a failure is ignored.
        if (state == CommStateFailed && m_running)
            lineLost(m_lastFailure.isEmpty() ? QStringLiteral("port failed") : m_lastFailure);
    };
}

SerialLink::~SerialLink() {
    stop();
}

bool SerialLink::IsKnownBaudRate(int baud) {
    return rateOf(baud).has_value();
}

void SerialLink::start(const QString& device, int baud) {
    m_device = device;
    m_baud = baud;
    m_running = true;
    // A rate not found falls back to 19200; ReadOptions already refuses such rates on the command
    // line.
    m_port->SetBaudRate(rateOf(baud).value_or(TVLSComm32::TBaudRate::__19200));
    m_port->SetCommPort(device);
    openNow();
}

void SerialLink::stop() {
    m_running = false;
    m_retryTimer.stop();
    m_output.clear();
    m_port->StopComm();
}

bool SerialLink::isConnected() const {
    return m_port->IsConnected();
}

QString SerialLink::stateText() const {
    if (m_port->IsConnected())
        return QStringLiteral("on serial line %1 at %2 Bd").arg(m_device).arg(m_baud);
    // "retrying" only while running with the retry timer pending, i.e. between a loss and the next
    // attempt.
    return m_running && m_retryTimer.isActive()
               ? QStringLiteral("serial line %1 closed, retrying").arg(m_device)
               : QStringLiteral("serial line %1 closed").arg(m_device);
}

void SerialLink::openNow() {
    if (!m_running || m_port->IsConnected())
        return;
    m_lastFailure.clear();
    if (m_port->StartComm()) {
        m_open = true;
        // With the last note cleared, the next loss is reported even if its reason matches the one
        // before this successful open.
        m_lastNote.clear();
        // A frame half-received before must not be completed by these bytes.
        m_station.resetReceiver();
        emit note(stateText());
        emit connected();
        return;
    }
    // The failed state that follows is reported only when it differs from
    // the last one, so a repeated failure is handled here.
    lineLost(m_lastFailure.isEmpty() ? QStringLiteral("cannot open %1").arg(m_device)
                                     : m_lastFailure);
}

void SerialLink::lineLost(const QString& reason) {
    if (!m_running)
        return;
    // Only a line that had been open emits disconnected; a failed open goes straight on to
    // retrying or finishing.
    const bool wasConnected = m_open;
    m_open = false;
    m_port->StopComm();
    if (const qsizetype dropped = m_output.clear())
        emit note(QStringLiteral("%1 unsent answer piece(s) dropped").arg(dropped));
    // A pending retry means this loss has already been handled, so a second report of it neither
    // restarts the timer nor notes it again.
    if (m_retryTimer.isActive())
        return;
    // While the device is missing every attempt fails the same way; say it
    // once.
    static const QString retrying = QStringLiteral(" (retrying every %1 ms)");
    if (reason != m_lastNote)
        emit note(m_reconnect ? reason + retrying.arg(m_retryTimer.interval()) : reason);
    m_lastNote = reason;
    if (wasConnected)
        emit disconnected();
    if (m_reconnect) {
        // The pause is the retry timer's interval: 1000 ms unless setRetryInterval changed it.
        m_retryTimer.start();
    } else {
        m_running = false;
        emit finished();
    }
}

void SerialLink::writeChunk(const QByteArray& bytes) {
    // A piece whose delay runs out after the port has closed is dropped without a sent signal.
    if (!m_port->IsConnected())
        return;
    m_port->SendString(bytes);
    emit sent(bytes);
}

} // namespace plcsim
