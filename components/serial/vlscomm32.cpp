/*
 * Serial port component for POSIX systems: it maps port names to device paths, opens the tty
 * exclusively and without blocking, configures it through ApplySettings and runs a read thread and
 * a write thread over a shared PortLink. The threads report through CommSink, which posts
 * CommMessage events to CommWindow; its event() runs on the component's thread and dispatches them
 * to the handlers, counting nesting in m_dispatching so Free2 can defer deletion. Property setters
 * store a value, reapply it through UpdateDCB or UpdateDCB2 when open and roll back on refusal, or
 * open the port when auto reconnect is on. ClosePort stops and destroys the threads before it
 * frees their shared objects and closes the descriptor.
 */
#include "serial/vlscomm32.h"

#include "serial/port_threads.h"
#include "toolkit/class_registry.h"
#include "toolkit/error_handler.h"
#include "toolkit/tick_clock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Diagnostics of the serial port component ("brantle.serial"); they never
// change behaviour.
Q_LOGGING_CATEGORY(lcSerial, "brantle.serial")

namespace vlscomm {

namespace {

// What the threads and the component post to the component's own thread.
enum EventType {
    // The threads post Data, Problem, Event and Poll; only the component itself posts State.
    WMCommData = QEvent::User + 1,
    WMCommProblem = QEvent::User + 2,
    WMCommState = QEvent::User + 3,
    WMCommEvent = QEvent::User + 4,
    WMCommPoll = QEvent::User + 5,
};

// wParam carries the byte count, error code or state depending on the type; a comm event uses
// wParam for the mask and lParam for packed errors and status. data owns the received block and
// frees it with the event.
class CommMessage : public QEvent {
public:
    CommMessage(EventType type, std::uint32_t w = 0, std::uint32_t l = 0,
                std::unique_ptr<char[]> block = nullptr)
        : QEvent(static_cast<QEvent::Type>(type)), wParam(w), lParam(l), data(std::move(block)) {}
    std::uint32_t wParam;
    std::uint32_t lParam;
    std::unique_ptr<char[]> data;
};

} // namespace

// The component's hidden window: its posted messages run on the thread that
// created the component.
class CommWindow : public QObject {
public:
    explicit CommWindow(TVLSComm32* owner) : m_owner(owner) {}

    bool event(QEvent* e) override {
        // Anything that is not a CommMessage gets QObject's default handling.
        auto* m = dynamic_cast<CommMessage*>(e);
        if (!m)
            return QObject::event(e);
        TVLSComm32* c = m_owner;
        // A counter rather than a flag, so nested dispatches stay counted; Free2 reads it to
        // choose between deleteLater and an immediate delete.
        ++c->m_dispatching;
        switch (static_cast<int>(e->type())) {
        case WMCommData:
            // The count travels as 16 bits, so one data message carries at most 65535 bytes.
            c->handleData(m->data.get(), static_cast<std::uint16_t>(m->wParam));
            break;
        case WMCommProblem:
            c->handleProblem(static_cast<int>(m->wParam));
            break;
        case WMCommState:
            c->handleState(static_cast<int>(m->wParam));
            break;
        case WMCommEvent:
            c->HandleCommEvent(m->wParam, m->lParam);
            break;
        case WMCommPoll:
            c->PollModemStatus();
            break;
        default:
            break;
        }
        --c->m_dispatching;
        return true;
    }

    // Drops what the threads posted and this thread has not handled yet.
    void DropThreadMessages() {
        // WMCommState is left out because states are posted by the component, not the threads, so
        // handlers still see every state already queued.
        for (int type : {WMCommData, WMCommProblem, WMCommEvent, WMCommPoll})
            QCoreApplication::removePostedEvents(this, type);
    }

private:
    TVLSComm32* m_owner;
};

class CommSink : public PortSink {
public:
    explicit CommSink(CommWindow* window) : m_window(window) {}

    // Qt takes ownership of each posted event and deletes it after dispatch; the block's ownership
    // moves into the event.
    void PostData(std::unique_ptr<char[]> block, std::uint16_t count) override {
        post(new CommMessage(WMCommData, count, 0, std::move(block)));
    }
    void PostProblem(int code) override {
        post(new CommMessage(WMCommProblem, static_cast<std::uint32_t>(code)));
    }
    void PostCommEvent(std::uint32_t mask, std::uint32_t errorsAndStatus) override {
        post(new CommMessage(WMCommEvent, mask, errorsAndStatus));
    }
    void PostPoll() override { post(new CommMessage(WMCommPoll)); }

private:
    // postEvent may be called from any thread, which is how the port threads reach the component's
    // thread.
    void post(CommMessage* m) { QCoreApplication::postEvent(m_window, m); }
    CommWindow* m_window;
};

void RegisterSerialClasses() {
    toolkit::RegisterClassOf<TVLSComm32>();
}

namespace {

// The comma expression runs the registration during static initialization of this file.
[[maybe_unused]] const bool registered = (RegisterSerialClasses(), true);

// Indexed by TBaudRate. Rates such as 14400, 56000, 128000 and 256000 have no entry in the termios
// table, so choosing them makes UpdateDCB refuse the setting.
constexpr std::uint32_t kBaudRates[] = {110,    300,    600,    1200,   2400,  4800,
                                        9600,   14400,  19200,  38400,  56000, 57600,
                                        115200, 128000, 230400, 256000, 460800};
constexpr int kBaudCount = int(sizeof kBaudRates / sizeof kBaudRates[0]);

// Indexed by TParity and TStopBits; SetConfigAsString matches these exact texts when parsing.
const char* const kParityTexts[] = {"None", "Odd", "Even", "Mark", "Space"};
const char* const kStopBitsTexts[] = {"1", "1.5", "2"};

QString systemText(int code) {
    return SystemErrorText(static_cast<std::uint32_t>(code));
}

} // namespace

} // namespace vlscomm

