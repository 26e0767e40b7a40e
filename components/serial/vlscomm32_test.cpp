/*
 * Tests the serial component against a pseudo-terminal pair: the port opens the slave side and the
 * test plays the far end through the master, writing bytes, draining what the port sends, or
 * closing it. Recorder stores what each handler receives. makePort and openPort build a port that
 * stays closed until the test opens it. FakeLines can be installed through SetLineIo to set modem
 * lines, error counters and refusals by hand. Handlers run through the event loop of the creating
 * thread, so the checks wait with QTest::qWaitFor, which keeps processing events while it polls.
 */
#include "serial/vlscomm32.h"

#include "comm/lum_distributor.h"
#include "serial/serial_test_support.h"
#include "toolkit/class_registry.h"
#include "toolkit/form_definition.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/syscall.h>

using serialtest::Pattern;
using serialtest::PtyPair;
using namespace vlscomm;

namespace {

// Collects what the port's handlers receive. chunks keeps each delivery separate, for checks on
// delivery sizes and counts; data joins them for content checks.
struct Recorder {
    QList<QByteArray> chunks;
    QByteArray data;
    QList<TCommState> states;
    QList<QObject*> advancedChannels;
    int hangups = 0;
    int txEmpty = 0;
    QList<int> errorCodes;
    QStringList errorTexts;
    QStringList lineEvents;

    // Installs every data, line and error handler. The state handlers are left to attachStates, so
    // a test can choose when they start listening.
    void attach(TVLSComm32& port) {
        port.OnReceiveData = [this](VLumCommunicationComponent*, const void* b, std::uint16_t n) {
            chunks.append(QByteArray(static_cast<const char*>(b), n));
            data.append(static_cast<const char*>(b), n);
        };
        port.OnRequestHangup = [this](QObject*) { ++hangups; };
        port.OnTxEmpty = [this](QObject*) { ++txEmpty; };
        port.OnError = [this](TVLSComm32*, int code, const QString& text) {
            errorCodes.append(code);
            errorTexts.append(text);
        };
        // Builds a handler that records a line change as its name and 0 or 1, e.g. "CTS 1", the
        // form the line-event cases expect.
        const auto line = [this](const char* name) {
            return [this, name](QObject*, bool on) {
                lineEvents << QStringLiteral("%1 %2").arg(QLatin1String(name)).arg(int(on));
            };
        };
        const auto note = [this](const char* name) {
            return [this, name](QObject*) { lineEvents << QLatin1String(name); };
        };
        port.OnChangedCTS = line("CTS");
        port.OnChangedDSR = line("DSR");
        port.OnRing = line("RING");
        port.OnChangedRLSD = line("RLSD");
        port.OnBreak = note("Break");
        port.OnErrorFrame = note("ErrorFrame");
        port.OnErrorOverrun = note("ErrorOverrun");
        port.OnErrorParity = note("ErrorParity");
        port.OnErrorBreak = note("ErrorBreak");
        // Records the value passed along, so the buffer-overrun case sees "ErrorOther 1".
        port.OnErrorOther = [this](QObject*, std::uint32_t e) {
            lineEvents << QStringLiteral("ErrorOther %1").arg(e);
        };
    }
    // Kept apart from attach because attaching state handlers has an effect of its own: a handler
    // attached to an open port is told the current state.
    void attachStates(TVLSComm32& port) {
        port.OnStateChange = [this](QObject*, TCommState s) { states.append(s); };
        port.OnAdvancedStateChange = [this](VLumCommunicationComponent*, QObject* channel,
                                            TCommState) { advancedChannels.append(channel); };
    }
};

// A port on the slave side of pty, closed and with AutoReconnect off until
// the test opens it.
std::unique_ptr<TVLSComm32> makePort(const QString& path, Recorder& r, LineIo* io = nullptr) {
    // AutoReconnect goes off before anything else. With it on, setting values on a closed port can
    // open it; SetConfigAsString does so in
    // UnchangedSettingsTextOpensAClosedPortWithAutoReconnect.
    auto port = std::make_unique<TVLSComm32>();
    port->SetAutoReconnect(false);
    // The line access must be replaced while the port is closed, so it is installed before the
    // port can open.
    if (io)
        port->SetLineIo(io);
    r.attach(*port);
    port->SetCommPort(path);
    return port;
}

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros return from the enclosing function and
// need a void return type. On failure it prints the OnError texts.
std::unique_ptr<TVLSComm32> openPort(const QString& path, Recorder& r, LineIo* io = nullptr) {
    auto port = makePort(path, r, io);
    EXPECT_TRUE(port->StartComm()) << r.errorTexts.join(u'\n').toStdString();
    return port;
}

// Reads the terminal settings through the slave descriptor, the terminal the component configured.
// If tcgetattr fails, the struct stays zeroed.
termios attributes(const PtyPair& pty) {
    termios t{};
    tcgetattr(pty.slave(), &t);
    return t;
}

// Takes away root's right to open files it has no permission for, on this
// thread, so that a permission failure can be provoked when running as root.
class WithoutFileOverride {
public:
    // Root ignores file permissions, so opening a mode-000 file would succeed and the EACCES case
    // could not occur. This constructor acts only when the effective user is root.
    WithoutFileOverride() {
        if (geteuid() != 0)
            return;
        // If the current capabilities cannot be read, nothing is changed, and the destructor
        // restores nothing because m_active stays false.
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, m_saved, sizeof reduced);
        // Both capability numbers are below 32, so they sit in the first of the two 32-bit words.
        // Only the effective set is reduced, which lets the destructor raise them again from the
        // saved copy.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutFileOverride() {
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }

private:
    // Version 3 of the capability interface uses two data structs, hence the arrays of two. Pid 0
    // means the calling thread.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

} // namespace

