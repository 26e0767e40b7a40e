#pragma once

// The serial-port member of the communication components: opens one port,
// configures it through termios, reads and writes it in two threads of its
// own (port_threads.h) and reports data, state, line changes and line errors
// as events on the thread that created it.
//
//   auto* port = new TVLSComm32(owner);
//   port->SetAutoReconnect(false);
//   port->SetCommPort(QStringLiteral("/dev/ttyUSB0"));   // or "COM1"
//   port->SetBaudRate(TVLSComm32::TBaudRate::_115200);
//   port->OnReceiveData = [](VLumCommunicationComponent*, const void* bytes,
//                            std::uint16_t count) {...};
//   port->StartComm();
//   port->SendString("hello");
//
// Port names: a device path is used as given; "COMn" stands for /dev/ttySn-1
// (COM1 is /dev/ttyS0), the way Linux numbers its on-board ports.

#include "comm/comm_component.h"
#include "serial/line_io.h"
#include "serial/termios_settings.h"
#include "toolkit/errors.h"
#include "utils/lum_utils.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class TVLSComm32;

namespace vlscomm {
class CommWindow;
class CommSink;
struct PortLink;
class StopEvent;
class TReadThread;
class TWriteThread;
} // namespace vlscomm

// A failure the serial component raises to the application (thread creation).
class ECommsError : public toolkit::EError {
public:
    using toolkit::EError::EError;
};

enum VLumSignalControl_DTR : std::uint8_t {
    VLumSignalControl_DTROff,
    VLumSignalControl_DTREnable,
    VLumSignalControl_DTRHandshake,
};

enum VLumSignalControl_RTS : std::uint8_t {
    VLumSignalControl_RTSOff,
    VLumSignalControl_RTSEnable,
    VLumSignalControl_RTSHandshake,
    VLumSignalControl_RTSToggle,
};

// Line signals and handshakes. Changes reach an open port at once; one the
// system refuses is not kept, so the properties and the settings text say
// what the port does.
class VLSComm32Signals {
public:
    explicit VLSComm32Signals(TVLSComm32* owner) : m_owner(owner) {}
    // Copies CTSHandshake, DSRHandshake, DTRControl, DTR, RTSControl and RTS
    // (not the XOn/XOff switches) and reconfigures the port.
    VLSComm32Signals& operator=(const VLSComm32Signals& other);

    bool DTR() const { return m_dtr; }
    void SetDTR(bool on);
    VLumSignalControl_DTR DTRControl() const { return m_dtrControl; }
    void SetDTRControl(VLumSignalControl_DTR value);
    bool RTS() const { return m_rts; }
    void SetRTS(bool on);
    VLumSignalControl_RTS RTSControl() const { return m_rtsControl; }
    void SetRTSControl(VLumSignalControl_RTS value);
    bool CTSHandshake() const { return m_ctsHandshake; }
    void SetCTSHandshake(bool on);
    bool DSRHandshake() const { return m_dsrHandshake; }
    void SetDSRHandshake(bool on);
    bool XOnOffTransmit() const { return m_xonOffTransmit; }
    void SetXOnOffTransmit(bool on);
    bool XOnOffReceive() const { return m_xonOffReceive; }
    void SetXOnOffReceive(bool on);

private:
    friend class TVLSComm32;
    // field := value, put back when the open port refuses it through apply.
    template <class T> void change(T& field, T value, bool (TVLSComm32::*apply)());

    TVLSComm32* m_owner;
    bool m_dtr = true;
    VLumSignalControl_DTR m_dtrControl = VLumSignalControl_DTREnable;
    bool m_rts = true;
    VLumSignalControl_RTS m_rtsControl = VLumSignalControl_RTSEnable;
    bool m_ctsHandshake = false;
    bool m_dsrHandshake = false;
    bool m_xonOffTransmit = false;
    bool m_xonOffReceive = false;
};

// Flow-control characters; they reach the port when the whole object is
// assigned.
class VLSComm32Chars {
public:
    explicit VLSComm32Chars(TVLSComm32* owner) : m_owner(owner) {}
    VLSComm32Chars& operator=(const VLSComm32Chars& other);