using namespace vlscomm;

// --- Sub-objects ---------------------------------------------------------------

VLSComm32Signals& VLSComm32Signals::operator=(const VLSComm32Signals& other) {
    // Fields are copied without the per-field rollback the setters give; one UpdateDCB2 applies
    // them all and its result is dropped.
    m_ctsHandshake = other.m_ctsHandshake;
    m_dsrHandshake = other.m_dsrHandshake;
    m_dtrControl = other.m_dtrControl;
    m_dtr = other.m_dtr;
    m_rtsControl = other.m_rtsControl;
    m_rts = other.m_rts;
    m_owner->UpdateDCB2();
    return *this;
}

template <class T>
void VLSComm32Signals::change(T& field, T value, bool (TVLSComm32::*apply)()) {
    // The new value is stored first and applied only when the port is open; a refusal restores the
    // old one. When closed the value stays and reaches the port at the next StartComm.
    const T previous = field;
    field = value;
    if (m_owner->m_handle == TVLSComm32::Handle::Open && !(m_owner->*apply)())
        field = previous;
}

void VLSComm32Signals::SetDTR(bool on) {
    // setLine returns true on a closed port, so the level is kept and asserted by UpdateDCB2 once
    // the port opens.
    const bool previous = m_dtr;
    m_dtr = on;
    if (!m_owner->setLine(TIOCM_DTR, on))
        m_dtr = previous;
}
void VLSComm32Signals::SetDTRControl(VLumSignalControl_DTR value) {
    change(m_dtrControl, value, &TVLSComm32::UpdateDCB2);
}
void VLSComm32Signals::SetRTS(bool on) {
    const bool previous = m_rts;
    m_rts = on;
    if (!m_owner->setLine(TIOCM_RTS, on))
        m_rts = previous;
}
void VLSComm32Signals::SetRTSControl(VLumSignalControl_RTS value) {
    change(m_rtsControl, value, &TVLSComm32::UpdateDCB2);
}
void VLSComm32Signals::SetCTSHandshake(bool on) {
    change(m_ctsHandshake, on, &TVLSComm32::UpdateDCB2);
}
void VLSComm32Signals::SetDSRHandshake(bool on) {
    change(m_dsrHandshake, on, &TVLSComm32::UpdateDCB2);
}
void VLSComm32Signals::SetXOnOffTransmit(bool on) {
    // XON/XOFF only touches termios flags, so UpdateDCB is enough and the DTR and RTS lines are
    // not reasserted.
    change(m_xonOffTransmit, on, &TVLSComm32::UpdateDCB);
}
void VLSComm32Signals::SetXOnOffReceive(bool on) {
    change(m_xonOffReceive, on, &TVLSComm32::UpdateDCB);
}

// Evt also reaches the read thread, since UpdateDCB stores it into the link's eventChar.
VLSComm32Chars& VLSComm32Chars::operator=(const VLSComm32Chars& other) {
    XOn = other.XOn;
    XOff = other.XOff;
    Evt = other.Evt;
    m_owner->UpdateDCB();
    return *this;
}

VLSComm32Timeouts& VLSComm32Timeouts::operator=(const VLSComm32Timeouts& other) {
    // Going through set makes each differing value call UpdateDCB2, so up to five reapplications;
    // the poll period is copied plainly.
    for (int i = 0; i < 5; ++i)
        set(i, other.m_values[i]);
    m_modemPollPeriod = other.m_modemPollPeriod;
    return *this;
}

void VLSComm32Timeouts::set(int index, std::uint32_t value) {
    // An unchanged value skips the reapplication.
    if (m_values[index] == value)
        return;
    m_values[index] = value;
    m_owner->UpdateDCB2();
}

// --- Construction --------------------------------------------------------------

TVLSComm32::TVLSComm32(QObject* owner) : VLumCommunicationComponent(owner) {
    // DevicePathOf turns COM1 into /dev/ttyS0.
    m_commPort = QStringLiteral("COM1");
    // Without a window nothing can be posted; postState checks for it, and StartComm refuses in
    // design mode.
    if (!designMode())
        m_window = std::make_unique<CommWindow>(this);
    m_lastPollTick = toolkit::TickCount();
}