// 11 and 8 are the lengths of the two messages. Each wait ends once the whole message has arrived,
// which may take several deliveries.
TEST(SerialPort, BytesArriveInOrderBothWays) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    pty.Write("hello, port");
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.data.size() >= 11; }));
    EXPECT_EQ(r.data, "hello, port");

    EXPECT_TRUE(port->SendString("and back"));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        pty.ReadAvailable();
        return pty.received.size() >= 8;
    }));
    EXPECT_EQ(pty.received, "and back");
}

// Neither side's pseudo-terminal buffer can hold a mebibyte. The far end therefore writes at most
// 4096 bytes per poll and drains the master in the same loop; writing everything first would
// block. WriteSome returns the count it took. Receiving and sending run at the same time through
// the port's two threads.
TEST(SerialPort, OneMebibyteEachWayAtTheSameTime) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    const QByteArray out = Pattern(1 << 20, 1);
    const QByteArray in = Pattern(1 << 20, 2);
    ASSERT_TRUE(port->SendBuffer(out.constData(), int(out.size())));
    qsizetype written = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            if (written < in.size())
                written += pty.WriteSome(in.constData() + written,
                                         std::min<qsizetype>(4096, in.size() - written));
            pty.ReadAvailable();
            return r.data.size() >= in.size() && pty.received.size() >= out.size();
        },
        60000));
    EXPECT_TRUE(r.data == in);
    EXPECT_TRUE(pty.received == out);
    // No single delivery may be larger than 2048 bytes.
    for (const QByteArray& chunk : r.chunks)
        EXPECT_LE(chunk.size(), 2048);
    // Heavy traffic must not be taken for the far end going away.
    EXPECT_EQ(r.hangups, 0);
}

// Each piece is written only after the previous one has been delivered, so each must arrive as
// exactly one chunk.
TEST(SerialPort, PiecesArrivingApartGiveOneDeliveryEach) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    // The literal is split in two because \x would otherwise also take in the hex digits that
    // follow: "\x020100" would be a single character.
    const QList<QByteArray> pieces{"\x02"
                                   "0100",
                                   "F3", "\x03"};
    for (const QByteArray& piece : pieces) {
        const qsizetype before = r.chunks.size();
        pty.Write(piece);
        EXPECT_TRUE(QTest::qWaitFor([&] { return r.chunks.size() > before; }));
    }
    EXPECT_EQ(r.chunks, pieces);
}

// A zero count and an empty string are accepted (true) but put nothing on the line. The single "Z"
// shows that sending still works.
TEST(SerialPort, SendingNothingWritesNothing) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    EXPECT_TRUE(port->SendBuffer("ignored", 0));
    EXPECT_TRUE(port->SendString(QByteArray()));
    EXPECT_TRUE(port->SendString("Z"));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        pty.ReadAvailable();
        return !pty.received.isEmpty();
    }));
    // The extra 30 ms give any stray bytes from the empty sends time to appear before the
    // comparison.
    QTest::qWait(30);
    pty.ReadAvailable();
    EXPECT_EQ(pty.received, "Z");
}

// The port is never opened, so the path is never used; sending on a closed port returns false.
TEST(SerialPort, SendOnClosedPortIsRefused) {
    Recorder r;
    auto port = makePort(QStringLiteral("/dev/null-port"), r);
    EXPECT_FALSE(port->SendString("x"));
}

// Closing with a mebibyte and a second message queued must take effect at once and drop the rest.
// IsConnected is false right after StopComm, no hangup is requested, the line got less than was
// sent, and the queued message never went out.
TEST(SerialPort, ClosingWhileAWriteIsPendingPurgesWithoutHangup) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    const QByteArray big = Pattern(1 << 20, 3);
    ASSERT_TRUE(port->SendBuffer(big.constData(), int(big.size())));
    ASSERT_TRUE(port->SendString("queued behind it"));
    // The far end reads nothing, so the write thread is stuck on a full
    // pseudo-terminal buffer.
    QTest::qWait(50);
    port->StopComm();
    EXPECT_FALSE(port->IsConnected());
    QTest::qWait(50);
    EXPECT_EQ(r.hangups, 0);
    pty.ReadAvailable();
    EXPECT_LT(pty.received.size(), big.size());
    EXPECT_FALSE(pty.received.contains("queued behind it"));
}

// Closing the master hangs up the slave, so the read thread and the modem poll both notice. The
// count is taken after the port reached Failed, and 250 ms later it must not have grown.
TEST(SerialPort, FarEndGoneRequestsOneHangup) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    pty.CloseMaster();
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.hangups > 0; }));
    // The modem poll finds the lines unreadable as well and closes the port.
    EXPECT_TRUE(QTest::qWaitFor([&] { return port->GetState() == CommStateFailed; }));
    // One request from the reading side and at most one from the lines; a
    // dead port does not keep asking.
    const int requests = r.hangups;
    QTest::qWait(250);
    EXPECT_EQ(r.hangups, requests);
    EXPECT_LE(requests, 2);
}