    char XOn = 0x11;
    char XOff = 0x13;
    char Evt = 0x00;

private:
    TVLSComm32* m_owner;
};

// The port-naming option. The extended-name prefix is a Windows matter;
// device paths are used as they are here, so it only travels with the
// settings.
class VLSComm32Options {
public:
    explicit VLSComm32Options(TVLSComm32* owner) : m_owner(owner) {}
    VLSComm32Options& operator=(const VLSComm32Options& other) {
        EnhancedName = other.EnhancedName;
        return *this;
    }
    TVLSComm32* Owner() const { return m_owner; }

    Tristate EnhancedName = TristateTrue;

private:
    TVLSComm32* m_owner;
};

// Port timeouts (milliseconds) and the modem poll period. Reads complete as
// soon as bytes are there and writes finish whatever takes them, so the
// read and write values are kept and passed on in the settings text only.
class VLSComm32Timeouts {
public:
    explicit VLSComm32Timeouts(TVLSComm32* owner) : m_owner(owner) {}
    VLSComm32Timeouts& operator=(const VLSComm32Timeouts& other);

    std::uint32_t ReadInterval() const { return m_values[0]; }
    void SetReadInterval(std::uint32_t v) { set(0, v); }
    std::uint32_t ReadTotalConst() const { return m_values[1]; }
    void SetReadTotalConst(std::uint32_t v) { set(1, v); }
    std::uint32_t ReadTotalMult() const { return m_values[2]; }
    void SetReadTotalMult(std::uint32_t v) { set(2, v); }
    std::uint32_t WriteTotalConst() const { return m_values[3]; }
    void SetWriteTotalConst(std::uint32_t v) { set(3, v); }
    std::uint32_t WriteTotalMult() const { return m_values[4]; }
    void SetWriteTotalMult(std::uint32_t v) { set(4, v); }
    std::uint32_t ModemPollPeriod() const { return m_modemPollPeriod; }
    void SetModemPollPeriod(std::uint32_t v) { m_modemPollPeriod = v; }

private:
    friend class TVLSComm32;
    void set(int index, std::uint32_t value);

    TVLSComm32* m_owner;
    std::uint32_t m_values[5] = {10, 0, 0, 0, 0};
    std::uint32_t m_modemPollPeriod = 10;
};

class TVLSComm32 : public VLumCommunicationComponent {
    Q_OBJECT
    Q_PROPERTY(bool AutoReconnect READ AutoReconnect WRITE SetAutoReconnect)
    Q_CLASSINFO("Default.AutoReconnect", "true")
    Q_PROPERTY(QString CommPort READ CommPort WRITE SetCommPort)
    Q_CLASSINFO("Default.CommPort", "COM1")
    Q_PROPERTY(TBaudRate BaudRate READ BaudRate WRITE SetBaudRate)
    Q_CLASSINFO("Default.BaudRate", "__19200")
    Q_PROPERTY(TParity Parity READ Parity WRITE SetParity)
    Q_CLASSINFO("Default.Parity", "None")
    Q_PROPERTY(TDataBits DataBits READ DataBits WRITE SetDataBits)
    Q_CLASSINFO("Default.DataBits", "_8")
    Q_PROPERTY(TStopBits StopBits READ StopBits WRITE SetStopBits)
    Q_CLASSINFO("Default.StopBits", "_1")

public:
    // The enumerator names are the ones stored in form definitions.
    enum class TBaudRate : std::uint8_t {
        ____110,
        ____300,
        ____600,
        ___1200,
        ___2400,
        ___4800,
        ___9600,
        __14400,
        __19200,
        __38400,
        __56000,
        __57600,
        _115200,
        _128000,
        _230400,
        _256000,
        _460800,
    };
    Q_ENUM(TBaudRate)
    enum class TParity : std::uint8_t { None, Odd, Even, Mark, Space };
    Q_ENUM(TParity)
    enum class TDataBits : std::uint8_t { _4, _5, _6, _7, _8 };
    Q_ENUM(TDataBits)
    enum class TStopBits : std::uint8_t { _1, _1_5, _2 };
    Q_ENUM(TStopBits)