TVLSComm32::~TVLSComm32() {
    // The threads post to the window through the sink, so they must be stopped before the window
    // is destroyed.
    StopComm();
    // Pending messages (the closing state among them) die with the window.
    m_window.reset();
}

void TVLSComm32::Assign(const TVLSComm32& other) {
    // AutoReconnect goes first so the setters for rate and data bits that follow may reopen the
    // port; parity and stop bits are copied raw and reach the port when the signals assignment
    // calls UpdateDCB2.
    SetAutoReconnect(other.AutoReconnect());
    SetBaudRate(other.BaudRate());
    SetDataBits(other.DataBits());
    m_options = other.m_options;
    m_parity = other.m_parity;
    m_signals = other.m_signals;
    m_chars = other.m_chars;
    m_stopBits = other.m_stopBits;
    m_timeouts = other.m_timeouts;
    SetTreatMainChannelAsNil(other.TreatMainChannelAsNil());
    OnReceiveData = other.OnReceiveData.get();
    OnAdvancedReceiveData = other.OnAdvancedReceiveData.get();
    OnStateChange = other.OnStateChange.get();
    OnAdvancedStateChange = other.OnAdvancedStateChange.get();
    OnRequestHangup = other.OnRequestHangup;
    OnBreak = other.OnBreak;
    OnChangedCTS = other.OnChangedCTS;
    OnChangedDSR = other.OnChangedDSR;
    OnErrorFrame = other.OnErrorFrame;
    OnErrorOverrun = other.OnErrorOverrun;
    OnErrorParity = other.OnErrorParity;
    OnErrorBreak = other.OnErrorBreak;
    OnErrorOther = other.OnErrorOther;
    OnRing = other.OnRing;
    OnChangedRLSD = other.OnChangedRLSD;
    OnRxChar = other.OnRxChar;
    OnRxFlag = other.OnRxFlag;
    OnTxEmpty = other.OnTxEmpty;
    OnError = other.OnError;
}

void TVLSComm32::loaded() {
    if (designMode())
        return;
    // setPortValue does not open the port while loading, so opening happens here once loading is
    // finished.
    if (m_autoReconnect)
        StartComm();
    // CommStateFirst stands for "whatever GetState says at delivery"; handleState resolves it
    // then.
    postState(CommStateFirst);
}

void TVLSComm32::SetOnStateChange(TEventChangeState handler) {
    VLumCommunicationComponent::SetOnStateChange(std::move(handler));
    // Lets a newly set handler learn the current state, unless it equals the last state delivered.
    postState(CommStateFirst);
}

void TVLSComm32::SetOnAdvancedStateChange(TAdvancedEventChangeState handler) {
    VLumCommunicationComponent::SetOnAdvancedStateChange(std::move(handler));
    postState(CommStateFirst);
}

// --- Properties ----------------------------------------------------------------

void TVLSComm32::SetAutoReconnect(bool on) {
    // Turning the option on while a named port is not open retries StartComm even if it was
    // already on, so setting it again after a failure reopens.
    const bool closedWithName = !m_commPort.isEmpty() && m_handle != Handle::Open;
    if (on == m_autoReconnect && !(on && closedWithName))
        return;
    m_autoReconnect = on;
    if (on && closedWithName)
        StartComm();
}

void TVLSComm32::SetCommPort(const QString& name) {
    // With the same name and a closed port the call goes on: it reopens when auto reconnect is on,
    // otherwise nothing changes.
    if (name == m_commPort && m_handle == Handle::Open)
        return;
    // While loading, or when closed without auto reconnect, only the name is stored.
    if (!isLoading() && (m_handle == Handle::Open || m_autoReconnect)) {
        StopComm();
        m_commPort = name;
        StartComm();
    } else if (name != m_commPort) {
        StopComm();
        m_commPort = name;
    }
}

// A value the port takes at once. One the system refuses is not kept: the
// port goes on with what it had, and the property says so.
template <class T> void TVLSComm32::setPortValue(T& field, T value) {
    if (field == value)
        return;
    const T previous = field;
    field = value;
    if (isLoading())
        return;
    // On an open port a refusal restores the previous value; on a closed one with auto reconnect
    // the new value is tried by opening; otherwise it waits for the next open.
    if (m_handle == Handle::Open) {
        if (!UpdateDCB2())
            field = previous;
    } else if (m_autoReconnect) {
        StartComm();
    }
}

void TVLSComm32::SetBaudRate(TBaudRate value) {
    setPortValue(m_baudRate, value);
}
void TVLSComm32::SetParity(TParity value) {
    setPortValue(m_parity, value);
}
void TVLSComm32::SetDataBits(TDataBits value) {
    setPortValue(m_dataBits, value);
}
void TVLSComm32::SetStopBits(TStopBits value) {
    setPortValue(m_stopBits, value);
}

