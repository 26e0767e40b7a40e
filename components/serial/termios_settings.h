#pragma once

// The component's port configuration expressed in termios terms. Settings
// termios has no equivalent for are refused with a reason rather than
// replaced by something near, so the caller can report them.

#include <cstdint>
#include <string>
#include <termios.h>

namespace vlscomm {

struct PortSettings {
    std::uint32_t baudRate = 19200;
    int parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int dataBits = 8;   // 4..8
    int stopBits = 0;   // 0 one, 1 one and a half, 2 two
    int dtrControl = 1; // 0 off, 1 enable, 2 handshake
    int rtsControl = 1; // 0 off, 1 enable, 2 handshake, 3 toggle
    bool ctsHandshake = false;
    bool dsrHandshake = false;
    bool xonXoffTransmit = false;
    bool xonXoffReceive = false;
    unsigned char xonChar = 0x11;
    unsigned char xoffChar = 0x13;
};

// The termios speed constant for a rate, or B0 when the system has none.
speed_t SpeedConstant(std::uint32_t baudRate);
// The rate of a termios speed constant, or 0.
std::uint32_t SpeedValue(speed_t speed);

// Puts settings into t: raw binary mode, no parity checking, receiver on,
// modem lines of the port kept out of the way (CLOCAL). Returns an empty
// text on success; otherwise why the settings cannot be applied, with t
// unchanged.
std::string ApplySettings(const PortSettings& settings, termios& t);

} // namespace vlscomm