// Three paths fail to open in different ways: a missing file gives ENOENT, a mode-000 file gives
// EACCES, and a regular file gives ENOTTY with the component's own text. Each failure must raise
// exactly one OnError. GetState is Failed at once; OnStateChange hears it later, hence the wait.
TEST(SerialPort, OpenFailuresReportTheSystemText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString locked = dir.filePath(QStringLiteral("locked"));
    const QString plain = dir.filePath(QStringLiteral("plain"));
    for (const QString& name : {locked, plain}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // An empty permission set leaves the file with mode 000.
    QFile::setPermissions(locked, QFileDevice::Permissions());

    struct Case {
        QString path;
        int code;
        QString text;
    };
    const Case cases[] = {
        {dir.filePath(QStringLiteral("missing")), ENOENT,
         QString::fromLocal8Bit(std::strerror(ENOENT))},
        {locked, EACCES, QString::fromLocal8Bit(std::strerror(EACCES))},
        {plain, ENOTTY, QStringLiteral("not a character device")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        Recorder r;
        auto port = makePort(c.path, r);
        r.attachStates(*port);
        {
            // The override is removed only around StartComm, so creating and deleting the files is
            // not affected.
            WithoutFileOverride noOverride;
            EXPECT_FALSE(port->StartComm());
        }
        EXPECT_FALSE(port->IsConnected());
        EXPECT_EQ(port->GetState(), CommStateFailed);
        ASSERT_EQ(r.errorCodes.size(), 1);
        EXPECT_EQ(r.errorCodes[0], c.code);
        EXPECT_TRUE(r.errorTexts[0].contains(c.text)) << r.errorTexts[0].toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return r.states.contains(CommStateFailed); }));
    }
}

// Checks that property changes on an open port reach the terminal settings at once.
TEST(SerialPort, SettingsReachTermios) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    using B = TVLSComm32::TBaudRate;
    using P = TVLSComm32::TParity;
    using D = TVLSComm32::TDataBits;
    using S = TVLSComm32::TStopBits;

    // On open the port starts at 19200 baud in raw mode: no line editing, echo or signals, no
    // software flow control, no CR translation or parity checking on input, and no output
    // processing.
    const termios raw = attributes(pty);
    EXPECT_EQ(cfgetospeed(&raw), speed_t(B19200));
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);

    // Only the rates termios has are listed. The list ends at 19200 to put the default back, and
    // both input and output speed are checked.
    const std::pair<B, speed_t> speeds[] = {
        {B::____110, B110},   {B::____300, B300},    {B::____600, B600},    {B::___1200, B1200},
        {B::___2400, B2400},  {B::___4800, B4800},   {B::___9600, B9600},   {B::__38400, B38400},
        {B::__57600, B57600}, {B::_115200, B115200}, {B::_230400, B230400}, {B::_460800, B460800},
        {B::__19200, B19200},
    };
    for (const auto& [rate, speed] : speeds) {
        port->SetBaudRate(rate);
        const termios t = attributes(pty);
        EXPECT_EQ(cfgetospeed(&t), speed) << TVLSComm32::BaudRateValue(rate);
        EXPECT_EQ(cfgetispeed(&t), speed) << TVLSComm32::BaudRateValue(rate);
    }

    // The pseudo-terminal driver keeps PARODD and CMSPAR but clears PARENB
    // and takes no character size but CS8 (and CS5), so parity enabling and
    // sizes are checked on the termios the component builds
    // (SettingsMapOntoTermiosFlags) and only the rest here.
    const std::pair<P, tcflag_t> parities[] = {
        {P::Odd, PARODD},   {P::Even, 0}, {P::Mark, PARODD | CMSPAR},
        {P::Space, CMSPAR}, {P::None, 0},
    };
    for (const auto& [parity, flags] : parities) {
        port->SetParity(parity);
        EXPECT_EQ(attributes(pty).c_cflag & (PARODD | CMSPAR), flags)
            << TVLSComm32::ParityText(parity);
        EXPECT_EQ(port->Parity(), parity);
    }
    port->SetStopBits(S::_2);
    EXPECT_TRUE(attributes(pty).c_cflag & CSTOPB);
    port->SetStopBits(S::_1);
    EXPECT_FALSE(attributes(pty).c_cflag & CSTOPB);
    // 1.5 stop bits are taken only with 5 data bits and map to CSTOPB. The data bits change first;
    // afterwards the stop bits go back to 1 before the data bits return to 8, because 1.5 stop
    // bits with 8 data bits would be refused.
    port->SetDataBits(D::_5);
    port->SetStopBits(S::_1_5);
    EXPECT_TRUE(attributes(pty).c_cflag & CSTOPB);
    EXPECT_EQ(port->StopBits(), S::_1_5);
    port->SetStopBits(S::_1);
    port->SetDataBits(D::_8);

    port->Signals().SetCTSHandshake(true);
    EXPECT_TRUE(attributes(pty).c_cflag & CRTSCTS);
    port->Signals().SetCTSHandshake(false);
    port->Signals().SetXOnOffTransmit(true);
    port->Signals().SetXOnOffReceive(true);
    EXPECT_EQ(attributes(pty).c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    // None of these changes may have raised OnError.
    EXPECT_TRUE(r.errorCodes.isEmpty()) << r.errorTexts.join(u'\n').toStdString();
}