std::uint32_t TVLSComm32::BaudRateValue(TBaudRate rate) {
    // No range check; the enum value indexes the table directly.
    return kBaudRates[static_cast<int>(rate)];
}
const char* TVLSComm32::ParityText(TParity parity) {
    return kParityTexts[static_cast<int>(parity)];
}
const char* TVLSComm32::StopBitsText(TStopBits bits) {
    return kStopBitsTexts[static_cast<int>(bits)];
}

// --- Port names ------------------------------------------------------------------

QString TVLSComm32::DevicePathOf(const QString& portName) {
    QString name = portName;
    if (name.startsWith(QLatin1String("\\\\?\\")))
        name.remove(0, 4);
    // COMn with n from 1 to 999, an optional colon and any letter case maps to /dev/ttyS(n-1):
    // COM1 gives /dev/ttyS0, com12: gives /dev/ttyS11. Any other name is used as a path as it
    // stands.
    static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]{0,2}):?$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name);
    if (m.hasMatch())
        return QStringLiteral("/dev/ttyS%1").arg(m.captured(1).toInt() - 1);
    return name;
}

QString TVLSComm32::DeviceNameOf(const QString& portName) {
    const QString path = DevicePathOf(portName);
    if (path.isEmpty())
        return QStringLiteral("?");
    // For example /dev/ttyUSB0 gives TTYUSB0 and COM1 gives TTYS0.
    return QFileInfo(path).fileName().toUpper();
}

bool TVLSComm32::IsBluetoothPort(const QString& portName) {
    if (DeviceNameOf(portName).startsWith(QLatin1String("BTPORT")))
        return true;
    static const QRegularExpression rfcomm(QStringLiteral("^rfcomm[0-9]+$"));
    // Every name on the way to the device counts; a loop of links ends it.
    QString path = DevicePathOf(portName);
    // At most 16 names are checked: /dev/myport linking to /dev/rfcomm0 matches on the second
    // pass.
    for (int hop = 0; hop < 16 && !path.isEmpty(); ++hop) {
        const QFileInfo info(path);
        if (rfcomm.match(info.fileName()).hasMatch())
            return true;
        if (!info.isSymLink())
            break;
        path = info.symLinkTarget();
    }
    return false;
}

// --- Opening and closing ---------------------------------------------------------

bool TVLSComm32::failOpen(int code, const QString& text) {
    // Undoes a partial open, marks the port failed, queues the state and reports the reason;
    // StartComm returns its false.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_handle = Handle::Failed;
    m_deviceName.clear();
    postState(CommStateFirst);
    reportError(code, text);
    return false;
}

bool TVLSComm32::StartComm() {
    if (designMode()) {
        // Design mode never opens a port.
        m_handle = Handle::Failed;
        return false;
    }
    if (m_handle == Handle::Open) {
        // m_quietClose keeps the intermediate disconnected state from being posted, so handlers
        // see only the result of the reopen.
        m_quietClose = true;
        ClosePort(false);
        m_quietClose = false;
    }

    const QString path = DevicePathOf(m_commPort);
    m_deviceName = DeviceNameOf(m_commPort);
    // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps open from
    // waiting on modem lines.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        const int error = errno;
        return failOpen(error, QStringLiteral("Cannot open %1: %2").arg(path, systemText(error)));
    }
    struct stat info {};
    // fstat rejects anything that is not a character device; tcgetattr then rejects character
    // devices that are not terminals.
    if (::fstat(m_fd, &info) != 0 || !S_ISCHR(info.st_mode))
        return failOpen(ENOTTY, QStringLiteral("%1 is not a character device").arg(path));
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0) {
        const int error = errno;
        return failOpen(error,
                        QStringLiteral("%1 is not a serial port: %2").arg(path, systemText(error)));
    }
    // The port is ours alone while it is open, as with an unshared open.
    if (::ioctl(m_fd, TIOCEXCL) != 0) {
        const int error = errno;
        qCWarning(lcSerial, "%s is open without exclusive use: %s", qPrintable(path),
                  qPrintable(systemText(error)));
    }
    // Must be Open before UpdateDCB2, because UpdateDCB refuses to work on any other state.
    m_handle = Handle::Open;

    // A setting the system cannot take leaves the port failed rather than
    // running at something else than asked.
    if (!UpdateDCB2()) {
        // UpdateDCB2 has already reported the reason through OnError, so this path only tears
        // down.
        m_handle = Handle::None;
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);
        m_fd = -1;
        m_handle = Handle::Failed;
        m_deviceName.clear();
        postState(CommStateFirst);
        return false;
    }

    // Without a valid stop event the threads could not be told to end, so the port is closed
    // before they are started.
    m_stop = std::make_unique<StopEvent>();
    if (!m_stop->valid()) {
        const int error = errno;
        StopComm();
        reportError(error, systemText(error));
        return false;
    }
    // The link is the state both threads share; the component owns it, and ClosePort destroys the
    // threads before freeing it.
    m_sink = std::make_unique<CommSink>(m_window.get());
    m_link = std::make_unique<PortLink>();
    m_link->fd = m_fd;
    m_link->stop = m_stop.get();
    m_link->sink = m_sink.get();
    m_link->lines = m_lineIo;
    m_link->tickCount = [] { return toolkit::TickCount(); };
    // lastPollTick and eventChar are stored into atomics because PollModemStatus and UpdateDCB
    // update them while the threads run.
    m_link->lastPollTick.store(m_lastPollTick);
    m_link->eventChar.store(static_cast<unsigned char>(m_chars.Evt));
    // Bluetooth ports get their own event mask.
    m_link->eventMask = IsBluetoothPort(m_commPort) ? EV_ALL_BLUETOOTH : EV_ALL;

    m_readThread = std::make_unique<TReadThread>(*m_link);
    // A thread that cannot start closes the port and throws instead of returning false.
    if (!m_readThread->Start()) {
        m_readThread.reset();
        StopComm();
        throw ECommsError(QStringLiteral("Unable to create Read thread"));
    }
    m_writeThread = std::make_unique<TWriteThread>(*m_link);
    if (!m_writeThread->Start()) {
        m_writeThread.reset();
        StopComm();
        throw ECommsError(QStringLiteral("Unable to create Write thread"));
    }
    // The connected state is posted only once both threads are running.
    postState(CommStateFirst);
    return true;
}

