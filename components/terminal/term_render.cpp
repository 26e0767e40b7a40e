/*
 * Turns one terminal message into pane text and colour runs, and plans trims of the pane and the
 * log. TermRenderMessage looks up the kind's row in kKinds, decides from TTermLineState whether to
 * continue the open line or start a new one with header and prefix, then writes each byte as text,
 * hex or verbatim into a buffer sized for the worst case. TermPlanTrim and TermLogKeepBytes are
 * pure arithmetic used before inserting into the pane and after appending to the log.
 */
#include "terminal/term_render.h"

#include "utils/lum_utils.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Colours of the kind table; where a row's mark colour equals its text colour, no mark runs are
// recorded.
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

// Built once on first use from HexDigitChar; the rendering tests expect upper-case digits such as
// "0D" and "AB".
const std::array<char, 16>& hexDigits() {
    static const std::array<char, 16> digits = [] {
        std::array<char, 16> d{};
        for (int i = 0; i < 16; ++i)
            d[i] = HexDigitChar(i);
        return d;
    }();
    return digits;
}

} // namespace

// Any kind below 0 or from 17 up falls back to row 16, so callers never index outside the table.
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
        // "%4u" pads to width 4, giving "  12"; counters wrap at 1,000,000, so at most six digits
        // fit, as in "123456".
        const int n = std::snprintf(buf, sizeof buf, "%4u", unsigned(counter));
        out.append(buf, n);
        if (showTimes)
            out.append(" @ ");
    }
    if (showTimes) {
        QString time;
        FormatTimeSpan(3, false, time, timeOfDay);
        // The time text is converted to single-byte CP1250 so the header can be copied byte for
        // byte into the pane and the log.
        out.append(StringToCp1250(time));
    }
    if (showLineCounts || showTimes)
        out.append(": ");
    return out;
}

void TermRenderMessage(const char* data, qsizetype count, int kind, const TTermLineState& line,
                       const QByteArray& header, int maxCharsPerLine, TTermRendered& out) {
    // Clamped here rather than only in TermKindStyle, so that kinds beyond the table are also
    // treated as stray below.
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
    // A new line starts when the kind changes or the kind is stray; a CR LF closes the previous
    // line only if one is open.
    if (kind != line.openLineKind || stray) {
        if (line.openLineKind != TermNoLine) {
            *p++ = '\r';
            *p++ = '\n';
        }
        p = std::copy(header.cbegin(), header.cend(), p);
        p = std::copy(style.prefix, style.prefix + style.prefixLength, p);
        lineLength = header.size() + style.prefixLength;
    } else {
        // The same kind continues the open line: no header or prefix, and the length carries on
        // from the pane so wrapping stays correct.
        lineLength = line.lastLineLength;
    }

    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const auto& digits = hexDigits();
    // Rows 0, 1, 4, 5, 12 and 13 record mark runs; for example, kind 4 writes blue text with black
    // marks.
    const bool colouredMarks = style.markColour != style.textColour;
    for (qsizetype i = 0; i < count; ++i) {
        // Checked before each byte, so a line can exceed the limit by one unit: 501 plain
        // characters, up to 503 in hex, 505 when a mark ends it.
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
                // Offsets count from the start of the rendered text, including any leading CR LF
                // and the prefix: "\r\n - <#0D>" marks at 5.
                const int offset = int(p - begin);
                *p++ = '<';
                *p++ = '#';
                *p++ = digits[b >> 4];
                *p++ = digits[b & 0x0F];
                *p++ = '>';
                lineLength += 5;
                if (colouredMarks) {
                    // A mark that starts exactly where the last run ends extends it, so three
                    // adjacent marks become one run of 15.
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
    // Stray messages always close their own line, leaving the pane with no line open for the next
    // message.
    if (stray) {
        *p++ = '\r';
        *p++ = '\n';
    }
    // Cuts the worst-case buffer down to what was written.
    out.text.truncate(p - begin);
}

TTermTrimPlan TermPlanTrim(int lines, int textLength, qint64 adding, int maxLines, int maxChars,
                           const std::function<int(int)>& lineStart) {
    TTermTrimPlan plan;
    // Computed in 64 bits so that a large adding value cannot overflow int.
    const qint64 excess = qint64(textLength) + adding - maxChars;
    if (lines <= maxLines && excess <= 0)
        return plan;
    plan.trim = true;
    // Deleting lines - 90 % of maxLines leaves 90 % of the limit: 1101 lines with maxLines 1100
    // gives 1101 - 990 = 111. A negative value means the line limit was not the cause, and n
    // starts from 0.
    int n = lines - (maxLines - maxLines / 10);
    if (n < 0)
        n = 0;
    if (n > lines)
        n = lines;
    int d = lineStart(n);
    // Whole lines are added until the deleted characters cover the excess, or every line is gone:
    // an excess of 50 over 12-character lines stops at n = 5, d = 60.
    while (d < excess && n < lines) {
        ++n;
        d = lineStart(n);
    }
    plan.deleteLines = n;
    plan.deleteChars = d;
    return plan;
}

qint64 TermLogKeepBytes(qint64 fileSize, std::int32_t maxLen) {
    // Sizes of 4 GiB or more count as over even though their low 32 bits may be small; a negative
    // maxLen compares as a huge unsigned value, so it never triggers a cut below 4 GiB.
    const bool over =
        fileSize >= (qint64(1) << 32) || std::uint32_t(fileSize) > std::uint32_t(maxLen);
    if (!over)
        return -1;
    // Integer division first: maxLen 1000000 keeps 900000, maxLen 9 keeps 0; the clamp keeps the
    // result within 0 and fileSize.
    const qint64 keep = qint64(maxLen / 10) * 9;
    return std::clamp<qint64>(keep, 0, fileSize);
}