// Checks ApplySettings directly, with no port: it returns an empty string when it accepts the
// settings and a message otherwise. Parity is numbered 0 to 4 (none, odd, even, mark, space) and
// stopBits 0, 1, 2 for 1, 1.5 and 2.
TEST(SerialPort, SettingsMapOntoTermiosFlags) {
    struct Case {
        const char* name;
        PortSettings settings;
        tcflag_t mask;
        tcflag_t expected;
    };
    const auto with = [](auto change) {
        PortSettings s;
        change(s);
        return s;
    };
    const tcflag_t parityMask = PARENB | PARODD | CMSPAR;
    const Case cases[] = {
        {"no parity", with([](PortSettings& s) { s.parity = 0; }), parityMask, 0},
        {"odd", with([](PortSettings& s) { s.parity = 1; }), parityMask, PARENB | PARODD},
        {"even", with([](PortSettings& s) { s.parity = 2; }), parityMask, PARENB},
        {"mark", with([](PortSettings& s) { s.parity = 3; }), parityMask, PARENB | PARODD | CMSPAR},
        {"space", with([](PortSettings& s) { s.parity = 4; }), parityMask, PARENB | CMSPAR},
        {"5 bits", with([](PortSettings& s) { s.dataBits = 5; }), CSIZE, CS5},
        {"6 bits", with([](PortSettings& s) { s.dataBits = 6; }), CSIZE, CS6},
        {"7 bits", with([](PortSettings& s) { s.dataBits = 7; }), CSIZE, CS7},
        {"8 bits", with([](PortSettings& s) { s.dataBits = 8; }), CSIZE, CS8},
        {"1 stop bit", with([](PortSettings& s) { s.stopBits = 0; }), CSTOPB, 0},
        {"2 stop bits", with([](PortSettings& s) { s.stopBits = 2; }), CSTOPB, CSTOPB},
        {"1.5 stop bits", with([](PortSettings& s) { s.stopBits = 1, s.dataBits = 5; }), CSTOPB,
         CSTOPB},
        {"rts handshake", with([](PortSettings& s) { s.rtsControl = 2; }), CRTSCTS, CRTSCTS},
        {"no handshake", PortSettings{}, CRTSCTS | CLOCAL | CREAD, CLOCAL | CREAD},
    };
    for (const Case& c : cases) {
        termios t{};
        // Every case starts with parity, CS7, two stop bits and hardware handshake set, so each
        // case shows flags being cleared as well as set.
        t.c_cflag = PARENB | CS7 | CSTOPB | CRTSCTS;
        ASSERT_EQ(ApplySettings(c.settings, t), "") << c.name;
        EXPECT_EQ(t.c_cflag & c.mask, c.expected) << c.name;
    }
    // Each refused setting must leave the termios untouched: c_cflag is still exactly CS7
    // afterwards. The refused values are 14400 baud, 4 data bits, 1.5 stop bits with the default
    // data bits, dtrControl 2, the DSR handshake and rtsControl 3.
    const PortSettings refused[] = {
        with([](PortSettings& s) { s.baudRate = 14400; }),
        with([](PortSettings& s) { s.dataBits = 4; }),
        with([](PortSettings& s) { s.stopBits = 1; }),
        with([](PortSettings& s) { s.dtrControl = 2; }),
        with([](PortSettings& s) { s.dsrHandshake = true; }),
        with([](PortSettings& s) { s.rtsControl = 3; }),
    };
    for (const PortSettings& s : refused) {
        termios t{};
        t.c_cflag = CS7;
        EXPECT_NE(ApplySettings(s, t), "");
        EXPECT_EQ(t.c_cflag, tcflag_t(CS7));
    }
}

// Rates termios lacks are refused rather than rounded: the property keeps 19200, the terminal
// keeps B19200, and exactly one OnError with EINVAL names the rate, e.g. "14400".
TEST(SerialPort, SettingsTheSystemLacksAreRefusedNotReplaced) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    using B = TVLSComm32::TBaudRate;
    for (B rate : {B::__14400, B::__56000, B::_128000, B::_256000}) {
        const QString value = QString::number(TVLSComm32::BaudRateValue(rate));
        r.errorTexts.clear();
        port->SetBaudRate(rate);
        EXPECT_EQ(port->BaudRate(), B::__19200) << value.toStdString();
        const termios t = attributes(pty);
        EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
        ASSERT_EQ(r.errorTexts.size(), 1);
        EXPECT_TRUE(r.errorTexts[0].contains(value)) << r.errorTexts[0].toStdString();
        EXPECT_EQ(r.errorCodes.last(), EINVAL);
    }
    r.errorTexts.clear();
    // 4 data bits and 1.5 stop bits with 8 data bits are refused as well, giving two more reports,
    // and the port stays open.
    port->SetDataBits(TVLSComm32::TDataBits::_4);
    EXPECT_EQ(port->DataBits(), TVLSComm32::TDataBits::_8);
    port->SetStopBits(TVLSComm32::TStopBits::_1_5);
    EXPECT_EQ(port->StopBits(), TVLSComm32::TStopBits::_1);
    EXPECT_EQ(r.errorTexts.size(), 2);
    EXPECT_TRUE(port->IsConnected());

    // Opening at a speed the system lacks fails instead of running at another.
    port->StopComm();
    // A "*" first field keeps the current port name, so only the rate is changed.
    port->SetConfigAsString(QStringLiteral("*,14400"));
    EXPECT_FALSE(port->StartComm());
    EXPECT_EQ(port->GetState(), CommStateFailed);
}

