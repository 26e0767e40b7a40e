/*
 * Translates the component's port settings into termios fields, and converts baud rates both ways
 * through one table of rate and constant pairs. ApplySettings checks rate, data bits, stop bits,
 * parity and line control in that order and returns the reason for the first one it cannot
 * express. The termios structure is written only after every check has passed, so a refused call
 * leaves the caller's attributes exactly as they were. SpeedConstant returning B0 is the signal
 * that a rate is unavailable.
 */
#include "serial/termios_settings.h"

namespace vlscomm {

namespace {

struct SpeedEntry {
    std::uint32_t rate;
    speed_t speed;
};

// Only rates with a termios constant are listed, and both lookups scan it linearly, so a rate
// missing here (14400, for example) yields B0 and is refused by ApplySettings.
constexpr SpeedEntry kSpeeds[] = {
    {110, B110},       {300, B300},       {600, B600},       {1200, B1200},   {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400}, {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
};

} // namespace

speed_t SpeedConstant(std::uint32_t baudRate) {
    for (const SpeedEntry& e : kSpeeds)
        if (e.rate == baudRate)
            return e.speed;
    // B0 is the hang-up constant and never a table entry, so it can double as "no match".
    return B0;
}

std::uint32_t SpeedValue(speed_t speed) {
    for (const SpeedEntry& e : kSpeeds)
        if (e.speed == speed)
            return e.rate;
    return 0;
}

std::string ApplySettings(const PortSettings& s, termios& t) {
    const speed_t speed = SpeedConstant(s.baudRate);
    if (speed == B0)
        return "The speed " + std::to_string(s.baudRate) + " Bd is not available on this system";

    tcflag_t size = 0;
    switch (s.dataBits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return std::to_string(s.dataBits) + " data bits are not available on this system";
    }

    // A UART sends one and a half stop bits when asked for two with five data
    // bits; that is the only way to get them.
    bool twoStopBits = false;
    if (s.stopBits == 2)
        twoStopBits = true;
    else if (s.stopBits == 1) {
        if (s.dataBits != 5)
            return "1.5 stop bits are available only with 5 data bits";
        twoStopBits = true;
    } else if (s.stopBits != 0)
        return "Unknown stop bits setting " + std::to_string(s.stopBits);

    tcflag_t parity = 0;
    // With CMSPAR the parity bit is fixed: PARODD set gives mark (3), clear gives space (4).
    switch (s.parity) {
    case 0:
        break;
    case 1:
        parity = PARENB | PARODD;
        break;
    case 2:
        parity = PARENB;
        break;
    case 3:
        parity = PARENB | PARODD | CMSPAR;
        break;
    case 4:
        parity = PARENB | CMSPAR;
        break;
    default:
        return "Unknown parity setting " + std::to_string(s.parity);
    }

    // These checks run before the range check, so dtrControl 2 or rtsControl 3 gets its own
    // message rather than "Unknown line control setting".
    if (s.dtrControl == 2 || s.dsrHandshake)
        return "DTR/DSR handshake is not available on this system";
    if (s.rtsControl == 3)
        return "RTS toggle is not available on this system";
    if (s.dtrControl < 0 || s.dtrControl > 2 || s.rtsControl < 0 || s.rtsControl > 3)
        return "Unknown line control setting";

    // Bits not cleared below keep whatever the port already had.
    termios n = t;
    n.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IGNPAR);
    if (s.xonXoffTransmit)
        n.c_iflag |= IXON;
    if (s.xonXoffReceive)
        n.c_iflag |= IXOFF;
    n.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    n.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Clearing size, parity, stop and flow bits first makes each call fully replace the previous
    // framing instead of adding to it.
    n.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    n.c_cflag |= size | parity | CREAD | CLOCAL;
    if (twoStopBits)
        n.c_cflag |= CSTOPB;
    // CRTSCTS covers both directions, so CTS handshake and RTS handshake end in the same flag.
    if (s.ctsHandshake || s.rtsControl == 2)
        n.c_cflag |= CRTSCTS;
    // Reads are driven by poll(), so a read returns what is there at once.
    n.c_cc[VMIN] = 0;
    n.c_cc[VTIME] = 0;
    n.c_cc[VSTART] = s.xonChar;
    n.c_cc[VSTOP] = s.xoffChar;
    cfsetispeed(&n, speed);
    cfsetospeed(&n, speed);
    t = n;
    return {};
}

} // namespace vlscomm