    using TNotifyEvent = std::function<void(QObject* Sender)>;
    using TEventChangeLines = std::function<void(QObject* Sender, bool value)>;
    using TEventError = std::function<void(QObject* Sender, std::uint32_t Error)>;
    // code: the errno of a system failure, EINVAL for a setting the system
    // cannot take; text: what went wrong, with the system's own text.
    using TEventPortError = std::function<void(TVLSComm32* Sender, int code, const QString& text)>;

    explicit TVLSComm32(QObject* owner = nullptr);
    ~TVLSComm32() override;

    // Copies the settings and every event handler of other.
    void Assign(const TVLSComm32& other);

    bool AutoReconnect() const { return m_autoReconnect; }
    void SetAutoReconnect(bool on);
    QString CommPort() const { return m_commPort; }
    void SetCommPort(const QString& name);
    TBaudRate BaudRate() const { return m_baudRate; }
    void SetBaudRate(TBaudRate value);
    TParity Parity() const { return m_parity; }
    void SetParity(TParity value);
    TDataBits DataBits() const { return m_dataBits; }
    void SetDataBits(TDataBits value);
    TStopBits StopBits() const { return m_stopBits; }
    void SetStopBits(TStopBits value);

    VLSComm32Signals& Signals() { return m_signals; }
    const VLSComm32Signals& Signals() const { return m_signals; }
    void SetSignals(const VLSComm32Signals& value) { m_signals = value; }
    VLSComm32Chars& Chars() { return m_chars; }
    const VLSComm32Chars& Chars() const { return m_chars; }
    void SetChars(const VLSComm32Chars& value) { m_chars = value; }
    VLSComm32Options& Options() { return m_options; }
    const VLSComm32Options& Options() const { return m_options; }
    void SetOptions(const VLSComm32Options& value) { m_options = value; }
    VLSComm32Timeouts& Timeouts() { return m_timeouts; }
    const VLSComm32Timeouts& Timeouts() const { return m_timeouts; }
    void SetTimeouts(const VLSComm32Timeouts& value) { m_timeouts = value; }

    TNotifyEvent OnRequestHangup;
    TNotifyEvent OnBreak;
    TEventChangeLines OnChangedCTS;
    TEventChangeLines OnChangedDSR;
    TNotifyEvent OnErrorFrame;
    TNotifyEvent OnErrorOverrun;
    TNotifyEvent OnErrorParity;
    TNotifyEvent OnErrorBreak;
    TEventError OnErrorOther;
    TEventChangeLines OnRing;
    TEventChangeLines OnChangedRLSD;
    TNotifyEvent OnRxChar;
    TNotifyEvent OnRxFlag;
    TNotifyEvent OnTxEmpty;
    // A port that could not be opened or configured, or that failed.
    TEventPortError OnError;

    void SetOnStateChange(TEventChangeState handler) override;
    void SetOnAdvancedStateChange(TAdvancedEventChangeState handler) override;

    QString GetConfigAsString() const override;
    void SetConfigAsString(const QString& text) override;
    void Free2() override;
    bool StartComm() override;
    void StopComm() override;
    bool SendBuffer(const void* Buffer, int Count) override;
    bool IsConnected() const override;
    TCommState GetState() const override;
    bool ShowConfigDialog(bool OwnedByApplication) override;

    // The settings as the port takes them, and applying them from a dialog:
    // rate, parity, sizes, DTR control, XOn/XOff switches and (unless keepRts)
    // RTS control are taken over; then the port is reconfigured.
    vlscomm::PortSettings BuildDCB() const;
    bool ApplyDCB(const vlscomm::PortSettings& settings, bool keepRts);
    // Applies the settings to the open port; false (with OnError) when the
    // port is closed or the system refuses them.
    bool UpdateDCB();
    // UpdateDCB, then the DTR and RTS lines as the properties say.
    bool UpdateDCB2();