// The settings text is a quoted, comma-separated list: port, rate, data bits, stop bits, parity,
// signals and the five timeouts in order. The signals field is DTR control/DTR and RTS control/RTS
// as numbers. The defaults give "1/1 1/1"; DTROff with DTR false gives "0/0", and RTSHandshake
// with RTS still on gives "2/1".
TEST(SerialPort, SettingsText) {
    Recorder r;
    TVLSComm32 defaults;
    EXPECT_EQ(defaults.GetConfigAsString(),
              QStringLiteral(R"("COM1","19200","8","1","None","1/1 1/1","10 0 0 0 0")"));

    auto port = makePort(QStringLiteral("/dev/ttyUSB3"), r);
    port->SetBaudRate(TVLSComm32::TBaudRate::_115200);
    port->SetParity(TVLSComm32::TParity::Mark);
    port->SetDataBits(TVLSComm32::TDataBits::_7);
    port->SetStopBits(TVLSComm32::TStopBits::_2);
    port->Signals().SetDTRControl(VLumSignalControl_DTROff);
    port->Signals().SetDTR(false);
    port->Signals().SetRTSControl(VLumSignalControl_RTSHandshake);
    port->Timeouts().SetReadInterval(50);
    port->Timeouts().SetWriteTotalMult(3);
    const QString text = port->GetConfigAsString();
    EXPECT_EQ(text,
              QStringLiteral(R"("/dev/ttyUSB3","115200","7","2","Mark","0/0 2/1","50 0 0 0 3")"));

    Recorder r2;
    auto copy = makePort(QStringLiteral("COM1"), r2);
    // Reading the text back reproduces it exactly; the copy stays closed because AutoReconnect is
    // off.
    copy->SetConfigAsString(text);
    EXPECT_EQ(copy->GetConfigAsString(), text);
    EXPECT_FALSE(copy->IsConnected());

    copy->SetConfigAsString(QStringLiteral("*,57600"));
    EXPECT_EQ(copy->BaudRate(), TVLSComm32::TBaudRate::__57600);
    // Fields the component cannot take are skipped one by one: the rate 12345, 9 data bits,
    // stop-bit value 3 and "Weird" leave the earlier values in place.
    copy->SetConfigAsString(QStringLiteral("*,12345,9,3,Weird"));
    EXPECT_EQ(copy->BaudRate(), TVLSComm32::TBaudRate::__57600);
    EXPECT_EQ(copy->DataBits(), TVLSComm32::TDataBits::_7);
    EXPECT_EQ(copy->StopBits(), TVLSComm32::TStopBits::_2);
    EXPECT_EQ(copy->Parity(), TVLSComm32::TParity::Mark);
    EXPECT_EQ(copy->CommPort(), QStringLiteral("/dev/ttyUSB3"));
}

// With AutoReconnect on, SetConfigAsString opens a closed port even when the text changes nothing
// (12345 is not a rate), and the settings text stays as it was.
TEST(SerialPort, UnchangedSettingsTextOpensAClosedPortWithAutoReconnect) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    port->SetAutoReconnect(true);
    port->StopComm();
    ASSERT_FALSE(port->IsConnected());
    const QString before = port->GetConfigAsString();
    port->SetConfigAsString(QStringLiteral("*,12345"));
    EXPECT_TRUE(port->IsConnected());
    EXPECT_EQ(port->GetConfigAsString(), before);
}

// Whatever the open posted is flushed before any handler listens. Attaching the state handlers
// afterwards must then deliver the current state, Connected, exactly once. Assigning OnStateChange
// again within 30 ms brings no second report. The advanced handler gets the port itself as the
// channel.
TEST(SerialPort, StateHandlersLearnTheCurrentStateOnce) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    ASSERT_TRUE(port->TreatMainChannelAsNil());
    // What opening posted goes by while nobody listens.
    QCoreApplication::sendPostedEvents();
    r.attachStates(*port);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !r.states.isEmpty(); }));
    port->OnStateChange = [&r](QObject*, TCommState s) { r.states.append(s); };
    QTest::qWait(30);
    EXPECT_EQ(r.states, QList<TCommState>{CommStateConnected});
    ASSERT_FALSE(r.advancedChannels.isEmpty());
    EXPECT_EQ(r.advancedChannels.first(), port.get());

    port->StopComm();
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.states.size() == 2; }));
    EXPECT_EQ(r.states.last(), CommStateDisconnected);
}

namespace {

// Modem lines and line-error counters as a test sets them.
class FakeLines : public LineIo {
public:
    // The return value is the error result: 0, or the errno stored in modemError.
    int GetModemLines(int, int& tiocm) override {
        tiocm = lines.load();
        return modemError.load();
    }
    // Called from the port's read thread while the test thread changes the counters, so both sides
    // take the mutex. counterReads shows that the first reading, the baseline, has been taken.
    int GetCounters(int, LineCounters& c) override {
        std::lock_guard lock(mutex);
        c = counters;
        ++counterReads;
        return 0;
    }
    // Returns the stored error, so a test can make the port's line changes fail.
    int SetModemLine(int, int, bool) override { return setLineError.load(); }
    // Reports an empty output queue.
    int GetOutputQueue(int, int& count) override {
        count = 0;
        return 0;
    }
    int reads() {
        std::lock_guard lock(mutex);
        return counterReads;
    }
    // Counters only grow here: change adds increments to what was read before, so events come from
    // the difference between two readings.
    void change(int newLines, const LineCounters& add) {
        std::lock_guard lock(mutex);
        counters.frame += add.frame;
        counters.overrun += add.overrun;
        counters.parity += add.parity;
        counters.brk += add.brk;
        counters.bufOverrun += add.bufOverrun;
        lines.store(newLines);
    }

    std::atomic<int> lines{0};
    std::atomic<int> modemError{0};
    std::atomic<int> setLineError{0};
    std::mutex mutex;
    LineCounters counters;
    int counterReads = 0;
};

} // namespace

