#include "terminal/term_render.h"

#include "utils/lum_utils.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr QRgb kBlack = qRgb(0, 0, 0);
constexpr QRgb kBlue = qRgb(0, 0, 255);
constexpr QRgb kPurple = qRgb(128, 0, 128);
constexpr QRgb kRed = qRgb(255, 0, 0);
constexpr QRgb kGreen = qRgb(0, 128, 0);
constexpr QRgb kNavy = qRgb(0, 0, 128);
constexpr QRgb kMaroon = qRgb(128, 0, 0);
constexpr QRgb kSky = qRgb(0, 128, 255);
constexpr QRgb kBrown = qRgb(80, 40, 32);
constexpr QRgb kBrownMark = qRgb(128, 80, 32);

using R = TTermRendering;

// Even kinds are incoming traffic ("+"), odd kinds outgoing ("-"). Rows
// without marks repeat the text colour so that no mark run is recorded.
constexpr std::array<TTermKindStyle, TermKindCount> kKinds{{
    {"+ ", 2, R::Text, kBlack, kBlue},
    {" - ", 3, R::Text, kBlack, kBlue},
    {"+ #", 3, R::Hex, kBlue, kBlue},
    {" - #", 4, R::Hex, kBlue, kBlue},
    {"+ ", 2, R::Text, kBlue, kBlack},
    {" - ", 3, R::Text, kBlue, kBlack},
    {"E ", 2, R::Verbatim, kPurple, kPurple},
    {"E ", 2, R::Verbatim, kRed, kRed},
    {"E ", 2, R::Verbatim, kGreen, kGreen},
    {"E ", 2, R::Verbatim, kNavy, kNavy},
    {"E ", 2, R::Verbatim, kMaroon, kMaroon},
    {"E ", 2, R::Verbatim, kSky, kSky},
    {"+ ", 2, R::Text, kBrown, kBrownMark},
    {" - ", 3, R::Text, kBrown, kBrownMark},
    {"+ #", 3, R::Hex, kBrown, kBrown},
    {" - #", 4, R::Hex, kBrown, kBrown},
    {"? ", 2, R::Text, kRed, kRed},
}};

const std::array<char, 16>& hexDigits() {
    static const std::array<char, 16> digits = [] {
        std::array<char, 16> d{};
        for (int i = 0; i < 16; ++i)
            d[i] = HexDigitChar(i);
        return d;
    }();
    return digits;
}

constexpr std::array<char16_t, 128> kCp1250High{
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179, //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, //
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, //
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, //
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, //
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, //
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, //
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, //
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, //
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, //
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, //
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, //
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, //
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9, //
};

} // namespace

const TTermKindStyle& TermKindStyle(int kind) {
    if (kind < 0 || kind >= TermKindCount)
        kind = TermNoLine;
    return kKinds[std::size_t(kind)];
}

QByteArray TermLineHeader(std::uint32_t counter, bool showLineCounts, bool showTimes,
                          double timeOfDay) {
    QByteArray out;
    if (showLineCounts) {
        char buf[16];
        const int n = std::snprintf(buf, sizeof buf, "%4u", unsigned(counter));
        out.append(buf, n);
        if (showTimes)
            out.append(" @ ");
    }
    if (showTimes) {
        QString time;
        FormatTimeSpan(3, false, time, timeOfDay);
        out.append(StringToCp1250(time));
    }
    if (showLineCounts || showTimes)
        out.append(": ");
    return out;
}

