#pragma once

// How terminal messages become pane text: the message kind table, the line
// header, the rendering of one message and the trimming arithmetic. Pure
// values, no widgets, so each rule can be checked on its own.

#include "terminal/log/term_codepage.h"

#include <QByteArray>
#include <QRgb>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

enum class TTermRendering : std::uint8_t { Text, Hex, Verbatim };

struct TTermKindStyle {
    const char* prefix;
    int prefixLength;
    TTermRendering rendering;
    QRgb textColour;
    QRgb markColour;
};

inline constexpr int TermKindCount = 17;
// The row for stray kinds and the value of OpenLineKind while no line is open.
inline constexpr int TermNoLine = 16;
inline constexpr std::uint32_t TermCounterModulus = 1000000;

// Row of the kind table; kinds beyond the table use row 16.
const TTermKindStyle& TermKindStyle(int kind);

// One line counter per kind, counting the lines started with that kind
// modulo 1,000,000.
class TTermLineCounters {
public:
    std::uint32_t Next(int kind) {
        std::uint32_t& c = m_counts[index(kind)];
        c = (c + 1) % TermCounterModulus;
        return c;
    }
    std::uint32_t Get(int kind) const { return m_counts[index(kind)]; }
    void Reset() { m_counts.fill(0); }

private:
    static std::size_t index(int kind) {
        return std::size_t(kind < 0 || kind >= TermKindCount ? TermNoLine : kind);
    }
    std::array<std::uint32_t, TermKindCount> m_counts{};
};

// The header written before the prefix of a new line: the counter with "%4d"
// and/or the time of day (a fraction of a day) with milliseconds.
QByteArray TermLineHeader(std::uint32_t counter, bool showLineCounts, bool showTimes,
                          double timeOfDay);

// A run of a colour other than the kind's text colour, by offset in the text.
struct TTermColourRun {
    int offset = 0;
    int length = 0;
    QRgb colour = 0;
};

// The text one message adds to the pane (and to the log, byte for byte) and
// the runs that need their own colour. Kept between calls so that its buffers
// are reused.
struct TTermRendered {
    QByteArray text;
    std::vector<TTermColourRun> marks;
};

struct TTermLineState {
    int openLineKind = TermNoLine;
    int lastLineLength = 0; // length of the pane's last line when it continues
};

// Renders count bytes of one message of kind into out. A message whose kind
// differs from the open line's starts a new line: CR LF first if another line
// is open, then header and prefix. Before any byte, once the line holds more
// than maxCharsPerLine characters, a CR LF starts a bare continuation line
// (a CR or LF inside a verbatim message restarts the count).
// Kinds 16 and above use row 16 and always make a complete line of their own.
void TermRenderMessage(const char* data, qsizetype count, int kind, const TTermLineState& line,
                       const QByteArray& header, int maxCharsPerLine, TTermRendered& out);

// What a trim before an insertion deletes: whole lines from the top.
struct TTermTrimPlan {
    bool trim = false;
    int deleteLines = 0; // n
    int deleteChars = 0; // d, positions 0..d-1
};

// lines and textLength describe the pane, adding the characters about to be
// inserted; lineStart(n) gives the first position of line n (textLength for
// n == lines). Past either limit the pane is cut to 90 % of maxLines and then
// further, line by line, until the new text fits in maxChars.
TTermTrimPlan TermPlanTrim(int lines, int textLength, qint64 adding, int maxLines, int maxChars,
                           const std::function<int(int)>& lineStart);

// The log's size step: the number of newest bytes to keep once the file has
// grown past maxLen (unsigned 32-bit comparison; 4 GiB and more also count),
// or -1 when the file may stay as it is.
qint64 TermLogKeepBytes(qint64 fileSize, std::int32_t maxLen);