// Each case raises lines from zero and adds increments to the counters, in the order frame,
// overrun, parity, break, buffer overrun. A parity increment of 2 still gives one ErrorParity
// event. A break gives both Break and ErrorBreak. Line events come before error events.
TEST(SerialPort, LineChangesAndErrorsBecomeEvents) {
    struct Case {
        const char* name;
        int lines;
        LineCounters add;
        QStringList expected;
    };
    const Case cases[] = {
        {"cts", TIOCM_CTS, {}, {QStringLiteral("CTS 1")}},
        {"dsr", TIOCM_DSR, {}, {QStringLiteral("DSR 1")}},
        {"carrier", TIOCM_CD, {}, {QStringLiteral("RLSD 1")}},
        {"ring", TIOCM_RI, {}, {QStringLiteral("RING 1")}},
        {"cts and dsr",
         TIOCM_CTS | TIOCM_DSR,
         {},
         {QStringLiteral("CTS 1"), QStringLiteral("DSR 1")}},
        {"frame", 0, {1, 0, 0, 0, 0}, {QStringLiteral("ErrorFrame")}},
        {"overrun", 0, {0, 1, 0, 0, 0}, {QStringLiteral("ErrorOverrun")}},
        {"parity", 0, {0, 0, 2, 0, 0}, {QStringLiteral("ErrorParity")}},
        {"break", 0, {0, 0, 0, 1, 0}, {QStringLiteral("Break"), QStringLiteral("ErrorBreak")}},
        {"buffer overrun", 0, {0, 0, 0, 0, 1}, {QStringLiteral("ErrorOther 1")}},
        {"frame and parity with cts",
         TIOCM_CTS,
         {1, 0, 1, 0, 0},
         {QStringLiteral("CTS 1"), QStringLiteral("ErrorFrame"), QStringLiteral("ErrorParity")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        FakeLines fake;
        Recorder r;
        auto port = openPort(pty.slavePath(), r, &fake);
        // The read thread's first look at the lines is the baseline.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake.reads() > 0; }));
        fake.change(c.lines, c.add);
        EXPECT_TRUE(QTest::qWaitFor([&] { return r.lineEvents.size() >= c.expected.size(); }));
        // The extra wait lets any surplus or repeated events appear before the exact comparison.
        QTest::qWait(30);
        EXPECT_EQ(r.lineEvents, c.expected);
    }
}

// A line signal or handshake the open port refuses is not kept: the
// property and the settings text go on saying what the port does.
TEST(SerialPort, ALineSettingTheSystemRefusesIsNotKept) {
    // DTR and RTS are refused by the line call failing with EIO. The handshake cases use no line
    // error; the settings themselves are refused, as in SettingsMapOntoTermiosFlags, so EINVAL is
    // expected. value(0) returns 0 when nothing was reported, which fails the comparison.
    const struct {
        const char* name;
        int setLineError;
        std::function<void(VLSComm32Signals&)> change;
        std::function<bool(const VLSComm32Signals&)> unchanged;
    } cases[] = {
        {"DTR off, line refused", EIO, [](VLSComm32Signals& s) { s.SetDTR(false); },
         [](const VLSComm32Signals& s) { return s.DTR(); }},
        {"RTS off, line refused", EIO, [](VLSComm32Signals& s) { s.SetRTS(false); },
         [](const VLSComm32Signals& s) { return s.RTS(); }},
        {"DTR handshake", 0,
         [](VLSComm32Signals& s) { s.SetDTRControl(VLumSignalControl_DTRHandshake); },
         [](const VLSComm32Signals& s) { return s.DTRControl() == VLumSignalControl_DTREnable; }},
        {"RTS toggle", 0,
         [](VLSComm32Signals& s) { s.SetRTSControl(VLumSignalControl_RTSToggle); },
         [](const VLSComm32Signals& s) { return s.RTSControl() == VLumSignalControl_RTSEnable; }},
        {"DSR handshake", 0, [](VLSComm32Signals& s) { s.SetDSRHandshake(true); },
         [](const VLSComm32Signals& s) { return !s.DSRHandshake(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        FakeLines fake;
        Recorder r;
        auto port = openPort(pty.slavePath(), r, &fake);
        const QString before = port->GetConfigAsString();
        fake.setLineError.store(c.setLineError);
        r.errorCodes.clear();
        c.change(port->Signals());
        EXPECT_TRUE(c.unchanged(port->Signals()));
        EXPECT_EQ(port->GetConfigAsString(), before);
        EXPECT_EQ(r.errorCodes.value(0), c.setLineError ? c.setLineError : EINVAL)
            << "the refusal is reported";
        EXPECT_TRUE(port->IsConnected());
    }
    // A closed port refuses nothing: the value waits for the next open.
    Recorder r;
    auto closed = makePort(QStringLiteral("/dev/ttyUSB3"), r);
    closed->Signals().SetDTRControl(VLumSignalControl_DTRHandshake);
    closed->Signals().SetDTR(false);
    EXPECT_EQ(closed->Signals().DTRControl(), VLumSignalControl_DTRHandshake);
    EXPECT_FALSE(closed->Signals().DTR());
}

// A line query refused with EACCES makes the modem poll close the port: the state becomes Failed
// and OnError carries EACCES.
TEST(SerialPort, AccessDeniedOnTheLinesClosesThePortAsFailed) {
    PtyPair pty;
    FakeLines fake;
    Recorder r;
    auto port = openPort(pty.slavePath(), r, &fake);
    r.attachStates(*port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.states.contains(CommStateConnected); }));
    fake.modemError.store(EACCES);
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.states.contains(CommStateFailed); }));
    EXPECT_EQ(port->GetState(), CommStateFailed);
    EXPECT_EQ(r.errorCodes.value(0), EACCES);
}