void TermRenderMessage(const char* data, qsizetype count, int kind, const TTermLineState& line,
                       const QByteArray& header, int maxCharsPerLine, TTermRendered& out) {
    if (kind < 0 || kind > TermNoLine)
        kind = TermNoLine;
    const TTermKindStyle& style = TermKindStyle(kind);
    // Row 16 doubles as "no line open", so its messages cannot stay open:
    // each is a line of its own.
    const bool stray = kind == TermNoLine;
    out.marks.clear();
    if (count < 0)
        count = 0;
    // Worst case: a five-character mark after a line break for every byte.
    const qsizetype bound = 4 + header.size() + style.prefixLength + count * 7;
    out.text.resize(bound);
    char* const begin = out.text.data();
    char* p = begin;
    qsizetype lineLength;
    if (kind != line.openLineKind || stray) {
        if (line.openLineKind != TermNoLine) {
            *p++ = '\r';
            *p++ = '\n';
        }
        p = std::copy(header.cbegin(), header.cend(), p);
        p = std::copy(style.prefix, style.prefix + style.prefixLength, p);
        lineLength = header.size() + style.prefixLength;
    } else {
        lineLength = line.lastLineLength;
    }

    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const auto& digits = hexDigits();
    const bool colouredMarks = style.markColour != style.textColour;
    for (qsizetype i = 0; i < count; ++i) {
        if (lineLength > maxCharsPerLine) {
            *p++ = '\r';
            *p++ = '\n';
            lineLength = 0;
        }
        const unsigned char b = bytes[i];
        switch (style.rendering) {
        case TTermRendering::Text:
            if (b >= 0x20 && b <= 0x7F) {
                *p++ = char(b);
                ++lineLength;
            } else {
                const int offset = int(p - begin);
                *p++ = '<';
                *p++ = '#';
                *p++ = digits[b >> 4];
                *p++ = digits[b & 0x0F];
                *p++ = '>';
                lineLength += 5;
                if (colouredMarks) {
                    if (!out.marks.empty() &&
                        out.marks.back().offset + out.marks.back().length == offset)
                        out.marks.back().length += 5;
                    else
                        out.marks.push_back({offset, 5, style.markColour});
                }
            }
            break;
        case TTermRendering::Hex:
            *p++ = ' ';
            *p++ = digits[b >> 4];
            *p++ = digits[b & 0x0F];
            lineLength += 3;
            break;
        case TTermRendering::Verbatim:
            *p++ = char(b);
            // A line break of the text itself starts a fresh line in the pane.
            lineLength = b == '\r' || b == '\n' ? 0 : lineLength + 1;
            break;
        }
    }
    if (stray) {
        *p++ = '\r';
        *p++ = '\n';
    }
    out.text.truncate(p - begin);
}

TTermTrimPlan TermPlanTrim(int lines, int textLength, qint64 adding, int maxLines, int maxChars,
                           const std::function<int(int)>& lineStart) {
    TTermTrimPlan plan;
    const qint64 excess = qint64(textLength) + adding - maxChars;
    if (lines <= maxLines && excess <= 0)
        return plan;
    plan.trim = true;
    int n = lines - (maxLines - maxLines / 10);
    if (n < 0)
        n = 0;
    if (n > lines)
        n = lines;
    int d = lineStart(n);
    while (d < excess && n < lines) {
        ++n;
        d = lineStart(n);
    }
    plan.deleteLines = n;
    plan.deleteChars = d;
    return plan;
}

qint64 TermLogKeepBytes(qint64 fileSize, std::int32_t maxLen) {
    const bool over =
        fileSize >= (qint64(1) << 32) || std::uint32_t(fileSize) > std::uint32_t(maxLen);
    if (!over)
        return -1;
    const qint64 keep = qint64(maxLen / 10) * 9;
    return std::clamp<qint64>(keep, 0, fileSize);
}

QString Cp1250ToString(const char* data, qsizetype size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (std::none_of(bytes, bytes + size, [](unsigned char b) { return b >= 0x80; }))
        return QString::fromLatin1(data, size);
    QString out(size, Qt::Uninitialized);
    QChar* p = out.data();
    for (qsizetype i = 0; i < size; ++i)
        p[i] = bytes[i] < 0x80 ? QChar(char16_t(bytes[i])) : QChar(kCp1250High[bytes[i] - 0x80]);
    return out;
}

QByteArray StringToCp1250(QStringView text) {
    QByteArray out(text.size(), Qt::Uninitialized);
    char* p = out.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            p[i] = char(c);
            continue;
        }
        const auto it = std::find(kCp1250High.begin(), kCp1250High.end(), c);
        p[i] = it == kCp1250High.end() ? '?' : char(0x80 + (it - kCp1250High.begin()));
    }
    return out;
}