void TVLSComm32::StopComm() {
    ClosePort(false);
}

void TVLSComm32::ClosePort(bool failed) {
    if (m_handle == Handle::Failed)
        m_handle = Handle::None;
    // Order matters: signal stop, flush and destroy the reader, flush and wake the writer and
    // destroy it, and only then free link, sink and stop event, which the threads still reference.
    if (m_stop)
        m_stop->Signal();
    if (m_readThread) {
        ::tcflush(m_fd, TCIFLUSH);
        // Both threads wait on the stop event with poll(), so they end
        // promptly; waiting for them is what keeps their objects alive.
        m_readThread.reset();
    }
    if (m_writeThread) {
        ::tcflush(m_fd, TCOFLUSH);
        m_writeThread->Post(nullptr, 0);
        m_writeThread.reset();
    }
    m_link.reset();
    m_sink.reset();
    m_stop.reset();
    // Bytes and line news of the closed port must not reach the handlers
    // later, nor a problem of it close a port opened again meanwhile.
    if (m_window)
        m_window->DropThreadMessages();
    // The descriptor is closed only after both threads are gone, so neither can use a closed or
    // reused descriptor.
    m_deviceName.clear();
    if (m_fd >= 0) {
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);
        m_fd = -1;
    }
    // failed is true only when the port is lost, from handleProblem and PollModemStatus.
    if (failed) {
        m_handle = Handle::Failed;
        postState(CommStateFailed);
    } else {
        m_handle = Handle::None;
        postState(CommStateDisconnected);
    }
}

bool TVLSComm32::IsConnected() const {
    return m_handle == Handle::Open;
}

TCommState TVLSComm32::GetState() const {
    switch (m_handle) {
    case Handle::Open:
        return CommStateConnected;
    case Handle::Failed:
        return CommStateFailed;
    case Handle::None:
        break;
    }
    return CommStateDisconnected;
}

void TVLSComm32::Free2() {
    // Inside one of its own handlers the component must outlive the call.
    if (m_dispatching > 0) {
        // The port closes at once while the object itself waits for the event loop.
        StopComm();
        deleteLater();
    } else {
        delete this;
    }
}

// --- Sending ---------------------------------------------------------------------

bool TVLSComm32::SendBuffer(const void* Buffer, int Count) {
    // Fails when the port is not open (no write thread) or the count is negative; a count of 0
    // posts an empty block.
    if (!m_writeThread || Count < 0)
        return false;
    // One extra byte holds a terminating zero: a count of 5 allocates 6 bytes.
    std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(Count) + 1]);
    if (Count > 0)
        std::memcpy(block.get(), Buffer, static_cast<std::size_t>(Count));
    block[static_cast<std::size_t>(Count)] = 0;
    return m_writeThread->Post(std::move(block), Count);
}

// --- Configuration -----------------------------------------------------------------

PortSettings TVLSComm32::BuildDCB() const {
    PortSettings s;
    s.baudRate = BaudRateValue(m_baudRate);
    s.parity = static_cast<int>(m_parity);
    // TDataBits counts from 4, so enum value 4 means 8 data bits; ApplySettings refuses the 4 that
    // value 0 gives.
    s.dataBits = 4 + static_cast<int>(m_dataBits);
    s.stopBits = static_cast<int>(m_stopBits);
    s.dtrControl = m_signals.m_dtrControl;
    s.rtsControl = m_signals.m_rtsControl;
    s.ctsHandshake = m_signals.m_ctsHandshake;
    s.dsrHandshake = m_signals.m_dsrHandshake;
    s.xonXoffTransmit = m_signals.m_xonOffTransmit;
    s.xonXoffReceive = m_signals.m_xonOffReceive;
    s.xonChar = static_cast<unsigned char>(m_chars.XOn);
    s.xoffChar = static_cast<unsigned char>(m_chars.XOff);
    return s;
}