// Bluetooth ports (BTPORTn, /dev/rfcommN, a link to one) report no
// transmit-empty events; other ports do.
TEST(SerialPort, TransmitEmptyExceptOnBluetoothPorts) {
    // The links are built from the last name back to the first, each pointing at the one made
    // before it, so target ends up as the first name, leading through the chain to the pty.
    const struct {
        // Links from the first to the last, which points at the device.
        QStringList links;
        bool bluetooth;
    } cases[] = {
        {{QStringLiteral("ttyLINK0")}, false},
        {{QStringLiteral("BTPORT7")}, true},
        {{QStringLiteral("rfcomm0")}, true},
        {{QStringLiteral("bt-modem"), QStringLiteral("rfcomm5")}, true},
        {{QStringLiteral("rfcommX")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.links.join(QStringLiteral(" -> ")).toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        PtyPair pty;
        QString target = pty.slavePath();
        for (qsizetype i = c.links.size() - 1; i >= 0; --i) {
            const QString link = dir.filePath(c.links[i]);
            ASSERT_TRUE(QFile::link(target, link));
            target = link;
        }
        // rfcommX has no number, so it is not taken for an RFCOMM device.
        EXPECT_EQ(TVLSComm32::IsBluetoothPort(target), c.bluetooth);
        Recorder r;
        auto port = openPort(target, r);
        // DeviceName comes from the name as given, upper-cased, not from the resolved device.
        EXPECT_EQ(port->DeviceName(), c.links.first().toUpper());
        port->SendString("x");
        EXPECT_TRUE(QTest::qWaitFor([&] {
            pty.ReadAvailable();
            return !pty.received.isEmpty();
        }));
        if (c.bluetooth) {
            // 150 ms without a transmit-empty event stands in for "none will come".
            QTest::qWait(150);
            EXPECT_EQ(r.txEmpty, 0);
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return r.txEmpty > 0; }));
        }
    }
}

TEST(SerialPort, PortNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "/dev/ttyS0"},           {"com12", "/dev/ttyS11"}, {"\\\\?\\COM3", "/dev/ttyS2"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM0", "COM0"},         {"/dev/pts/4", "/dev/pts/4"},
    };
    for (const auto& [name, path] : cases)
        EXPECT_EQ(TVLSComm32::DevicePathOf(QLatin1String(name)), QLatin1String(path)) << name;
    // DeviceNameOf translates a COM name first, so COM1 gives TTYS0.
    EXPECT_EQ(TVLSComm32::DeviceNameOf(QStringLiteral("COM1")), QStringLiteral("TTYS0"));
    EXPECT_EQ(TVLSComm32::DeviceNameOf(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("TTYUSB0"));
}

// After registration, the class can be created by its name. The distributor's default handler
// class yields a closed TVLSComm32 named VLumCOMHandler.
TEST(SerialPort, CreatedByClassNameAsTheDistributorsDefaultHandler) {
    vlscomm::RegisterSerialClasses();
    std::unique_ptr<QObject> made(toolkit::CreateByClassName(QStringLiteral("TVLSComm32")));
    EXPECT_NE(qobject_cast<TVLSComm32*>(made.get()), nullptr);

    VLumTopDistributor top;
    auto* handler = qobject_cast<TVLSComm32*>(
        top.CreateComHandler(VLumTopDistributor::DefaultComHandlerClass()));
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->objectName(), QStringLiteral("VLumCOMHandler"));
    EXPECT_FALSE(handler->IsConnected());
}

// The chain over a real line: the top creates the serial handler by its class
// name, a distributor below it cuts the line's bytes into lines and answers
// each one through the chain, and the 20 ms timer drives it all.
TEST(SerialPort, ADistributorChainDispatchesTheLinesBytesAndAnswersThroughIt) {
    vlscomm::RegisterSerialClasses();
    serialtest::PtyPair pty;
    VLumTopDistributor top;
    auto* handler = qobject_cast<TVLSComm32*>(
        top.CreateComHandler(VLumTopDistributor::DefaultComHandlerClass()));
    ASSERT_NE(handler, nullptr);
    handler->SetAutoReconnect(false);
    handler->SetCommPort(pty.slavePath());
    ASSERT_TRUE(handler->StartComm());
    top.SetTimerEnabled(true);

    VLumDistributor lines;
    lines.SetDistributor(&top);
    QStringList got;
    // Decoding claims the buffer up to its first newline, unless an earlier claim is already
    // shorter. For "x1\nx2", end is 2 and Needed becomes 3.
    lines.OnAdvancedComDecode = [](VLumGeneralDistributor*, QObject*,
                                   PVLumDistributor_ChannelRecord rec, std::uint32_t) {
        const auto end = rec->Buffer->indexOf('\n');
        if (end >= 0 && (rec->Needed == 0 || end + 1 < rec->Needed)) {
            rec->Needed = static_cast<std::int32_t>(end + 1);
            rec->Failed = false;
        }
    };
    // Each claimed line is recorded and answered through the chain with "ok:" in front.
    lines.OnAdvancedRecvPoll = [&](VLumGeneralDistributor*, QObject* channel,
                                   std::uint32_t& theTime, const QByteArray& data,
                                   bool& processed) {
        got << QString::fromLatin1(data);
        processed = true;
        lines.SendComData(channel, theTime, "ok:" + data);
    };

    // The second line is split across two writes, so decoding must wait for its newline.
    pty.Write("x1\nx2");
    pty.Write("\nx3\n");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            pty.ReadAvailable();
            return pty.received.size() >= 15;
        },
        5000))
        << pty.received.constData();
    EXPECT_EQ(
        got, (QStringList{QStringLiteral("x1\n"), QStringLiteral("x2\n"), QStringLiteral("x3\n")}));
    EXPECT_EQ(pty.received, QByteArray("ok:x1\nok:x2\nok:x3\n"));
    // Detaches the lower distributor from the top before either is destroyed.
    lines.SetDistributor(nullptr);
}