    // The device a port name opens ("COM3" gives /dev/ttyS2; a path is kept).
    static QString DevicePathOf(const QString& portName);
    // The device's short upper-case name ("/dev/ttyUSB0" gives TTYUSB0).
    static QString DeviceNameOf(const QString& portName);
    // A Bluetooth serial port, which reports no transmit-empty events: a
    // device name beginning with BTPORT, as the Windows map of serial ports
    // names them, or a Linux RFCOMM device, /dev/rfcommN, also behind
    // symbolic links (a udev rule's /dev/bt-modem -> rfcomm0).
    static bool IsBluetoothPort(const QString& portName);
    // The device name of the open port, empty while closed.
    QString DeviceName() const { return m_deviceName; }

    static std::uint32_t BaudRateValue(TBaudRate rate);
    static const char* ParityText(TParity parity);
    static const char* StopBitsText(TStopBits bits);

    // The dialog ShowConfigDialog shows, installed by the widgets library
    // (serial/widgets). Without one, ShowConfigDialog shows nothing.
    using ConfigDialog = std::function<bool(TVLSComm32* port, vlscomm::PortSettings& settings,
                                            bool ownedByApplication)>;
    static void SetConfigDialog(ConfigDialog dialog);

    // Replaces the modem-line access (tests); set while the port is closed.
    void SetLineIo(vlscomm::LineIo* io);

protected:
    void loaded() override;

private:
    friend class vlscomm::CommWindow;
    friend class VLSComm32Signals;
    friend class VLSComm32Chars;
    friend class VLSComm32Timeouts;

    enum class Handle { None, Failed, Open };

    void ClosePort(bool failed);
    bool failOpen(int code, const QString& text);
    void postState(int state);
    void reportError(int code, const QString& text);
    // Raises or clears a modem line of the open port; false (with OnError)
    // when the system refuses. Nothing to do, and true, while closed.
    bool setLine(int tiocmBit, bool on);
    template <class T> void setPortValue(T& field, T value);

    // Handlers of what the threads and the component post.
    void handleData(const char* bytes, std::uint16_t count);
    void handleProblem(int code);
    void handleState(int state);
    void HandleCommEvent(std::uint32_t mask, std::uint32_t errorsAndStatus);
    void PollModemStatus();
    void ModemStatusChanged(std::uint32_t status);

    bool m_autoReconnect = true;
    QString m_commPort;
    TBaudRate m_baudRate = TBaudRate::__19200;
    TParity m_parity = TParity::None;
    TDataBits m_dataBits = TDataBits::_8;
    TStopBits m_stopBits = TStopBits::_1;
    VLSComm32Signals m_signals{this};
    VLSComm32Chars m_chars{this};
    VLSComm32Options m_options{this};
    VLSComm32Timeouts m_timeouts{this};

    Handle m_handle = Handle::None;
    int m_fd = -1;
    QString m_deviceName;
    std::unique_ptr<vlscomm::StopEvent> m_stop;
    std::unique_ptr<vlscomm::PortLink> m_link;
    std::unique_ptr<vlscomm::CommSink> m_sink;
    std::unique_ptr<vlscomm::TReadThread> m_readThread;
    std::unique_ptr<vlscomm::TWriteThread> m_writeThread;
    std::unique_ptr<vlscomm::CommWindow> m_window;
    vlscomm::LineIo* m_lineIo = &vlscomm::LineIo::System();

    int m_lastState = CommStateFirst;
    std::uint32_t m_lastModemStatus = 0;
    std::uint32_t m_lastPollTick = 0;
    bool m_quietClose = false;
    int m_dispatching = 0;
};

namespace vlscomm {
// Registers TVLSComm32 in the toolkit's class registry under its class name
// so that it can be created by name. The unit that defines TVLSComm32 also
// registers it when the program starts; calling this keeps that unit linked
// into programs that only ever create the port by name.
void RegisterSerialClasses();
} // namespace vlscomm