bool TVLSComm32::UpdateDCB() {
    if (m_handle != Handle::Open)
        return false;
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0) {
        const int error = errno;
        reportError(error, systemText(error));
        return false;
    }
    // Starting from the current attributes keeps the fields ApplySettings does not touch.
    const std::string refused = ApplySettings(BuildDCB(), t);
    if (!refused.empty()) {
        // Refusals are reported with EINVAL and the port name before the reason.
        reportError(EINVAL,
                    QStringLiteral("%1: %2").arg(m_commPort, QString::fromStdString(refused)));
        return false;
    }
    if (::tcsetattr(m_fd, TCSANOW, &t) != 0) {
        const int error = errno;
        reportError(error, systemText(error));
        return false;
    }
    // The event char is not a termios field, so it reaches the read thread only through the link.
    if (m_link)
        m_link->eventChar.store(static_cast<unsigned char>(m_chars.Evt));
    return true;
}

bool TVLSComm32::UpdateDCB2() {
    // DTR and RTS are reasserted even when UpdateDCB fails; line errors are reported but only
    // UpdateDCB's result is returned.
    const bool result = UpdateDCB();
    setLine(TIOCM_DTR, m_signals.m_dtr);
    setLine(TIOCM_RTS, m_signals.m_rts);
    return result;
}

bool TVLSComm32::setLine(int tiocmBit, bool on) {
    // A closed port counts as success, so setters keep their value for the next open.
    if (m_handle != Handle::Open)
        return true;
    if (const int error = m_lineIo->SetModemLine(m_fd, tiocmBit, on)) {
        reportError(error, systemText(error));
        return false;
    }
    return true;
}

bool TVLSComm32::ApplyDCB(const PortSettings& s, bool keepRts) {
    // Values out of range or not in kBaudRates leave the field as it was; a rate of 14400 selects
    // index 7.
    for (int i = 0; i < kBaudCount; ++i)
        if (kBaudRates[i] == s.baudRate)
            m_baudRate = static_cast<TBaudRate>(i);
    if (s.parity >= 0 && s.parity <= 4)
        m_parity = static_cast<TParity>(s.parity);
    if (s.dataBits >= 4 && s.dataBits <= 8)
        m_dataBits = static_cast<TDataBits>(s.dataBits - 4);
    if (s.stopBits >= 0 && s.stopBits <= 2)
        m_stopBits = static_cast<TStopBits>(s.stopBits);
    if (s.dtrControl >= 0 && s.dtrControl <= 2)
        m_signals.m_dtrControl = static_cast<VLumSignalControl_DTR>(s.dtrControl);
    m_signals.m_xonOffTransmit = s.xonXoffTransmit;
    m_signals.m_xonOffReceive = s.xonXoffReceive;
    // keepRts leaves RTS control alone; the handshake flags and the XON/XOFF chars in s are not
    // copied back.
    if (!keepRts && s.rtsControl >= 0 && s.rtsControl <= 3)
        m_signals.m_rtsControl = static_cast<VLumSignalControl_RTS>(s.rtsControl);
    // Fields are already changed when this returns false for a closed port.
    return UpdateDCB();
}

namespace {
TVLSComm32::ConfigDialog& configDialog() {
    // One dialog, shared by every component.
    static TVLSComm32::ConfigDialog dialog;
    return dialog;
}
} // namespace

void TVLSComm32::SetConfigDialog(ConfigDialog dialog) {
    configDialog() = std::move(dialog);
}

bool TVLSComm32::ShowConfigDialog(bool OwnedByApplication) {
    const ConfigDialog& dialog = configDialog();
    // With no dialog, or a dialog that declines, nothing changes and the call reports success.
    if (!dialog)
        return true;
    PortSettings settings = BuildDCB();
    if (!dialog(this, settings, OwnedByApplication))
        return true;
    return ApplyDCB(settings, false);
}

void TVLSComm32::SetLineIo(LineIo* io) {
    // Null restores the system line I/O.
    m_lineIo = io ? io : &LineIo::System();
}

QString TVLSComm32::GetConfigAsString() const {
    // Seven quoted fields joined by commas: port, rate, data bits, stop bits text, parity text,
    // "dtrControl/dtr rtsControl/rts" and five space-separated timeouts; COM1 at 19200, 8 bits,
    // one stop bit, no parity begins "COM1","19200","8","1","None".
    const auto q = [](const QString& s) { return u'"' + s + u'"'; };
    const QString signalsText = QStringLiteral("%1/%2 %3/%4")
                                    .arg(int(m_signals.m_dtrControl))
                                    .arg(BoolToDigit(m_signals.m_dtr))
                                    .arg(int(m_signals.m_rtsControl))
                                    .arg(BoolToDigit(m_signals.m_rts));
    QStringList timeouts;
    for (std::uint32_t v : m_timeouts.m_values)
        timeouts << QString::number(v);
    return QStringList{q(m_commPort),
                       q(QString::number(BaudRateValue(m_baudRate))),
                       q(QString::number(4 + int(m_dataBits))),
                       q(QLatin1String(StopBitsText(m_stopBits))),
                       q(QLatin1String(ParityText(m_parity))),
                       q(signalsText),
                       q(timeouts.join(u' '))}
        .join(u',');
}