// Form definitions store only the properties that differ from the Q_CLASSINFO defaults; enums are
// stored by enumerator name, such as _115200.
TEST(SerialPort, StoredWithItsFormOnlyWhereItDiffers) {
    QObject form;
    form.setObjectName(QStringLiteral("frmPorts"));
    auto* port = new TVLSComm32(&form);
    port->setObjectName(QStringLiteral("VLSComm321"));
    const QString defaults = toolkit::WriteDefinition(&form);
    EXPECT_FALSE(defaults.contains(QStringLiteral("BaudRate"))) << defaults.toStdString();
    EXPECT_FALSE(defaults.contains(QStringLiteral("CommPort"))) << defaults.toStdString();

    port->SetAutoReconnect(false);
    port->SetCommPort(QStringLiteral("/dev/ttyUSB1"));
    port->SetBaudRate(TVLSComm32::TBaudRate::_115200);
    port->SetParity(TVLSComm32::TParity::Even);
    const QString stored = toolkit::WriteDefinition(&form);
    EXPECT_TRUE(stored.contains(QStringLiteral("BaudRate = _115200"))) << stored.toStdString();

    // Loading applies the values in order; with AutoReconnect stored as
    // False neither they nor the loaded step open the port.
    QObject copy;
    copy.setObjectName(QStringLiteral("frmPorts"));
    auto* loaded = new TVLSComm32(&copy);
    loaded->setObjectName(QStringLiteral("VLSComm321"));
    ASSERT_TRUE(toolkit::ReadDefinition(&copy, stored));
    EXPECT_EQ(loaded->GetConfigAsString(), port->GetConfigAsString());
    EXPECT_FALSE(loaded->IsConnected());
}

// OnRxChar fires once for each delivery. OnRxFlag fires when a delivery holds the event character.
TEST(SerialPort, ReceivedCharacterAndEventCharacter) {
    PtyPair pty;
    Recorder r;
    auto port = openPort(pty.slavePath(), r);
    int rxChar = 0;
    int rxFlag = 0;
    port->OnRxChar = [&](QObject*) { ++rxChar; };
    port->OnRxFlag = [&](QObject*) { ++rxFlag; };
    // Chars reach the port only when the whole object is assigned, so a copy is edited and handed
    // to SetChars; setting Evt through Chars() would not reach the port.
    VLSComm32Chars chars(port.get());
    chars.Evt = '\x03';
    port->SetChars(chars);

    pty.Write("no flag");
    EXPECT_TRUE(QTest::qWaitFor([&] { return rxChar == 1; }));
    EXPECT_EQ(rxFlag, 0);
    // The literal is split because \x02f would otherwise be read as one hex escape.
    pty.Write("\x02"
              "flag\x03");
    EXPECT_TRUE(QTest::qWaitFor([&] { return rxFlag == 1; }));
    EXPECT_EQ(rxChar, 2);
}

TEST(SerialPort, ReleasedFromItsOwnHandler) {
    PtyPair pty;
    Recorder r;
    auto owned = openPort(pty.slavePath(), r);
    // The unique_ptr gives up ownership so the component can release itself; QPointer becomes null
    // once the object is deleted.
    QPointer<TVLSComm32> port = owned.release();
    int calls = 0;
    port->OnReceiveData = [&](VLumCommunicationComponent* sender, const void*, std::uint16_t) {
        // Releasing the port from inside its own handler must work, and no later data may reach
        // the handler: the second byte gives no second call.
        ++calls;
        sender->Free2();
    };
    pty.Write("a");
    EXPECT_TRUE(QTest::qWaitFor([&] { return port.isNull(); }));
    pty.Write("b");
    QTest::qWait(30);
    EXPECT_EQ(calls, 1);
}

// Assign copies settings, the main-channel option and handlers, but not the port name: the target
// keeps COM1 while everything after the first field of the settings text matches the source.
TEST(SerialPort, AssignCopiesSettingsAndHandlers) {
    Recorder r;
    auto source = makePort(QStringLiteral("/dev/ttyUSB7"), r);
    source->SetBaudRate(TVLSComm32::TBaudRate::__57600);
    source->SetParity(TVLSComm32::TParity::Odd);
    source->Timeouts().SetReadTotalConst(7);
    source->Signals().SetRTS(false);
    source->SetTreatMainChannelAsNil(false);
    TVLSComm32 target;
    // The target is kept closed, as makePort does for its ports.
    target.SetAutoReconnect(false);
    target.Assign(*source);
    // The port name is not part of an assignment.
    EXPECT_EQ(target.CommPort(), QStringLiteral("COM1"));
    EXPECT_EQ(target.GetConfigAsString().section(u',', 1),
              source->GetConfigAsString().section(u',', 1));
    EXPECT_FALSE(target.TreatMainChannelAsNil());
    EXPECT_TRUE(static_cast<bool>(target.OnRequestHangup));
    EXPECT_TRUE(static_cast<bool>(target.OnReceiveData));
}
