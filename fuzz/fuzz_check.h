#pragma once

#include <QString>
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
