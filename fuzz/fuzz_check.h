#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A property violation is reported like a crash so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The code under test reports what it ignores with qCWarning; at millions of
// inputs that output only slows the run, and properties, not messages, judge.
inline void SilenceQtMessages() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

// The oracles' own hex digit reading, kept apart from the code under test
// so that a fault there cannot hide itself.
inline int ModelHexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The hex line rule read plainly: a pair of hex digits is a byte, a lone
// digit a byte of its own value, any other character above the blank is its
// own byte, blanks and controls go.
inline QByteArray ModelHexTextToBytes(const QByteArray& text) {
    QByteArray out;
    qsizetype i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (ModelHexDigit(c) >= 0) {
            if (i + 1 < text.size() && ModelHexDigit(text[i + 1]) >= 0) {
                out += static_cast<char>(ModelHexDigit(c) * 16 + ModelHexDigit(text[i + 1]));
                i += 2;
            } else {
                out += static_cast<char>(ModelHexDigit(c));
                i += 1;
            }
            continue;
        }
        if (static_cast<unsigned char>(c) > 0x20)
            out += c;
        ++i;
    }
    return out;
}

// The fuzz input as text: Latin-1 bytes, or UTF-16 pairs to reach
// characters beyond one byte.
inline QString DecodeFuzzText(const std::uint8_t* data, std::size_t size, bool utf16) {
    if (!utf16)
        return QString::fromLatin1(reinterpret_cast<const char*>(data),
                                   static_cast<qsizetype>(size));
    QString s;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        s += QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    return s;
}
