#pragma once

// Frames of the station protocol written out by hand for tests, apart from
// the code that builds and parses them, so that a fault there cannot hide
// itself in the expected bytes.

#include <QByteArray>

namespace stationframes {

inline const QByteArray InGetRequest("\x02"
                                     "0144"
                                     "04X0000"
                                     "47\x03");
inline const QByteArray OutGetRequest("\x02"
                                      "0144"
                                      "04Y0000"
                                      "48\x03");

// Adds the checksum (the low byte of the sum of every byte so far, two
// upper-case hex digits) and the ETX.
inline QByteArray WithChecksum(const QByteArray& body) {
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    return body + QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0') + '\x03';
}

// A reply: STX, station 01, code, error digit 0, data digits, checksum, ETX.
inline QByteArray Reply(const char* code, const char* data) {
    return WithChecksum(QByteArray("\x02"
                                   "01") +
                        code + '0' + data);
}

// The request that switches output Y<output> to value (0 or 1).
inline QByteArray OutSetRequest(int output, int value) {
    return WithChecksum(QByteArray("\x02"
                                   "014501Y000") +
                        QByteArray::number(output) + QByteArray::number(value));
}

} // namespace stationframes
