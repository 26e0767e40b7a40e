/*
 * Formats traffic line records as CSV rows. TermAppendCsvRow appends one row per record to the
 * caller's buffer. It takes the time from a TTermTimestamper that caches the formatted second, the
 * direction from TermDirection, and quotes the station and text fields through appendCsvField.
 */
#include "terminal/log/term_line_record.h"

#include "terminal/log/term_codepage.h"
#include "terminal/term_kind.h"

#include <QDateTime>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Quotes a field only when it holds a comma, quote or line break, doubling inner quotes: a"b
// becomes "a""b".
void appendCsvField(QByteArray& out, const QByteArray& field) {
    const bool quote =
        field.contains(',') || field.contains('"') || field.contains('\r') || field.contains('\n');
    if (!quote) {
        out.append(field);
        return;
    }
    out.append('"');
    for (char c : field) {
        if (c == '"')
            out.append('"');
        out.append(c);
    }
    out.append('"');
}

} // namespace

const char* TermDirection(int kind) {
    // Only kinds 0..5 and 12..15 get a direction, chosen by parity: 3 gives "out", 14 gives "in".
    if ((kind >= 0 && kind <= 5) || (kind >= 12 && kind <= 15))
        return kind % 2 == 0 ? "in" : "out";
    return "";
}

void TTermTimestamper::Append(qint64 msecsSinceEpoch, QByteArray& out) {
    // Rounds toward minus infinity, so -1 ms falls in second -1 and leaves ms = 999 rather than a
    // negative remainder.
    const qint64 second =
        msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : (msecsSinceEpoch - 999) / 1000;
    // The date text is rebuilt only when the second changes.
    if (second != m_second) {
        m_second = second;
        m_secondText = QDateTime::fromSecsSinceEpoch(second)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                           .toLatin1();
    }
    const int ms = int(msecsSinceEpoch - second * 1000);
    out.append(m_secondText);
    // ms lies in 0..999, so it always takes three digits: 123 gives ".123", 5 gives ".005".
    const char tail[4] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
    out.append(tail, 4);
}

QByteArray TermCsvHeader() {
    return QByteArrayLiteral("time,kind,kind_name,direction,station,hex,text\r\n");
}

void TermAppendCsvRow(QByteArray& out, const TTermLineRecord& record, TTermTimestamper& clock) {
    clock.Append(record.time, out);
    out.append(',');
    out.append(QByteArray::number(record.kind));
    out.append(',');
    out.append(TermKindName(record.kind));
    out.append(',');
    out.append(TermDirection(record.kind));
    out.append(',');
    appendCsvField(out, record.station.toUtf8());
    out.append(',');
    QByteArray hex;
    hex.reserve(record.bytes.size() * 3);
    QByteArray text;
    text.reserve(record.bytes.size());
    // Byte 0x0D adds "0D" to hex and "<#0D>" to text; a printable byte goes into text as is.
    for (qsizetype i = 0; i < record.bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(record.bytes[i]);
        if (i > 0)
            hex.append(' ');
        hex.append(kHex[b >> 4]).append(kHex[b & 15]);
        if (b < 0x20 || b == 0x7F)
            text.append("<#").append(kHex[b >> 4]).append(kHex[b & 15]).append('>');
        else
            text.append(char(b));
    }
    out.append(hex);
    out.append(',');
    // Text is decoded from the code page before the UTF-8 encoding. Hex needs no quoting, since it
    // holds only hex digits and spaces.
    appendCsvField(out, Cp1250ToString(text).toUtf8());
    out.append("\r\n");
}