void TVLSComm32::SetConfigAsString(const QString& text) {
    QString rest = text;
    QString token;
    bool changed = false;

    TakeToken(rest, token);
    // Empty or "*" keeps the current port; a new name is stored directly rather than through
    // SetCommPort and is applied at the reopen below.
    if (!token.isEmpty() && token != QLatin1String("*") && token != m_commPort) {
        m_commPort = token;
        changed = true;
    }

    TakeToken(rest, token);
    bool ok = false;
    // An empty field keeps the current rate; an unparsable one gives 0, and 0 or any rate not in
    // kBaudRates changes nothing.
    const std::uint32_t rate = token.isEmpty() ? BaudRateValue(m_baudRate) : token.toUInt(&ok);
    for (int i = 0; i < kBaudCount; ++i)
        if (kBaudRates[i] == rate && static_cast<TBaudRate>(i) != m_baudRate) {
            m_baudRate = static_cast<TBaudRate>(i);
            changed = true;
        }

    TakeToken(rest, token);
    const int bits = token.toInt(&ok);
    if (ok && bits >= 4 && bits <= 8 && static_cast<TDataBits>(bits - 4) != m_dataBits) {
        m_dataBits = static_cast<TDataBits>(bits - 4);
        changed = true;
    }

    TakeToken(rest, token);
    // Stop bits and parity must match the table texts exactly, letter case included.
    for (int i = 0; i < 3; ++i)
        if (token == QLatin1String(kStopBitsTexts[i]) && static_cast<TStopBits>(i) != m_stopBits) {
            m_stopBits = static_cast<TStopBits>(i);
            changed = true;
        }

    TakeToken(rest, token);
    for (int i = 0; i < 5; ++i)
        if (token == QLatin1String(kParityTexts[i]) && static_cast<TParity>(i) != m_parity) {
            m_parity = static_cast<TParity>(i);
            changed = true;
        }

    TakeToken(rest, token);
    {
        // The part before the blank is DTR, the rest RTS: "2/1 0/0" gives DTR control 2 with line
        // text "1", and RTS control 0 with line text "0".
        const qsizetype blank = token.indexOf(u' ');
        const QString dtrPart = blank < 0 ? token : token.left(blank);
        const QString rtsPart = blank < 0 ? QString() : token.mid(blank + 1).trimmed();
        const auto split = [](const QString& part, QString& control, QString& line) {
            const qsizetype slash = part.indexOf(u'/');
            control = slash < 0 ? part : part.left(slash);
            line = slash < 0 ? QString() : part.mid(slash + 1);
        };
        QString control, line;
        split(dtrPart, control, line);
        int value = control.toInt(&ok);
        if (ok && value >= 0 && value <= 2 && value != m_signals.m_dtrControl)
            m_signals.SetDTRControl(static_cast<VLumSignalControl_DTR>(value));
        m_signals.SetDTR(TextToBool(line, m_signals.m_dtr));
        split(rtsPart, control, line);
        value = control.toInt(&ok);
        if (ok && value >= 0 && value <= 3 && value != m_signals.m_rtsControl)
            m_signals.SetRTSControl(static_cast<VLumSignalControl_RTS>(value));
        m_signals.SetRTS(TextToBool(line, m_signals.m_rts));
    }

    TakeToken(rest, token);
    const QStringList numbers = token.split(u' ', Qt::SkipEmptyParts);
    // Only the first five numbers count; missing ones keep their values, and a change is stored
    // directly without UpdateDCB2.
    for (int i = 0; i < 5 && i < numbers.size(); ++i) {
        const std::uint32_t v = numbers[i].toUInt(&ok);
        if (ok && v != m_timeouts.m_values[i]) {
            m_timeouts.m_values[i] = v;
            changed = true;
        }
    }

    // Any stored change reopens: an open port is closed, then opened again if auto reconnect is
    // on; with no change a closed port under auto reconnect is retried.
    if (changed) {
        if (m_handle == Handle::Open)
            StopComm();
        if (m_autoReconnect)
            StartComm();
    } else if (m_handle != Handle::Open && m_autoReconnect) {
        StartComm();
    }
}

// --- Messages from the threads ---------------------------------------------------------

void TVLSComm32::postState(int state) {
    // Suppressed during a reopen, in design mode and without a window.
    if (m_quietClose || designMode() || !m_window)
        return;
    QCoreApplication::postEvent(m_window.get(),
                                new CommMessage(WMCommState, static_cast<std::uint32_t>(state)));
}

