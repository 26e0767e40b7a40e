#pragma once

// The modem-line and line-error side of a serial port, kept behind one small
// interface so that the decoding can be driven by tests: pseudo-terminals have
// no modem lines and never report framing or parity errors. Free of Qt so the
// port threads can be built and checked under ThreadSanitizer on their own.

#include <cstdint>

namespace vlscomm {

// Communication events, line errors and modem status in the numbering the
// component's events are defined in.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_RXFLAG = 0x0002;
inline constexpr std::uint32_t EV_TXEMPTY = 0x0004;
inline constexpr std::uint32_t EV_CTS = 0x0008;
inline constexpr std::uint32_t EV_DSR = 0x0010;
inline constexpr std::uint32_t EV_RLSD = 0x0020;
inline constexpr std::uint32_t EV_BREAK = 0x0040;
inline constexpr std::uint32_t EV_ERR = 0x0080;
inline constexpr std::uint32_t EV_RING = 0x0100;
inline constexpr std::uint32_t EV_ALL = 0x01FF;
// A Bluetooth port reports no transmit-empty events.
inline constexpr std::uint32_t EV_ALL_BLUETOOTH = 0x01FB;

inline constexpr std::uint32_t CE_RXOVER = 0x0001;
inline constexpr std::uint32_t CE_OVERRUN = 0x0002;
inline constexpr std::uint32_t CE_RXPARITY = 0x0004;
inline constexpr std::uint32_t CE_FRAME = 0x0008;
inline constexpr std::uint32_t CE_BREAK = 0x0010;

inline constexpr std::uint32_t MS_CTS_ON = 0x0010;
inline constexpr std::uint32_t MS_DSR_ON = 0x0020;
inline constexpr std::uint32_t MS_RING_ON = 0x0040;
inline constexpr std::uint32_t MS_RLSD_ON = 0x0080;

// The driver's running counts of line conditions (TIOCGICOUNT).
struct LineCounters {
    std::uint32_t frame = 0;
    std::uint32_t overrun = 0;
    std::uint32_t parity = 0;
    std::uint32_t brk = 0;
    std::uint32_t bufOverrun = 0;
};

// What a port's lines looked like at one moment.
struct LineSnapshot {
    std::uint32_t modemStatus = 0; // MS_* bits
    LineCounters counters;
};

// MS_* bits from the TIOCM_* bits of TIOCMGET.
std::uint32_t ModemStatusFromLines(int tiocm);
// CE_* bits for the counters that grew between two snapshots.
std::uint32_t LineErrorsBetween(const LineCounters& before, const LineCounters& now);
// EV_* bits for what changed between two snapshots (modem lines, break,
// line errors), limited to mask.
std::uint32_t LineEventsBetween(const LineSnapshot& before, const LineSnapshot& now,
                                std::uint32_t mask);

// The port operations behind the ioctl calls. Results are 0 or an errno
// value. The system implementation treats a port without modem lines (a
// pseudo-terminal answers ENOTTY or EINVAL) as one whose lines are all off
// and whose counters never move, so that such ports can be used at all.
class LineIo {
public:
    virtual ~LineIo();
    virtual int GetModemLines(int fd, int& tiocm);
    virtual int GetCounters(int fd, LineCounters& counters);
    // tiocmBit is TIOCM_DTR or TIOCM_RTS.
    virtual int SetModemLine(int fd, int tiocmBit, bool on);
    // Bytes written but not yet sent by the driver.
    virtual int GetOutputQueue(int fd, int& count);

    // Modem status and counters in one go; 0 or the first errno.
    int Snapshot(int fd, LineSnapshot& snapshot);

    static LineIo& System();
};

} // namespace vlscomm
