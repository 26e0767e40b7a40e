/*
 * Translates between the kernel's serial ioctls and the component's EV_, CE_ and MS_ bit sets.
 * ModemStatusFromLines decodes one TIOCMGET result, and LineErrorsBetween and LineEventsBetween
 * compare two snapshots to find what changed. LineIo wraps the ioctls, and Snapshot combines
 * GetModemLines and GetCounters so that a caller can compare each new snapshot with the previous
 * one. Every LineIo call returns 0 or an errno; ENOTTY and EINVAL count as success, with the
 * outputs zeroed.
 */
#include "serial/line_io.h"

#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace vlscomm {

// Each TIOCM line bit maps to one MS bit, and the others, such as DTR and RTS, are dropped. For
// example, CTS plus CD gives MS_CTS_ON | MS_RLSD_ON = 0x0090.
std::uint32_t ModemStatusFromLines(int tiocm) {
    std::uint32_t status = 0;
    if (tiocm & TIOCM_CTS)
        status |= MS_CTS_ON;
    if (tiocm & TIOCM_DSR)
        status |= MS_DSR_ON;
    if (tiocm & TIOCM_RI)
        status |= MS_RING_ON;
    if (tiocm & TIOCM_CD)
        status |= MS_RLSD_ON;
    return status;
}

std::uint32_t LineErrorsBetween(const LineCounters& before, const LineCounters& now) {
    // Counters only grow, but a driver reset (or wrap) must not look like a
    // burst of errors, hence "differs" rather than "is larger".
    std::uint32_t errors = 0;
    if (now.frame != before.frame)
        errors |= CE_FRAME;
    if (now.overrun != before.overrun)
        errors |= CE_OVERRUN;
    if (now.parity != before.parity)
        errors |= CE_RXPARITY;
    if (now.brk != before.brk)
        errors |= CE_BREAK;
    if (now.bufOverrun != before.bufOverrun)
        errors |= CE_RXOVER;
    return errors;
}

std::uint32_t LineEventsBetween(const LineSnapshot& before, const LineSnapshot& now,
                                std::uint32_t mask) {
    // XOR keeps the lines that switched in either direction. For example, before 0x0010 (CTS) and
    // now 0x0030 gives 0x0020, so only EV_DSR is raised.
    const std::uint32_t changed = before.modemStatus ^ now.modemStatus;
    std::uint32_t events = 0;
    if (changed & MS_CTS_ON)
        events |= EV_CTS;
    if (changed & MS_DSR_ON)
        events |= EV_DSR;
    if (changed & MS_RLSD_ON)
        events |= EV_RLSD;
    // A ring indicator reports the end of a ring, as the trailing edge.
    if ((changed & MS_RING_ON) && !(now.modemStatus & MS_RING_ON))
        events |= EV_RING;
    // A change in the break counter sets CE_BREAK, so a break alone raises both EV_BREAK and
    // EV_ERR.
    const std::uint32_t errors = LineErrorsBetween(before.counters, now.counters);
    if (errors & CE_BREAK)
        events |= EV_BREAK;
    if (errors)
        events |= EV_ERR;
    // The mask is applied only at the end, so bits outside it are computed and then dropped.
    return events & mask;
}

namespace {

// These are the answers of a port without modem lines, such as a pseudo-terminal.
bool noModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

} // namespace

LineIo::~LineIo() = default;

int LineIo::GetModemLines(int fd, int& tiocm) {
    tiocm = 0;
    if (::ioctl(fd, TIOCMGET, &tiocm) == 0)
        return 0;
    const int error = errno;
    // Cleared again after a failure, so the caller sees every line off whatever the ioctl left
    // there.
    tiocm = 0;
    return noModemLines(error) ? 0 : error;
}

int LineIo::GetCounters(int fd, LineCounters& counters) {
    // Cleared first, so the no-modem-lines path returns all-zero counts; these stay equal between
    // snapshots and never raise errors.
    counters = {};
    serial_icounter_struct icount{};
    if (::ioctl(fd, TIOCGICOUNT, &icount) != 0) {
        const int error = errno;
        return noModemLines(error) ? 0 : error;
    }
    counters.frame = static_cast<std::uint32_t>(icount.frame);
    counters.overrun = static_cast<std::uint32_t>(icount.overrun);
    counters.parity = static_cast<std::uint32_t>(icount.parity);
    counters.brk = static_cast<std::uint32_t>(icount.brk);
    counters.bufOverrun = static_cast<std::uint32_t>(icount.buf_overrun);
    return 0;
}

int LineIo::SetModemLine(int fd, int tiocmBit, bool on) {
    // TIOCMBIS sets the bits given and TIOCMBIC clears them; the ioctl takes the bit mask by
    // address.
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &tiocmBit) == 0)
        return 0;
    const int error = errno;
    return noModemLines(error) ? 0 : error;
}

int LineIo::GetOutputQueue(int fd, int& count) {
    count = 0;
    if (::ioctl(fd, TIOCOUTQ, &count) == 0)
        return 0;
    const int error = errno;
    count = 0;
    return noModemLines(error) ? 0 : error;
}

int LineIo::Snapshot(int fd, LineSnapshot& snapshot) {
    int tiocm = 0;
    // On failure the snapshot is left untouched, because the counters are not read.
    if (int error = GetModemLines(fd, tiocm))
        return error;
    snapshot.modemStatus = ModemStatusFromLines(tiocm);
    // modemStatus is already updated even if reading the counters then fails.
    return GetCounters(fd, snapshot.counters);
}

LineIo& LineIo::System() {
    // A function-local static, so every caller shares one instance, created on the first call.
    static LineIo io;
    return io;
}

} // namespace vlscomm