void TVLSComm32::reportError(int code, const QString& text) {
    if (OnError)
        toolkit::RunGuarded([&] { OnError(this, code, text); });
}

void TVLSComm32::handleData(const char* bytes, std::uint16_t count) {
    DoReceiveData(bytes, count);
}

void TVLSComm32::handleProblem(int code) {
    // Code 0 asks for a hangup; any other code closes the port as failed before reporting, so the
    // handler already sees the failed state.
    if (code != 0) {
        ClosePort(true);
        reportError(code, QStringLiteral("%1: %2").arg(m_commPort, systemText(code)));
    } else if (OnRequestHangup) {
        toolkit::RunGuarded([&] { OnRequestHangup(this); });
    }
}

void TVLSComm32::handleState(int state) {
    const TEventChangeState onState = GetOnStateChange();
    const TAdvancedEventChangeState onAdvanced = GetOnAdvancedStateChange();
    // Without handlers m_lastState stays put, so a handler set later still receives the current
    // state.
    if (!onState && !onAdvanced)
        return;
    if (state == CommStateFirst)
        state = GetState();
    // Repeated states fire once: two disconnected states in a row reach the handlers only once.
    if (state == m_lastState)
        return;
    m_lastState = state;
    const auto s = static_cast<TCommState>(state);
    if (onState)
        toolkit::RunGuarded([&] { onState(this, s); });
    if (onAdvanced)
        toolkit::RunGuarded([&] { onAdvanced(this, this, s); });
}

void TVLSComm32::HandleCommEvent(std::uint32_t mask, std::uint32_t errorsAndStatus) {
    const auto fire = [this](const TNotifyEvent& e) {
        if (e)
            toolkit::RunGuarded([&] { e(this); });
    };
    const auto fireLine = [this](const TEventChangeLines& e, bool value) {
        if (e)
            toolkit::RunGuarded([&] { e(this, value); });
    };
    // Low 16 bits hold modem status, high 16 error flags: 0x00020010 gives errors 0x2 and status
    // 0x10.
    const std::uint32_t status = errorsAndStatus & 0xFFFF;
    const std::uint32_t errors = errorsAndStatus >> 16;
    if (mask & EV_BREAK)
        fire(OnBreak);
    if (mask & EV_CTS)
        fireLine(OnChangedCTS, status & MS_CTS_ON);
    if (mask & EV_DSR)
        fireLine(OnChangedDSR, status & MS_DSR_ON);
    // Error flags fire only when the mask includes EV_ERR.
    if (errors != 0 && (mask & EV_ERR)) {
        if (errors & CE_FRAME)
            fire(OnErrorFrame);
        if (errors & CE_OVERRUN)
            fire(OnErrorOverrun);
        if (errors & CE_RXPARITY)
            fire(OnErrorParity);
        if (errors & CE_BREAK)
            fire(OnErrorBreak);
        const std::uint32_t other = errors & ~(CE_FRAME | CE_OVERRUN | CE_RXPARITY | CE_BREAK);
        if (other && OnErrorOther)
            toolkit::RunGuarded([&] { OnErrorOther(this, other); });
    }
    // Ring and RLSD are judged by comparing the status, whatever the mask holds.
    ModemStatusChanged(status);
    if (mask & EV_RXCHAR)
        fire(OnRxChar);
    if (mask & EV_RXFLAG)
        fire(OnRxFlag);
    if (mask & EV_TXEMPTY)
        fire(OnTxEmpty);
}

void TVLSComm32::PollModemStatus() {
    if (m_handle != Handle::Open)
        return;
    const std::uint32_t now = toolkit::TickCount();
    // Polls no more often than m_modemPollPeriod ticks after the last successful poll.
    if (!TicksElapsed(m_lastPollTick, m_timeouts.m_modemPollPeriod, now))
        return;
    int tiocm = 0;
    if (const int error = m_lineIo->GetModemLines(m_fd, tiocm)) {
        // A failed line read counts as a lost port.
        ClosePort(true);
        reportError(error, QStringLiteral("%1: %2").arg(m_commPort, systemText(error)));
        return;
    }
    m_lastPollTick = now;
    if (m_link)
        m_link->lastPollTick.store(now);
    ModemStatusChanged(ModemStatusFromLines(tiocm));
}

void TVLSComm32::ModemStatusChanged(std::uint32_t status) {
    if (status == m_lastModemStatus)
        return;
    // XOR keeps only the flipped bits, so each handler fires only for its own line's change and
    // gets the new level; CTS and DSR are not fired from here.
    const std::uint32_t changed = status ^ m_lastModemStatus;
    m_lastModemStatus = status;
    if ((changed & MS_RING_ON) && OnRing)
        toolkit::RunGuarded([&] { OnRing(this, status & MS_RING_ON); });
    if ((changed & MS_RLSD_ON) && OnChangedRLSD)
        toolkit::RunGuarded([&] { OnChangedRLSD(this, status & MS_RLSD_ON); });
}
